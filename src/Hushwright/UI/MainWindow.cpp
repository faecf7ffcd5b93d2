/*
 * Shows the controller's current page in one long-lived window, through a view model that holds a
 * model for that page alone. A page change in the controller replaces the page model and emits
 * pageChanged, while its other watched signals become changed(), on which QML reads the properties
 * again. The window is built at the first open, and the setup sheet is attached once it is on
 * screen. An event filter on the window tells the settings page when it is shown or hidden and
 * handles the settings shortcut, which is blocked while any sheet is open.
 */
#include "Hushwright/UI/MainWindow.h"

#include "Hushwright/UI/HiddenWindowFocus.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickView>
#include <QScreen>

#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/ScreenFit.h"
#include "Hushwright/UI/ShortcutRecorder.h"

namespace Hushwright::UI {

namespace {

// Deleter for the model pointers. The unique_ptr lets go at once, so the getters already return
// the new model or null while the old object waits for the event loop.
template <class T>
void releaseLater(T* object) {
    // QML may still hold it during this event; it goes with the next turn.
    if (object) object->deleteLater();
}

}  // namespace

bool statusBarShown(AppController::State state, bool hasClipboardBackup, bool lastInputRequested) {
    using S = AppController::State;
    // A completed dictation with lastInputRequested set shows the bar only if there is a clipboard
    // backup.
    return state == S::failed || hasClipboardBackup || (state == S::completed && !lastInputRequested);
}

// --- View model ------------------------------------------------------------------------------

namespace {

SettingsServices withVersion(SettingsServices services) {
    // Only empty fields are filled, so a version or build given by the caller stands.
    if (services.appVersion.empty()) services.appVersion = appShortVersion().toStdString();
    if (services.appBuild.empty()) services.appBuild = appBuildVersion().toStdString();
    return services;
}

}  // namespace

MainViewModel::MainViewModel(AppController& controller, PageActions actions, std::optional<SettingsServices> settings,
                             QObject* parent)
    : QObject(parent),
      controller_(controller),
      actions_(std::move(actions)),
      settingsServices_(withVersion(settings ? std::move(*settings) : SettingsServices{.mainQueue = viewQueue()})),
      history_(nullptr, &releaseLater<HistoryPageModel>),
      dictionary_(nullptr, &releaseLater<DictionaryPageModel>),
      settings_(nullptr, &releaseLater<SettingsViewModel>),
      draft_(nullptr, &releaseLater<EntryEditorModel>) {
    // These signals must share one signature, because the braced list deduces a single member
    // pointer type. The page and the draft have handlers of their own below.
    for (auto signal : {&AppController::stateChanged, &AppController::hasClipboardBackupChanged,
                        &AppController::lastInputRequestedChanged, &AppController::statusMessageChanged,
                        &AppController::lastTextChanged, &AppController::feedbackEpochChanged,
                        &AppController::storageErrorChanged, &AppController::busyChanged})
        connect(&controller_, signal, this, &MainViewModel::changed);
    connect(&controller_, &AppController::pageChanged, this, &MainViewModel::rebuildPage);
    // A selected word to register: the editor opens for it, and its closing clears it.
    connect(&controller_, &AppController::dictionaryDraftChanged, this, [this] {
        if (const auto& draft = controller_.dictionaryDraft())
            showDraft(*draft);
        else
            closeDraft();
    });
    // builtPage_ is still empty, so this first call builds a model whatever the current page is.
    rebuildPage();
}

MainViewModel::~MainViewModel() {
    // The deleter only schedules deletion, so the page is told to leave now, while the controller
    // and this object still exist.
    if (settings_) settings_->disappear();
}

QString MainViewModel::page() const {
    switch (controller_.page()) {
    case AppController::Page::history: return "history";
    case AppController::Page::dictionary: return "dictionary";
    case AppController::Page::settings: break;
    }
    return "settings";
}

void MainViewModel::setPage(const QString& raw) {
    // A name other than "history" or "dictionary" selects the settings page.
    const auto page = raw == "history"      ? AppController::Page::history
                      : raw == "dictionary" ? AppController::Page::dictionary
                                            : AppController::Page::settings;
    // Only the controller is written here; its pageChanged signal leads to rebuildPage(), so a
    // change made elsewhere takes the same path.
    if (page != controller_.page()) controller_.setPage(page);
}

void MainViewModel::rebuildPage() {
    const auto page = controller_.page();
    // A repeated signal for the page already built must not replace its model, or the state held
    // in it would be lost.
    if (builtPage_ == page) return;
    builtPage_ = page;
    // Each reset either builds the model of the new page or empties the pointer, so just one of
    // the three is set afterwards.
    history_.reset(page == AppController::Page::history ? new HistoryPageModel(controller_, actions_) : nullptr);
    dictionary_.reset(page == AppController::Page::dictionary ? new DictionaryPageModel(controller_, actions_, 0)
                                                              : nullptr);
    // The page leaves the screen before QML lets go of its model, so its clean-up never depends on QML.
    if (settings_) settings_->disappear();
    settings_.reset(page == AppController::Page::settings ? makeSettingsPage() : nullptr);
    // The unique_ptr owns the model. Without C++ ownership the QML garbage collector could delete
    // it a second time.
    if (history_) QQmlEngine::setObjectOwnership(history_.get(), QQmlEngine::CppOwnership);
    if (dictionary_) QQmlEngine::setObjectOwnership(dictionary_.get(), QQmlEngine::CppOwnership);
    if (settings_) QQmlEngine::setObjectOwnership(settings_.get(), QQmlEngine::CppOwnership);
    // Emitted after all three pointers are final, since page, history, dictionary and settings
    // share this signal and QML may read them during it.
    Q_EMIT pageChanged();
}

SettingsViewModel* MainViewModel::makeSettingsPage() {
    SettingsPageOptions options;
    options.showSetup = [this] { controller_.presentSetup(); };
    options.initialTab = settingsInitialTab_;
    auto* page = new SettingsViewModel(controller_, settingsServices_, std::move(options));
    connect(page, &SettingsViewModel::sheetsChanged, this, &MainViewModel::sheetsChanged);
    return page;
}

void MainViewModel::setSettingsInitialTab(int tab) {
    // The tab is remembered for every later build of the page and also applied to a page that is
    // already open.
    settingsInitialTab_ = tab;
    if (settings_) settings_->setTab(tab);
}

bool MainViewModel::sheetPresented() const {
    // Three sources count: sheets reported by QML, the draft editor, and sheets the settings page
    // tracks itself.
    return openSheets_ > 0 || draft_ || (settings_ && settings_->sheetPresented());
}

void MainViewModel::windowShown(bool shown) {
    if (!settings_) return;
    if (shown) settings_->appear();
    else settings_->disappear();
}

QString MainViewModel::storageError() const {
    return controller_.storageError() ? QString::fromStdString(*controller_.storageError()) : QString();
}

bool MainViewModel::statusBarShown() const {
    // The UI:: prefix is needed, as the member of the same name hides the free function.
    return UI::statusBarShown(controller_.state(), controller_.hasClipboardBackup(), controller_.lastInputRequested());
}

bool MainViewModel::retryShown() const {
    return !controller_.isBusy() && controller_.state() == AppController::State::failed &&
           !controller_.samplesForRetry().empty();
}

QString MainViewModel::versionText() const { return "v" + appShortVersion() + " (" + appBuildVersion() + ")"; }

void MainViewModel::retry() {
    // QML can call this at any time, so the busy test of retryShown() is repeated here.
    if (controller_.isBusy()) return;
    controller_.retry();
}

void MainViewModel::openVersion() {
    // The same tab as the popover's version action.
    controller_.openSettingsAtTab(4);
}

void MainViewModel::showDraft(const DictionaryDraft& draft) {
    // A new draft replaces an editor that is still open; the old one lives on until its deferred
    // deletion.
    draft_.reset(new EntryEditorModel(std::nullopt, QString::fromStdString(draft.word),
                                      QString::fromStdString(draft.message), actions_.saveEntry));
    QQmlEngine::setObjectOwnership(draft_.get(), QQmlEngine::CppOwnership);
    Q_EMIT draftChanged();
}

bool MainViewModel::saveDraft() {
    // A failed save leaves the editor and the controller's draft in place.
    if (!draft_ || !draft_->save()) return false;
    closeDraft();
    return true;
}

void MainViewModel::closeDraft() {
    if (draft_) {
        draft_.reset();
        Q_EMIT draftChanged();
    }
    // Clearing the controller's draft can bring its change signal back into this method. By then
    // draft_ and the controller's draft are both empty, so the nested call does nothing.
    if (controller_.dictionaryDraft()) controller_.setDictionaryDraft(std::nullopt);
}

void MainViewModel::sheetOpened() {
    ++openSheets_;
    Q_EMIT sheetsChanged();
}

void MainViewModel::sheetClosed() {
    // An extra closing report is ignored. Counting down to -1 would make the next open sheet add
    // up to 0 and go unnoticed.
    if (openSheets_ == 0) return;
    --openSheets_;
    Q_EMIT sheetsChanged();
}

// --- Window ----------------------------------------------------------------------------------

MainWindow::MainWindow(AppController& controller, PageActions actions, std::optional<SettingsServices> settings,
                       QObject* parent)
    : QObject(parent),
      controller_(controller),
      model_(std::make_unique<MainViewModel>(controller, std::move(actions), std::move(settings))) {
    // The settings argument has been moved into the model, so the services are read back from
    // there.
    const SettingsServices& services = model_->settingsServices();
    sheet_ = std::make_unique<SetupSheet>(
        controller_, SetupServices{.mainQueue = services.mainQueue, .downloads = services.downloads, .chooser = services});
    // Any of our windows turning active re-reads whether the clipboard can be put back.
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        // The window is null when focus goes to another application.
        if (window) controller_.refreshClipboardBackup();
    });
}

MainWindow::~MainWindow() {
    // The sheet goes while its window still exists. The filter is removed next, because destroying
    // view_ can send a hide event, which would reach a half-destroyed MainWindow.
    sheet_.reset();
    if (view_) view_->removeEventFilter(this);
}

void MainWindow::create() {
    view_ = std::make_unique<QQuickView>();
    prepareEngine(*view_->engine());
    view_->setTitle(controller_.diagnostic() ? "Hushwright UI Preview" : "Hushwright");
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    // No larger than the screen leaves free (a 1080-pixel screen at scale 2 has 540 points).
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // The minimum is fitted too, since a fixed 600 would keep the window taller than a small
    // screen's free area.
    view_->setMinimumSize(fitted(QSize(720, 600), area.size()));
    view_->resize(fitted(QSize(960, 600), area.size()));
    // Initial properties must be set before setSource(), which creates the root object that
    // receives them.
    view_->setInitialProperties({{"main", QVariant::fromValue(model_.get())}});
    view_->setSource(moduleUrl("MainView.qml"));
    if (screen) view_->setPosition(centred(view_->size(), area));
    // Installed before open() calls show(), so the first Show event already reaches windowShown().
    view_->installEventFilter(this);
    dropFocusWhenHidden(*view_);
}

void MainWindow::open() {
    const bool made = !view_;
    if (made) create();
    view_->show();
    view_->raise();
    view_->requestActivate();
    // The sheet is centred on the shown window.
    if (made) sheet_->attach(view_.get());
}

void MainWindow::showDraft(const DictionaryDraft& draft) { model_->showDraft(draft); }

// Escape is left to the window's contents (a dropdown, a sheet): on Linux the
// main window is the application, and one Escape must never close it. Ctrl+,
// opens the settings, as in other Linux programs, unless a sheet holds the keyboard.
bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != view_.get()) return QObject::eventFilter(watched, event);
    // Show and Hide are only observed; they go on to the base class below.
    if (event->type() == QEvent::Show || event->type() == QEvent::Hide)
        model_->windowShown(event->type() == QEvent::Show);
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const auto others = Qt::AltModifier | Qt::MetaModifier;
        // Alt and Super rule the shortcut out, Shift does not.
        if (key->key() == Qt::Key_Comma && (key->modifiers() & Qt::ControlModifier) && !(key->modifiers() & others) &&
            !model_->sheetPresented()) {
            model_->setPage("settings");
            // Returning true keeps the key from the QML contents.
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace Hushwright::UI
