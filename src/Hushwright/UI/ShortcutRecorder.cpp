/*
 * Runs the sheet that records a new recording key. Opening it pauses the shortcut monitor and
 * seeds a registration state with the keys already held; the window's key events then pass through
 * the event filter into that state until it has a candidate that can be saved. Saving writes the
 * candidate into the settings and closes the sheet, while Escape or the application losing focus
 * closes it without saving. Each of these ways out ends in the same teardown, which resumes the
 * monitor. A diagnostic controller shows the sheet without touching the monitor.
 */
#include "Hushwright/UI/ShortcutRecorder.h"

#include <QGuiApplication>
#include <QKeyEvent>

#include <set>

#include "Platform/KeyEventSource.h"
#include "Platform/KeyboardState.h"

namespace Hushwright::UI {

namespace {

// Copies the bytes by explicit length, so a view without a terminator works and a temporary string
// may be passed.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

namespace KE = Platform::KeyEvents;
using Kind = VoiceCore::ShortcutRegistrationState::Candidate::Kind;

}  // namespace

std::string recordingKeyLabel(const AppSettings& settings) {
    return ShortcutMonitor::keyLabel(settings.shortcut, settings.customShortcut);
}

std::string candidateText(const VoiceCore::ShortcutRegistrationState& state) {
    if (!state.candidate()) return "キー入力を待っています";
    switch (state.candidate()->kind) {
    case Kind::fn: return "Fn";
    case Kind::rightOption: return "右 Alt";
    case Kind::custom: return state.candidate()->binding.label();
    }
    return {};
}

ShortcutRecorderModel::ShortcutRecorderModel(AppController& controller, SettingsServices services, QObject* parent)
    : QObject(parent), controller_(controller), services_(std::move(services)) {
    for (auto signal : {&AppController::settingsChanged, &AppController::busyChanged,
                        &AppController::shortcutTestActiveChanged})
        connect(&controller_, signal, this, &ShortcutRecorderModel::changed);
}

ShortcutRecorderModel::~ShortcutRecorderModel() {
    // The posted job captures this, so it must not outlive the model. The teardown then runs
    // without dismiss(), so presentingChanged is not emitted during destruction, but the monitor
    // is still resumed.
    closeTask_.cancel();
    if (presenting_) stop();
}

QString ShortcutRecorderModel::label() const { return q(recordingKeyLabel(controller_.settings())); }
QString ShortcutRecorderModel::candidate() const { return q(candidateText(registration_)); }
QString ShortcutRecorderModel::message() const {
    return q(registration_.message());
}

QString ShortcutRecorderModel::note() {
    return q("この画面を開いている間は録音しません。キー入力の内容は保存しません。文字キーはUS配列の物理位置で"
             "表示します。ほかのアプリやデスクトップのショートカットとの重複は検出できません。競合する場合は"
             "別のキーを選んでください。");
}

void ShortcutRecorderModel::setRegistration(State state) {
    registration_ = std::move(state);
    Q_EMIT registrationChanged();
}

void ShortcutRecorderModel::open() {
    if (presenting_ || !rowEnabled()) return;
    saveFailed_ = false;
    // Clears the previous presentation's candidate before presentingChanged, so whoever reacts to
    // that signal sees an empty state.
    setRegistration(State());
    presenting_ = true;
    Q_EMIT presentingChanged();
    start();
}

void ShortcutRecorderModel::openWithDiagnosticState(const State& state) {
    if (presenting_) return;
    saveFailed_ = false;
    // The given state survives only for a diagnostic controller, because start() returns early
    // there; otherwise start() replaces it with one built from the held keys.
    setRegistration(controller_.diagnostic() ? state : State());
    presenting_ = true;
    Q_EMIT presentingChanged();
    start();
}

void ShortcutRecorderModel::start() {
    if (controller_.diagnostic()) return;
    // Tells stop() that the monitor was paused here and has to be resumed.
    started_ = true;
    // 1. Pause the recording key: the monitor reports nothing while it is set.
    controller_.shortcut().setConfiguring(true);
    // 2. What is held right now.
    const AppSettings& s = controller_.settings();
    // At most one ordinary key is probed, the one in the current shortcut. After save() stored Fn
    // or right Alt the custom binding is empty, so only the modifiers are read.
    std::optional<std::uint16_t> probed;
    if (s.shortcut == RecordingKey::controlOptionSpace)
        probed = KE::space;
    else if (s.customShortcut)
        probed = s.customShortcut->keyCode;
    std::set<std::uint16_t> held;
    RegistrationModifiers modifiers;
    if (services_.keyboard) {
        if (probed && services_.keyboard->keyDown(*probed)) held.insert(*probed);
        modifiers = registrationModifiers(services_.keyboard->modifierFlags());
    }
    // 3. A key still held from opening waits for its release.
    setRegistration(State(modifiers, std::move(held)));
    // 5. The application resigning active closes the sheet, from a task of its own.
    if (qGuiApp)
        deactivation_ = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                                [this](Qt::ApplicationState state) { applicationStateChanged(state); });
}

void ShortcutRecorderModel::applicationStateChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive || !presenting_) return;
    // Posted instead of called directly, so the teardown, which disconnects this very signal, runs
    // after its delivery has finished. dismiss() and the destructor cancel it.
    closeTask_ = services_.mainQueue.postAfter(Platform::Duration::zero(), [this] { dismiss(); });
}

void ShortcutRecorderModel::attachWindow(QObject* window) {
    // Has an effect only after opening, since stop() drops the window again. A second call moves
    // the filter to the new window.
    if (!presenting_) return;
    if (window_) window_->removeEventFilter(this);
    window_ = window;
    if (window_) window_->installEventFilter(this);
}

bool ShortcutRecorderModel::eventFilter(QObject* watched, QEvent* event) {
    // Key events that designKeyEvent() cannot translate fall through to the default handling. A
    // true result keeps the event from the window.
    if (watched == window_ && presenting_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease))
        if (auto key = designKeyEvent(*static_cast<QKeyEvent*>(event))) return handleKey(*key);
    return QObject::eventFilter(watched, event);
}

bool ShortcutRecorderModel::handleKey(const DesignKeyEvent& event) {
    if (!presenting_) return false;
    // The diagnostic copy registers nothing: its sheet only closes on Escape.
    if (controller_.diagnostic()) {
        if (event.keyCode != State::escapeKeyCode) return false;
        if (event.type == KE::keyDown) dismiss();
        return true;
    }
    // Read before the event is applied, so the event that completes a candidate is still consumed
    // here; only later ones reach the buttons.
    const bool readyBefore = registration_.canSave();
    State next = registration_;
    next.receive(registrationEvent(event), event.keyCode, registrationModifiers(event.flags), event.isRepeat);
    setRegistration(std::move(next));
    // Once ready, Return reaches "保存", Escape "キャンセル" and Tab moves the focus.
    if (readyBefore) return false;
    if (event.keyCode == State::tabKeyCode) return false;
    // Only the press closes the sheet; the release of Escape is swallowed like other keys.
    if (event.keyCode == State::escapeKeyCode && event.type == KE::keyDown) dismiss();
    return true;
}

void ShortcutRecorderModel::restart() {
    // Changes are made on a copy and handed to setRegistration(), so that registrationChanged
    // follows each of them.
    State next = registration_;
    next.restart();
    setRegistration(std::move(next));
}

void ShortcutRecorderModel::selectFn() {
    State next = registration_;
    next.selectFn();
    setRegistration(std::move(next));
}

void ShortcutRecorderModel::selectDefaultKey() {
    // The simulated press and release start from a fresh state, which would lose track of keys
    // that are still physically down.
    if (!registration_.allReleased()) return;
    // Right Alt pressed and released alone, as the user would on the keyboard.
    State next;
    next.receive(State::Event::modifiersChanged, State::rightOptionKeyCode, State::Modifiers::option(), false);
    next.receive(State::Event::modifiersChanged, State::rightOptionKeyCode, {}, false);
    setRegistration(std::move(next));
}

void ShortcutRecorderModel::save() {
    if (!presenting_ || !registration_.canSave()) return;
    AppSettings copy = controller_.settings();
    const auto& chosen = *registration_.candidate();
    switch (chosen.kind) {
    case Kind::fn:
        copy.shortcut = RecordingKey::fn;
        // A leftover binding would be probed as a held key by start() and would make the
        // comparison below see a difference.
        copy.customShortcut.reset();
        break;
    case Kind::rightOption:
        copy.shortcut = RecordingKey::rightOption;
        copy.customShortcut.reset();
        break;
    case Kind::custom:
        copy.shortcut = RecordingKey::custom;
        copy.customShortcut = chosen.binding;
        break;
    }
    bool accepted = true;
    // Example: Fn is chosen and the write fails. The settings in memory already say Fn, so a
    // second press finds them equal and takes this branch, which retries the write. If nothing
    // failed before, an unchanged key just closes the sheet.
    if (copy == controller_.settings()) {
        // After a failed save the record in memory already holds the key: write it again.
        const bool lastFailed = saveFailed_ || (controller_.settingsSaveSequence() > 0 && !controller_.settingsSaveAccepted());
        if (lastFailed) accepted = controller_.saveCurrentSettings();
    } else {
        controller_.setSettings(std::move(copy));
        accepted = controller_.diagnostic() || controller_.settingsSaveAccepted();
    }
    if (!accepted) {
        // The sheet stays open with its candidate, so saving can be tried again; the flag lasts
        // until the next opening.
        saveFailed_ = true;
        Q_EMIT registrationChanged();
        return;
    }
    dismiss();
}

void ShortcutRecorderModel::dismiss() {
    closeTask_.cancel();
    if (!presenting_) return;
    // Cleared before stop(), which emits registrationChanged: a handler that calls dismiss() or
    // sends a key then finds the sheet closed and returns at once.
    presenting_ = false;
    stop();
    Q_EMIT presentingChanged();
}

void ShortcutRecorderModel::stop() {
    if (window_) window_->removeEventFilter(this);
    window_ = nullptr;
    disconnect(deactivation_);
    // A diagnostic sheet did not pause the monitor, so it must not resume it either. Clearing the
    // flag also makes a repeated call harmless.
    if (!started_) return;
    started_ = false;
    State next = registration_;
    next.cancel();
    setRegistration(std::move(next));
    // The monitor re-arms once no modifier and no probed key is held.
    controller_.shortcut().setConfiguring(false);
}

}  // namespace Hushwright::UI
