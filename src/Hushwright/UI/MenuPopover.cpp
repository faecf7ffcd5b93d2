/*
 * Runs the menu popover in three layers. The coordinator opens and closes the presenter, takes the
 * snapshot of the selected word and carries out actions. The session holds what is open, focused,
 * selected and expanded, and passes actions on through its perform callback, except expand, which
 * it handles itself. The model turns controller facts and session state into the strings and lists
 * that QML shows, and moves the focus or closes the popover when the controller's state requires
 * it.
 */
#include "Hushwright/UI/MenuPopover.h"

#include <QLocale>

#include <algorithm>

#include "Hushwright/UI/DesignTokens.h"
#include "Platform/KeyEventSource.h"

namespace Hushwright::UI {

using A = MenuPopoverAction;
namespace KE = Platform::KeyEvents;

namespace {

// The length is passed along because a string_view need not end in a null character.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

std::optional<A> actionNamed(const QString& name) {
    // An empty name means no action, so setFocusName("") removes the focus.
    if (name.isEmpty()) return std::nullopt;
    return VoiceCore::fromRawValue<A>(name.toStdString());
}

bool contains(const std::vector<A>& list, A action) {
    return std::find(list.begin(), list.end(), action) != list.end();
}

}  // namespace

// --- Session ---------------------------------------------------------------------------------

MenuPopoverSession::MenuPopoverSession(Platform::MainQueue& queue, QObject* parent)
    : QObject(parent), copy_(queue, std::chrono::milliseconds(1200), [this] { Q_EMIT changed(); }) {}

QString MenuPopoverSession::focusName() const { return focus_ ? q(VoiceCore::rawValue(*focus_)) : QString(); }

QString MenuPopoverSession::copyFeedbackName() const {
    switch (copy_.phase()) {
    case VoiceCore::CopyFeedbackPhase::copied: return "copied";
    case VoiceCore::CopyFeedbackPhase::failed: return "failed";
    case VoiceCore::CopyFeedbackPhase::idle: break;
    }
    return "idle";
}

void MenuPopoverSession::setOpen(bool open) {
    // This setter and those below emit only on a real change, so a QML binding that writes back
    // the value it has just read cannot loop.
    if (isOpen_ == open) return;
    isOpen_ = open;
    Q_EMIT changed();
}

void MenuPopoverSession::setHasSelection(bool value) {
    if (hasSelection_ == value) return;
    hasSelection_ = value;
    Q_EMIT changed();
}

void MenuPopoverSession::setExpanded(bool value) {
    if (expanded_ == value) return;
    expanded_ = value;
    Q_EMIT changed();
}

void MenuPopoverSession::setFocus(std::optional<A> focus) {
    if (focus_ == focus) return;
    focus_ = focus;
    Q_EMIT changed();
}

void MenuPopoverSession::setFocusName(const QString& name) { setFocus(actionNamed(name)); }

void MenuPopoverSession::execute(A action) {
    // Expanding changes nothing but the session, so it never reaches perform and the coordinator's
    // check of available actions.
    if (action == A::expand) {
        expanded_ = !expanded_;
        Q_EMIT changed();
        return;
    }
    const bool done = perform(action);
    // The result of perform is used for copy alone, where it becomes the copy feedback.
    if (action == A::copy) copy_.record(done);
}

void MenuPopoverSession::execute(const QString& action) {
    // A name that matches no action is ignored.
    if (auto known = actionNamed(action)) execute(*known);
}

void MenuPopoverSession::clear() {
    copy_.clear();
    // Noted before the fields are reset, so that one changed() covers them all and clearing an
    // already empty session emits none for them. The copy feedback reports through its own
    // callback.
    const bool was = focus_ || hasSelection_ || expanded_ || isOpen_;
    focus_.reset();
    hasSelection_ = expanded_ = isOpen_ = false;
    if (was) Q_EMIT changed();
}

// --- Coordinator -----------------------------------------------------------------------------

MenuPopoverCoordinator::MenuPopoverCoordinator(AppController& controller, PopoverPresenter* presenter,
                                               std::function<void()> quit, PopoverSelection selection,
                                               Platform::MainQueue& queue, QObject* parent)
    : QObject(parent),
      controller_(controller),
      presenter_(presenter),
      session_(std::make_unique<MenuPopoverSession>(queue)),
      quit_(std::move(quit)),
      selectionSource_(std::move(selection)),
      alive_(std::make_shared<MenuPopoverCoordinator*>(this)) {
    // The callback holds a weak pointer instead of this, so a call made after alive_ has gone
    // returns false and touches no destroyed coordinator.
    std::weak_ptr<MenuPopoverCoordinator*> weak = alive_;
    session_->perform = [weak](A action) {
        auto strong = weak.lock();
        return strong ? (*strong)->perform(action) : false;
    };
}

MenuPopoverCoordinator::~MenuPopoverCoordinator() {
    // alive_ still exists during this body, so the weak pointer would still lock. Replacing the
    // callback stops an action that arrives while the views are being dropped.
    session_->perform = [](A) { return false; };
    // The members are destroyed after this body, so the views go while the session they show still
    // exists.
    if (presenter_) presenter_->dropViews();
}

void MenuPopoverCoordinator::closePopover() {
    // The popover is closed before its state is reset, so the reset happens after it has left the
    // screen. Safe to call when it is not shown, as far as the state goes: clear() then finds
    // nothing to change.
    if (presenter_) presenter_->close();
    clear();
}

void MenuPopoverCoordinator::toggle() {
    if (presenter_ && presenter_->isShown()) {
        closePopover();
        return;
    }
    if (!presenter_) return;
    clear();
    std::optional<std::int32_t> pid;
    // The front application and its selection are read before present(), because showing the
    // popover can itself move the focus.
    if (!controller_.diagnostic() && selectionSource_.frontmostPID) pid = selectionSource_.frontmostPID();
    // While a dictation is busy or in diagnostic mode no snapshot is taken, and selection_ stays
    // empty from the clear() above.
    if (!controller_.isBusy() && !controller_.diagnostic() && selectionSource_.snapshot)
        selection_ = selectionSource_.snapshot(pid);
    session_->clear();
    session_->setHasSelection(selection_.has_value());
    session_->setOpen(true);
    controller_.refreshClipboardBackup();
    presenter_->present();
    // Focus comes last, since session_->clear() above would remove it. It starts on prepare if the
    // menu needs preparation, otherwise on history.
    session_->setFocus(controller_.menuNeedsPreparation() ? A::prepare : A::history);
    monitor_ = true;
}

std::vector<A> MenuPopoverCoordinator::availableActions() const {
    // This uses selection_, whereas the model asks the session's hasSelection(). toggle() and
    // clear() change the two together, and they must stay equal or QML would offer rows that
    // perform() refuses.
    auto f = PopoverFacts::of(controller_, selection_.has_value());
    return popoverActions(f);
}

bool MenuPopoverCoordinator::perform(A action) {
    // Checked at the moment of use, because the controller may have changed since the row was
    // drawn or focused.
    if (!contains(availableActions(), action)) return false;
    switch (action) {
    case A::prepare:
        // As in the cases below, the popover closes before the controller acts, so it is out of
        // the way of a window that opens.
        closePopover();
        // With the microphone allowed, what remains to prepare is in the settings page. Otherwise
        // the system's privacy settings open, except in diagnostic mode, where the popover just
        // closes and the action still counts as done.
        if (controller_.microphoneAllowed())
            controller_.openWindow(AppController::Page::settings);
        else if (!controller_.diagnostic())
            controller_.openPrivacySettings("Privacy_Microphone", "マイク");
        return true;
    case A::registerSelection: {
        // Focus and snapshot are both read before closePopover(), which hides the presenter and
        // empties selection_. Read afterwards, the registration would start with no word and no
        // focus.
        const bool ownsFocus = presenter_ && presenter_->isShown() && presenter_->isKeyWindow();
        const auto snapshot = selection_;
        if (selectionSource_.beginRegistration) selectionSource_.beginRegistration(snapshot, ownsFocus);
        closePopover();
        return true;
    }
    case A::cancel:
        closePopover();
        controller_.cancel();
        return true;
    case A::retry:
        closePopover();
        controller_.retry();
        return true;
    case A::history:
    case A::dictionary:
    case A::settings:
        closePopover();
        controller_.openWindow(action == A::history      ? AppController::Page::history
                               : action == A::dictionary ? AppController::Page::dictionary
                                                         : AppController::Page::settings);
        return true;
    case A::version:
        closePopover();
        controller_.openSettingsAtTab(4);
        return true;
    case A::quit:
        closePopover();
        // An empty quit callback is allowed; the popover then only closes.
        if (quit_) quit_();
        return true;
    case A::expand:
    case A::copy:
    case A::restore:
        break;
    }
    return false;
}

// Returns true when the key has been used up here and false when it should go on to the popover's
// contents.
bool MenuPopoverCoordinator::handleKey(std::uint16_t code, std::uint64_t flags) {
    if (!presenter_ || !presenter_->isShown()) return false;
    // While a shortcut is being configured, keys belong to that, Escape included.
    if (controller_.shortcut().isConfiguring()) return false;
    const bool command = flags & KE::commandFlag;
    const bool control = flags & KE::controlFlag;
    const bool option = flags & KE::optionFlag;
    // Ctrl+, as Linux programs open their settings; Super+, as well, where the desktop lets it through.
    if (code == 43 && (command || control) && !option) {
        // Goes through the session and so through perform(), which may refuse it; the key is used
        // up either way.
        session_->execute(A::settings);
        return true;
    }
    // Shift alone passes this test, so that the focus step below can see it.
    if (command || control || option) return false;
    if (code == KE::escape) {
        closePopover();
        return true;
    }
    const auto actions = availableActions();
    const auto focus = session_->focus();
    switch (code) {
    case 36:
    case 76:
        // The focused action may have become unavailable since it got the focus. The key is used
        // up even then, so it cannot set off something else.
        if (focus && contains(actions, *focus)) session_->execute(*focus);
        return true;
    case 48:
        // The policy picks the neighbour from the current list of actions, given the present focus
        // and whether Shift is held.
        session_->setFocus(VoiceCore::MenuPopoverPolicy::next(actions, focus, flags & KE::shiftFlag));
        return true;
    case KE::space:
        // Space is handled only for expand; with the focus elsewhere it is passed on.
        if (focus == A::expand && contains(actions, A::expand)) {
            session_->execute(A::expand);
            return true;
        }
        return false;
    default: return false;
    }
}

void MenuPopoverCoordinator::clear() {
    monitor_ = false;
    // The snapshot and the session's selection flag are dropped together, which keeps the two
    // views of the available actions the same.
    selection_.reset();
    session_->clear();
}

QVariantMap MenuPopoverCoordinator::diagnosticState() const {
    // Outside diagnostic mode the map is empty. The fixed selectedTextRead value agrees with
    // toggle(), which takes no snapshot in this mode.
    if (!controller_.diagnostic()) return {};
    const QSizeF size = presenter_ ? presenter_->contentSize() : QSizeF();
    return {
        {"shown", presenter_ && presenter_->isShown()},
        {"expanded", session_->expanded()},
        {"focus", session_->focusName()},
        {"width", size.width()},
        {"height", size.height()},
        {"selectedTextRead", false},
        {"transient", presenter_ && presenter_->transient()},
        {"version", appShortVersion()},
    };
}

// --- View model ------------------------------------------------------------------------------

MenuPopoverModel::MenuPopoverModel(MenuPopoverCoordinator& coordinator, std::function<VoiceCore::Date()> now,
                                   QObject* parent)
    : QObject(parent),
      coordinator_(coordinator),
      now_(now ? std::move(now) : [] { return VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now()); }),
      lastRecentText_(coordinator.controller().recentText()),
      lastState_(coordinator.controller().state()) {
    // Stored now, like the recent text and state above, so the first signal is compared with real
    // values. A model made during a recording thus does not take that recording for a new one.
    lastActions_ = popoverActions(facts());
    auto& c = coordinator_.controller();
    for (auto signal : {&AppController::stateChanged, &AppController::busyChanged, &AppController::settingsChanged,
                        &AppController::microphoneAllowedChanged, &AppController::shortcutAvailableChanged,
                        &AppController::accessibilityAllowedChanged, &AppController::lastInputRequestedChanged,
                        &AppController::recordsChanged, &AppController::hudTextChanged,
                        &AppController::inputProbeBusyChanged, &AppController::microphoneCheckActiveChanged,
                        &AppController::maintenanceBusyChanged, &AppController::availableUpdateChanged,
                        &AppController::preparedUpdateChanged})
        connect(&c, signal, this, &MenuPopoverModel::controllerChanged);
    // Session changes go straight to changed(), past controllerChanged(), so moving the focus in
    // there does not call it again.
    connect(&coordinator_.session(), &MenuPopoverSession::changed, this, &MenuPopoverModel::changed);
}

void MenuPopoverModel::controllerChanged() {
    auto& c = coordinator_.controller();
    auto& session = coordinator_.session();
    const auto actions = popoverActions(facts());
    if (actions != lastActions_) {
        lastActions_ = actions;
        // Focus must not stay on an action that is gone. If retry has the focus and the list
        // becomes history, settings, the focus moves to history; an empty list removes it.
        if (auto focus = session.focus(); focus && !contains(actions, *focus))
            session.setFocus(actions.empty() ? std::nullopt : std::optional<A>(actions.front()));
    }
    // The copy feedback refers to the previous text, so a new text resets it.
    if (auto recent = c.recentText(); recent != lastRecentText_) {
        lastRecentText_ = recent;
        session.resetCopyFeedback();
    }
    const auto state = c.state();
    // Only the change into recording counts. Later signals during the same recording find
    // lastState_ equal and leave a reopened popover alone.
    const bool startedRecording = state != lastState_ && state == AppController::State::recording;
    lastState_ = state;
    Q_EMIT changed();
    // Starting a dictation closes the popover.
    if (startedRecording && session.isOpen()) coordinator_.closePopover();
}

PopoverFacts MenuPopoverModel::facts() const {
    // Built anew at each call, so a getter reads the controller's present values and changed() is
    // all QML needs to be told.
    return PopoverFacts::of(coordinator_.controller(), coordinator_.session().hasSelection());
}

QString MenuPopoverModel::headerLabel() const { return q(popoverHeaderLabel(facts())); }
bool MenuPopoverModel::dotWarning() const { return popoverDotWarning(facts()); }
bool MenuPopoverModel::dotPulses() const { return popoverDotPulses(facts()); }

QString MenuPopoverModel::status() const {
    switch (popoverStatus(facts())) {
    case PopoverStatus::hidden: return "hidden";
    case PopoverStatus::busy: return "busy";
    case PopoverStatus::recovery: return "recovery";
    case PopoverStatus::permission: return "permission";
    case PopoverStatus::ready: break;
    }
    return "ready";
}

QString MenuPopoverModel::statusTitle() const { return q(popoverStatusTexts(facts()).title); }
QString MenuPopoverModel::statusDetail() const { return q(popoverStatusTexts(facts()).detail); }
QString MenuPopoverModel::hudText() const { return coordinator_.controller().qHudText(); }
QString MenuPopoverModel::shortcutLabel() const { return q(coordinator_.controller().shortcutLabel()); }

VoiceCore::DictationStats MenuPopoverModel::stats() const {
    // Nothing is cached, so new records show at the next read. now_ is the system clock unless the
    // caller passed another, which fixes the seven days for a test.
    return VoiceCore::DictationStats::lastSevenDays(coordinator_.controller().records(), now_());
}

bool MenuPopoverModel::showsStats() const { return popoverShowsStats(facts(), stats()); }
// Digit grouping follows the default locale: 12345 reads 12,345 in US English.
QString MenuPopoverModel::statsCharacters() const { return QLocale().toString(qlonglong(stats().characters)); }
QString MenuPopoverModel::statsSecondLine() const { return q(weekSecondLine(stats())); }
QVariantList MenuPopoverModel::statsBars() const { return bars(true, true); }

QVariantList MenuPopoverModel::bars(bool grown, bool reduced) const {
    QVariantList list;
    for (double h : weekBarHeights(stats(), grown, reduced)) list.push_back(h);
    return list;
}

bool MenuPopoverModel::hasPrimary() const { return popoverPrimaryAction(facts()).has_value(); }
QString MenuPopoverModel::primaryLabel() const {
    auto p = popoverPrimaryAction(facts());
    // Without a primary action the label and the action name are empty, and the session ignores an
    // empty name.
    return p ? q(p->label) : QString();
}
QString MenuPopoverModel::primaryAction() const {
    auto p = popoverPrimaryAction(facts());
    return p ? q(VoiceCore::rawValue(p->action)) : QString();
}
bool MenuPopoverModel::primaryIsPrimary() const {
    auto p = popoverPrimaryAction(facts());
    return p && p->primary;
}

QVariantList MenuPopoverModel::rows() const {
    QVariantList list;
    for (const auto& row : popoverRows(facts()))
        list.push_back(QVariantMap{{"title", q(row.title)},
                                   {"icon", q(row.icon)},
                                   {"shortcut", q(row.shortcut)},
                                   {"action", q(VoiceCore::rawValue(row.action))},
                                   {"objectName", q(row.objectName)}});
    return list;
}

// Gathers what the controller knows of a prepared and an available update, either of which may be
// absent, and leaves the choice between them to popoverUpdateNotice(). The four getters below each
// call this again.
std::optional<UpdateNotice> MenuPopoverModel::updateNotice() const {
    auto& c = coordinator_.controller();
    std::optional<std::string> prepared;
    if (c.preparedUpdate()) prepared = c.preparedUpdate()->label;
    std::optional<std::pair<std::string, std::string>> available;
    if (c.availableUpdate()) available = std::pair(c.availableUpdate()->version, c.availableUpdate()->build);
    return popoverUpdateNotice(c.isBusy(), prepared, available);
}

bool MenuPopoverModel::updatePrepared() const {
    auto notice = updateNotice();
    return notice && notice->prepared;
}
QString MenuPopoverModel::updateText() const {
    auto notice = updateNotice();
    return notice ? q(notice->text) : QString();
}
QString MenuPopoverModel::updateButton() const {
    auto notice = updateNotice();
    return notice ? q(notice->button) : QString();
}
QString MenuPopoverModel::updateAccessibleName() const {
    auto notice = updateNotice();
    return notice ? q(notice->accessibleName) : QString();
}

void MenuPopoverModel::activateUpdateNotice() {
    // Worked out again at the click, so a notice that has gone since it was drawn does nothing.
    auto notice = updateNotice();
    if (!notice) return;
    // A prepared update is applied directly. One that is only available goes through the session's
    // version action, which closes the popover and opens the settings at the version tab.
    if (notice->prepared)
        coordinator_.controller().applyPreparedUpdate();
    else
        coordinator_.session().execute(A::version);
}

// Version 1.2 with build 34 reads v1.2 (34), the same form as in the main window.
QString MenuPopoverModel::versionText() const { return "v" + appShortVersion() + " (" + appBuildVersion() + ")"; }
QString MenuPopoverModel::versionHelp() const { return "ビルド " + appBuildVersion() + " · アプリの更新"; }

}  // namespace Hushwright::UI
