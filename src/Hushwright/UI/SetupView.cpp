/*
 * Runs the setup dialog: SetupViewModel holds the page, permission, model download and trial
 * dictation state, and SetupSheet puts it in a window over its parent. Controller signals and
 * download notices update that state, and change signals make QML read the derived rows, card and
 * texts again. go() ends in enterPage(), which stops the old page's timers before starting those
 * of the new one. Delayed jobs reach the model through a weak pointer to alive_, so they must test
 * both the lock and the pointer inside. finish() and escape() meet in close(), whose dismissal
 * returns through the controller to SetupSheet::hide().
 */
#include "Hushwright/UI/SetupView.h"
#include "Hushwright/UI/HiddenWindowFocus.h"

#include <algorithm>

#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QVariantMap>

#include "Hushwright/App/FirstWindow.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/ScreenFit.h"

namespace Hushwright::UI {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// A caller's complete chooser services are copied as they are. Without them the chooser gets just
// the queue and the downloads; the other fields keep their null or empty defaults.
SettingsServices chooserServices(const SetupServices& services) {
    if (services.chooser) return *services.chooser;
    SettingsServices s{.mainQueue = services.mainQueue};
    s.downloads = services.downloads;
    return s;
}

}  // namespace

// The first page is clamped here but not entered: its timers start with appear(). The scroll to
// the bottom is honoured for a diagnostic controller alone.
SetupViewModel::SetupViewModel(AppController& controller, SetupServices services, SetupOptions options,
                               QObject* parent)
    : QObject(parent),
      controller_(controller),
      services_(std::move(services)),
      page_(clampSetupPage(options.initialStep)),
      diagnosticBottom_(options.diagnosticBottom && controller.diagnostic()),
      alive_(std::make_shared<SetupViewModel*>(this)) {
    // Built from the member services_, because the constructor's parameter has already been moved
    // from.
    chooser_ = std::make_unique<SettingsViewModel>(controller_, chooserServices(services_));
    // The unique_ptr owns the chooser, so the QML engine must not collect it as well.
    QQmlEngine::setObjectOwnership(chooser_.get(), QQmlEngine::CppOwnership);
    // The baseline is taken before any signal is connected. Permissions granted before the setup
    // opened therefore never count as newly granted.
    lastRows_ = permissions();
    for (auto signal : {&AppController::microphoneAllowedChanged, &AppController::accessibilityAllowedChanged,
                        &AppController::shortcutAvailableChanged, &AppController::permissionMessageChanged,
                        &AppController::busyChanged, &AppController::stateChanged, &AppController::settingsChanged,
                        &AppController::maintenanceBusyChanged, &AppController::modelStatusChanged,
                        &AppController::liveTextChanged, &AppController::statusMessageChanged})
        connect(&controller_, signal, this, &SetupViewModel::controllerChanged);
    connect(&controller_, &AppController::levelChanged, this, &SetupViewModel::levelChanged);
    connect(&controller_, &AppController::lastTextChanged, this, &SetupViewModel::lastTextChanged);
    connect(&PamuliDesign::instance(), &PamuliDesign::reduceMotionChanged, this, &SetupViewModel::reducedChanged);
    // The path of an already finished download is noted before observing, so the first notice does
    // not mistake it for a new result and write it to the settings.
    if (services_.downloads) {
        lastCompleted_ = services_.downloads->completedPath();
        downloadObserver_ = services_.downloads->addObserver([this] { downloadsChanged(); });
    }
}

// The pointer inside alive_ is cleared first, so a job that still gets a lock during teardown
// finds null. The download observer captures a bare this and has to be removed here, which also
// means the download manager must outlive the model.
SetupViewModel::~SetupViewModel() {
    *alive_ = nullptr;
    stopPageTasks();
    bobJob_.cancel();
    if (services_.downloads) services_.downloads->removeObserver(downloadObserver_);
}

bool SetupViewModel::reduced() const { return PamuliDesign::instance().reduceMotion(); }

QStringList SetupViewModel::titles() {
    QStringList list;
    for (auto title : setupTitles) list << QString::fromUtf8(title.data(), int(title.size()));
    return list;
}

void SetupViewModel::setShowOtherModels(bool open) {
    if (open == showOtherModels_) return;
    showOtherModels_ = open;
    Q_EMIT showOtherModelsChanged();
}

// --- Derived values --------------------------------------------------------------------------

std::vector<SetupPermission> SetupViewModel::permissions() const {
    // On X11 the key listener needs nothing granted: no row asks for it.
    const auto& routes = controller_.sessionRoutes();
    auto rows = setupPermissions(controller_.microphoneAllowed(), controller_.shortcutAvailable(),
                                 controller_.accessibilityAllowed(), controller_.shortcutLabel(),
                                 routes.session.kind != Platform::Linux::SessionKind::x11);
    // On Wayland the listener alone sees XWayland windows only: say so, and where the rest comes from.
    if (!keyReachesEveryWindow(routes))
        for (auto& row : rows)
            if (row.id == "input")
                row.why += "\n" + keyRouteText(routes);
    return rows;
}

// The values go by position, so this list must keep the order of the struct's fields.
SetupFooterInputs SetupViewModel::footer() const {
    return {page_, permissions(), recognizerProblem(), controller_.isBusy(), heard_.text().isEmpty()};
}

QVariantList SetupViewModel::permissionRows() const {
    const auto rows = permissions();
    const auto current = currentPermission(rows);
    QVariantList list;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // A row that is neither current nor waiting shows no reason and no button, and a granted
        // row never has a button. For example, an ungranted current row that is not waiting shows
        // its reason and 許可する; once waiting, the same button carries the row's own retry title.
        const bool isCurrent = current == i;
        const bool waiting = permissionWaiting(row, asked_);
        list << QVariantMap{{"id", q(row.id)},
                            {"title", q(row.title)},
                            {"why", q(row.why)},
                            {"icon", q(row.icon)},
                            {"granted", row.granted},
                            {"required", row.required},
                            {"current", isCurrent},
                            {"waiting", waiting},
                            {"reasonShown", isCurrent || waiting},
                            {"buttonShown", !row.granted && (isCurrent || waiting)},
                            {"buttonTitle", waiting ? q(row.retryTitle) : q("許可する")},
                            {"waitingText", q(row.waitingText)},
                            {"celebrating", justGranted_ == row.id}};
    }
    return list;
}

// A controller message alone is not enough: at least one row must also be waiting, so a message
// unrelated to a request made here stays hidden.
bool SetupViewModel::guidanceShown() const {
    if (controller_.permissionMessage().empty()) return false;
    const auto rows = permissions();
    return std::any_of(rows.begin(), rows.end(), [&](const SetupPermission& r) { return permissionWaiting(r, asked_); });
}

ModelCard SetupViewModel::card() const {
    const DownloadState downloads = services_.downloads ? DownloadState::of(*services_.downloads) : DownloadState{};
    ModelCard card = modelCard(downloads, recognizerProblem(), controller_.isBusy(), controller_.diagnostic());
    // While the controller loads or inspects a model the card says so: its button waits for that.
    const bool working = controller_.state() == AppController::State::loading || controller_.maintenanceBusy();
    // An active download keeps its own line, and an empty model status replaces nothing. Red is
    // cleared with the text, because the colour belonged to the line being replaced.
    if (!downloads.active && working && !controller_.modelStatus().empty()) {
        card.statusLine = controller_.modelStatus();
        card.statusRed = false;
    }
    return card;
}

QVariantMap SetupViewModel::modelCardMap() const {
    // The card is computed once, so all entries of the map describe the same moment.
    const ModelCard c = card();
    return {{"ready", c.ready},
            {"ringFraction", c.ringFraction},
            {"ringCentre", q(c.ringCentre)},
            {"statusLine", q(c.statusLine)},
            {"statusRed", c.statusRed},
            {"buttonTitle", q(c.buttonTitle)},
            {"buttonPrimary", c.buttonPrimary},
            {"buttonEnabled", c.buttonEnabled}};
}

QString SetupViewModel::tryStatus() const {
    return q(tryStatusLine(controller_.state(), heard_.text().isEmpty(), controller_.shortcutLabel()));
}

QString SetupViewModel::failureText() const {
    // Red only while nothing was heard: an earlier success stays in the bubble.
    if (!heard_.text().isEmpty() || controller_.state() != AppController::State::failed) return {};
    return controller_.qStatusMessage();
}

// --- Pages and the footer -------------------------------------------------------------------

void SetupViewModel::appear() {
    // A repeated appear() must neither queue a second permission check nor restart the page's
    // tasks.
    if (appearedOnce_ || dismissed_) return;
    appearedOnce_ = true;
    controller_.enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    enterPage();
}

void SetupViewModel::go(int page) {
    if (dismissed_) return;
    page = clampSetupPage(page);
    // The direction is taken before page_ is overwritten: going from 1 to 2 is forward, from 2 to
    // 1 is not. Going to the page already shown does not return early; it emits the signals and
    // restarts that page's tasks.
    forward_ = page_ < page;
    if (page == celebrationPage) reward();
    page_ = page;
    Q_EMIT pageChanged();
    Q_EMIT changed();
    enterPage();
}

void SetupViewModel::primary() {
    if (!canAdvance()) return;
    if (page_ == celebrationPage)
        finish();
    else
        go(page_ + 1);
}

void SetupViewModel::back() {
    // The other pages ignore the call, so a finished permission step or the celebration cannot be
    // left backwards through it.
    if (page_ == modelPage || page_ == tryPage) go(page_ - 1);
}

// cheer_ is a counter rather than a flag, so two rewards in a row are still two visible changes.
// The cast gives both branches the same reference type, letting the silent fallback stand in when
// no haptics were supplied.
void SetupViewModel::reward() {
    ++cheer_;
    Q_EMIT cheerChanged();
    (services_.haptics ? *services_.haptics : static_cast<HapticFeedback&>(noHaptics_))
        .perform(HapticPattern::levelChange);
}

void SetupViewModel::finish() {
    if (dismissed_) return;
    // A diagnostic run leaves the completion flag untouched. Otherwise the services' own store
    // goes before the controller's, and the result of the write does not hold up closing. escape()
    // closes without setting the flag.
    if (!controller_.diagnostic()) {
        Platform::UserDefaults* defaults = services_.defaults ? services_.defaults : controller_.defaults();
        if (defaults) (void)defaults->setBoolean(setupCompletedKey, true);
    }
    close();
}

void SetupViewModel::escape() {
    if (dismissed_) return;
    close();
}

void SetupViewModel::close() {
    controller_.endMicrophoneCheck(std::string(microphoneCheckEndedMessage));
    // Set before the dismissal, which can lead back into this object through the controller's
    // signals; handlers that test the flag then do nothing. The dismissal comes last, and
    // SetupSheet::hide() defers deletion, so the model survives this call.
    dismissed_ = true;
    stopPageTasks();
    if (services_.dismiss)
        services_.dismiss();
    else
        controller_.setSetupPresented(false);
}

// --- The page-keyed tasks ---------------------------------------------------------------------

void SetupViewModel::stopPageTasks() {
    // Runs at each page entry, on closing and in the destructor. bobJob_ is not included: the
    // welcome motion is independent of the page once posted, and the destructor cancels it.
    recheck_.cancel();
    demoJob_.cancel();
    completeTypewriter();
}

void SetupViewModel::enterPage() {
    stopPageTasks();
    if (dismissed_) return;
    std::weak_ptr<SetupViewModel*> weak = alive_;
    switch (page_) {
    case welcomePage:
        appeared_ = true;
        Q_EMIT motionChanged();
        // The endless motion starts in a later turn than the entrance.
        if (!reduced() && !bob_)
            bobJob_ = services_.mainQueue.postAfter(Platform::Duration::zero(), [weak] {
                if (auto self = weak.lock(); self && *self) {
                    (*self)->bob_ = true;
                    Q_EMIT(*self)->motionChanged();
                }
            });
        break;
    case permissionPage: recheckLoop(); break;
    case tryPage:
        // Coming back to this page types the text heard earlier once more.
        if (!heard_.text().isEmpty()) startTypewriter();
        break;
    case celebrationPage:
        appeared_ = true;
        Q_EMIT motionChanged();
        // With reduced motion no demo tick is ever scheduled, so the key cap stays still.
        if (!reduced())
            demoJob_ = services_.mainQueue.postAfter(keyCapDemoTick, [weak] {
                if (auto self = weak.lock(); self && *self) (*self)->demoTick();
            });
        break;
    default: break;
    }
}

void SetupViewModel::recheckLoop() {
    if (page_ != permissionPage || controller_.diagnostic() || dismissed_) return;
    // The key listener is retried until it runs, also where no row shows it;
    // the controller keeps one pending check at most.
    const bool attemptTap = !controller_.shortcutAvailable();
    // Full grants alone do not end the loop. With 3 of 3 rows granted but the shortcut
    // unavailable, attemptTap is true and the checks go on; they stop when the shortcut becomes
    // available too. After that, enterPage() is what starts them again.
    if (grantedCount() >= permissionCount() && !attemptTap) return;
    if (services_.recheck)
        services_.recheck(attemptTap);
    else
        controller_.enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, attemptTap, {});
    std::weak_ptr<SetupViewModel*> weak = alive_;
    recheck_ = services_.mainQueue.postAfter(setupRecheckInterval, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->recheckLoop();
    });
}

void SetupViewModel::startTypewriter() {
    typewriter_.cancel();
    // Reduced motion shows the whole text at once and leaves no job pending.
    if (reduced()) {
        typed_ = heard_.count();
        Q_EMIT typedChanged();
        return;
    }
    typed_ = 0;
    Q_EMIT typedChanged();
    // For a count of 5 the steps set typed_ to 1, 2, 3, 4 and 5, and the last one schedules
    // nothing. The lower bound of 1 keeps the chain to a single step when the count is 0.
    typeStep(1, std::max(1, heard_.count()));
}

void SetupViewModel::typeStep(int i, int n) {
    std::weak_ptr<SetupViewModel*> weak = alive_;
    // Each step schedules the next one, so just one job is pending at a time and cancelling
    // typewriter_ ends the whole chain. The length is fixed at the start; a new text has to cancel
    // and start again.
    typewriter_ = services_.mainQueue.postAfter(typewriterStep, [weak, i, n] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->typed_ = i;
        Q_EMIT(*self)->typedChanged();
        if (i < n) (*self)->typeStep(i + 1, n);
    });
}

void SetupViewModel::completeTypewriter() {
    // A cancelled typewriter finishes the text instead of leaving it cut.
    if (!typewriter_.pending()) return;
    typewriter_.cancel();
    typed_ = heard_.count();
    Q_EMIT typedChanged();
}

void SetupViewModel::demoTick() {
    // Tested at every tick, so leaving the page or switching to reduced motion in the middle ends
    // the demo by the next tick.
    if (page_ != celebrationPage || dismissed_ || reduced()) return;
    ++demo_;
    Q_EMIT demoChanged();
    std::weak_ptr<SetupViewModel*> weak = alive_;
    demoJob_ = services_.mainQueue.postAfter(keyCapDemoTick, [weak] {
        if (auto self = weak.lock(); self && *self) (*self)->demoTick();
    });
}

// --- Change handlers --------------------------------------------------------------------------

void SetupViewModel::controllerChanged() {
    auto rows = permissions();
    // The baseline moves on every call, whatever the page. A grant that arrives elsewhere is thus
    // absorbed and not celebrated later on the permission page.
    const auto before = std::exchange(lastRows_, rows);
    // The UI:: prefix is needed because the member grantedCount() hides the free function. Going
    // from 1 to 2 granted rows can earn a reward; dropping from 2 to 1 merely updates the
    // baseline.
    if (UI::grantedCount(rows) > UI::grantedCount(before) && page_ == permissionPage)
        if (auto row = justGrantedRow(before, rows, asked_, justGranted_)) {
            justGranted_ = row;
            reward();
        }
    Q_EMIT changed();
}

void SetupViewModel::lastTextChanged() {
    const std::string& text = controller_.lastText();
    if (page_ != tryPage || text.empty() || dismissed_) return;
    // Cancelled directly instead of through completeTypewriter(), which would first finish the old
    // text that is about to be replaced.
    typewriter_.cancel();
    heard_ = TypewriterText(q(text));
    // The count is reset before any signal goes out, so no listener sees the new text with the old
    // text's count.
    typed_ = 0;
    Q_EMIT heardChanged();
    Q_EMIT typedChanged();
    Q_EMIT changed();
    reward();
    startTypewriter();
}

void SetupViewModel::downloadsChanged() {
    const auto& path = services_.downloads->completedPath();
    // The observer is called for more than completions, so comparing paths makes each result count
    // once. The new path is remembered even when the conditions below refuse it; a download
    // finished on another page is not picked up on returning here.
    if (path != lastCompleted_) {
        lastCompleted_ = path;
        if (page_ == modelPage && path && !controller_.diagnostic() && !dismissed_) {
            editSettings(controller_, [&](AppSettings& s) {
                s.modelPaths[std::string(VoiceCore::rawValue(VoiceCore::EngineID::whisperTurbo))] = *path;
            });
            // The path is stored first, so the problem is asked for with the new settings in
            // place. Without a problem the user's current recognizer stays selected.
            if (controller_.recognizerProblem()) controller_.selectInstalledModel(VoiceCore::EngineID::whisperTurbo, *path);
            reward();
        }
    }
    Q_EMIT changed();
}

// --- Actions ----------------------------------------------------------------------------------

void SetupViewModel::pressPermission(int row) {
    const auto rows = permissions();
    if (row < 0 || row >= int(rows.size()) || dismissed_) return;
    // Recorded before the diagnostic return below, so a diagnostic run still shows the row as
    // asked while no system prompt opens.
    asked_.insert(rows[std::size_t(row)].id);
    Q_EMIT changed();
    if (controller_.diagnostic()) return;
    Platform::PermissionPrompts& prompts = services_.prompts ? *services_.prompts : desktopPrompts_;
    const std::string& id = rows[std::size_t(row)].id;
    if (id == "mic") {
        // The system prompt is used only while the question is undecided; after an answer the way
        // to change it is the privacy settings.
        if (prompts.microphoneStatus() == Platform::PermissionPrompts::MicrophoneStatus::notDetermined) {
            // The answer may come on any thread; the check is queued from the main one.
            Platform::MainQueue& queue = services_.mainQueue;
            std::weak_ptr<SetupViewModel*> weak = alive_;
            // The callback may outlive the model but not the queue, which it holds by reference.
            // The weak pointer is locked only in the queued step, so the answering thread never
            // touches the model. The answer itself is ignored: the controller is asked in either
            // case.
            prompts.requestMicrophoneAccess([&queue, weak](bool) {
                queue.post([weak] {
                    if (auto self = weak.lock(); self && *self) (*self)->controller_.requestMicrophone();
                });
            });
        } else {
            controller_.openPrivacySettings("Privacy_Microphone", "マイク");
        }
    } else if (id == "input") {
        prompts.requestListenEventAccess();
        controller_.requestInputMonitoring();
    } else {
        // Every id other than "mic" and "input" ends here, so a new kind of row needs its own
        // branch above.
        prompts.promptAccessibilityTrust();
        controller_.requestAccessibility();
    }
}

void SetupViewModel::pressModelButton() {
    if (dismissed_) return;
    const ModelCard c = card();
    // Cancelling comes before the busy and diagnostic tests, so a running download can be stopped
    // in either state. The card is computed at the press, so the action follows the present state
    // and not the one last drawn.
    if (c.button == ModelCard::Button::cancel) {
        if (services_.downloads) services_.downloads->cancel();
        return;
    }
    if (controller_.diagnostic() || controller_.isBusy()) return;
    controller_.downloadWhisper();
}

// --- The view and the sheet -------------------------------------------------------------------

QSize setupWindowSize(QSize available) {
    const QSize drawn(840, 610);
    const QSize room = fitted(drawn, available);
    // The smaller ratio wins, which keeps the drawn proportions. With room for 840 by 549 the
    // ratios are 1 and 0.9, giving a window of 756 by 549. The result never exceeds the drawn
    // size.
    const double scale = std::min(double(room.width()) / drawn.width(), double(room.height()) / drawn.height());
    return scale >= 1 ? drawn : QSize(int(drawn.width() * scale), int(drawn.height() * scale));
}

std::unique_ptr<QQuickView> makeSetupView(SetupViewModel& model) {
    auto view = std::make_unique<QQuickView>();
    prepareEngine(*view->engine());
    // Apart from the main window's, which it sits on.
    view->setTitle("Hushwright のセットアップ");
    view->setResizeMode(QQuickView::SizeRootObjectToView);
    const QSize size = setupWindowSize(QGuiApplication::primaryScreen()
                                           ? QGuiApplication::primaryScreen()->availableGeometry().size()
                                           : QSize());
    // Equal minimum and maximum sizes keep the user from resizing the window.
    view->setMinimumSize(size);
    view->setMaximumSize(size);
    view->resize(size);
    // Must come before setSource(), which creates the root object that takes this property. QML
    // receives a bare pointer, so the model has to outlive the view.
    view->setInitialProperties({{"setup", QVariant::fromValue(&model)}});
    view->setSource(moduleUrl("SetupWindow.qml"));
    dropFocusWhenHidden(*view);
    return view;
}

SetupSheet::SetupSheet(AppController& controller, SetupServices services, QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)) {
    // Nothing is shown yet, even if the controller already asks for the setup: attach() supplies
    // the parent and then calls sync().
    connect(&controller_, &AppController::setupPresentedChanged, this, &SetupSheet::sync);
}

SetupSheet::~SetupSheet() {
    // The filter goes first, so teardown events no longer reach this object. The view is then
    // destroyed before the model its QML reads.
    if (view_) view_->removeEventFilter(this);
    view_.reset();
    model_.reset();
}

void SetupSheet::attach(QWindow* parent) {
    parent_ = parent;
    sync();
}

void SetupSheet::sync() {
    // A request without a parent window just waits; attach() calls this again.
    if (controller_.setupPresented() && parent_)
        present();
    else if (!controller_.setupPresented())
        hide();
}

void SetupSheet::present() {
    // A second request brings the open window forward and keeps its page and progress.
    if (view_) {
        view_->raise();
        view_->requestActivate();
        return;
    }
    // A new presentation starts with fresh state.
    SetupServices services = services_;
    // Set on a copy, so services_ stays unchanged for the next presentation. Closing goes through
    // the controller, whose signal leads to hide(), so a close from inside and one from the
    // controller take the same path.
    services.dismiss = [this] { controller_.setSetupPresented(false); };
    model_ = std::make_unique<SetupViewModel>(controller_, std::move(services));
    view_ = makeSetupView(*model_);
    // The transient parent is what window modality blocks, and modality must be set before show()
    // to take effect.
    view_->setTransientParent(parent_);
    view_->setModality(Qt::WindowModal);
    // Over the window it belongs to, inside the screen's free area.
    const QRect frame = parent_->geometry();
    QPoint place = frame.center() - QPoint(view_->width() / 2, view_->height() / 2);
    if (const QScreen* screen = parent_->screen()) {
        const QRect area = screen->availableGeometry();
        const int left = area.x() + frameAllowance / 4, top = area.y() + frameAllowance / 2;
        // std::clamp needs its lower bound not above the upper one; the inner max ensures this and
        // puts a window too large for the area at its left edge. If the allowance were 40, a
        // window 840 wide on an area from 0 to 1920 could start between 10 and 1070, so a wanted
        // 1380 becomes 1070.
        place.setX(std::clamp(place.x(), left, std::max(left, area.x() + area.width() - view_->width() - frameAllowance / 4)));
        place.setY(std::clamp(place.y(), top, std::max(top, area.y() + area.height() - view_->height() - frameAllowance / 4)));
    }
    view_->setPosition(place);
    view_->installEventFilter(this);
    view_->show();
    view_->raise();
    view_->requestActivate();
    // Called last, so the first page's tasks start when the window has been shown.
    model_->appear();
}

void SetupSheet::hide() {
    if (!view_) return;
    // Removed before hiding, so events of the closing window cannot call escape() again.
    view_->removeEventFilter(this);
    view_->hide();
    // The model may be closing from inside one of the view's own events: both go with the next turn.
    QQuickView* view = view_.release();
    SetupViewModel* model = model_.release();
    // As a child, the model is deleted by the QObject base of the view, after the view's own
    // destructor has taken down the QML scene. Both members are already empty, so present() may
    // build a new pair before the old one is gone.
    model->setParent(view);
    view->deleteLater();
}

namespace {

// A dropdown, sheet or alert is open: Qt Quick puts them on the window's
// overlay, which shows only while it holds one.
bool popupOpen(QQuickWindow& window) {
    for (QQuickItem* child : window.contentItem()->childItems())
        if (child->inherits("QQuickOverlay") && child->isVisible() && !child->childItems().isEmpty()) return true;
    return false;
}

}  // namespace

bool SetupSheet::eventFilter(QObject* watched, QEvent* event) {
    if (watched == view_.get() && model_) {
        // The Escape that closes what is open is that popup's alone.
        if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape &&
            !popupOpen(*view_)) {
            // This may run through to hide(), which empties view_ and model_. Neither may be used
            // afterwards; the watched window itself lives until the event loop deletes it.
            model_->escape();
            return true;
        }
        // The window's own close button: leaving without the flag.
        if (event->type() == QEvent::Close) {
            model_->escape();
            // Consumed, so Qt does not close the window itself; hide() does that through the
            // dismissal.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace Hushwright::UI
