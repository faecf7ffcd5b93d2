/*
 * Watches the recording key and turns it into press, release and cancel callbacks. makeStartWork()
 * copies the settings into a closure that builds and checks a tap on another thread;
 * applyPrepared() installs the result and starts a thread for its loop. There a HotkeyPump records
 * each event and posts a snapshot to the main queue, where receive() filters it and applyEdge()
 * merges it with edges from other routes. A generation value ties closures, prepared taps and
 * queued snapshots together, so that stop() makes all earlier ones void.
 */
#include "Hushwright/Input/ShortcutMonitor.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace Hushwright {

namespace KE = Platform::KeyEvents;
using Kind = ShortcutActivityRecorder::Kind;
using Origin = ShortcutActivityRecorder::Origin;

namespace {

constexpr std::uint64_t armingMask = 0x9E0000;
// Types the key state machine ignores: mouse downs and scrolls.
constexpr std::uint64_t ignoredTypes = 0x240000A;
// A listed tap covers the keyboard when its mask holds key down, key up and flags changed.
constexpr std::uint64_t keyboardMask = 0x1C00;

struct Modifiers {
    bool control, option, shift, command, fn;
    explicit Modifiers(std::uint64_t flags)
        : control(flags & KE::controlFlag), option(flags & KE::optionFlag), shift(flags & KE::shiftFlag),
          command(flags & KE::commandFlag), fn(flags & KE::secondaryFnFlag) {}
    bool complete(const VoiceCore::RecordingKeyBinding& binding) const {
        return binding.matches(control, option, shift, command, fn);
    }
};

std::int64_t ownPID() {
    static const std::int64_t pid = ::getpid();
    return pid;
}

} // namespace

// Lives on the tap thread: decides which events belong to the recording key,
// records every event and hands a snapshot on. Holds only copies.
class HotkeyPump {
public:
    using Deliver = std::function<void(const ShortcutMonitor::KeySnapshot&)>;

    HotkeyPump(ShortcutMonitor::Key key, std::optional<VoiceCore::RecordingKeyBinding> binding, Deliver deliver,
               std::shared_ptr<ShortcutActivityRecorder> recorder, Platform::KeyEventSource& source,
               std::shared_ptr<std::atomic<bool>> configuring)
        : recordingKey_(key), customBinding_(binding), deliver_(std::move(deliver)),
          activityRecorder_(std::move(recorder)), source_(source), configuring_(std::move(configuring)) {}

    void run(const std::shared_ptr<Platform::KeyEventTap>& tap) {
        {
            std::lock_guard guard(lock_);
            // A stop() that came first leaves stopped_ set, so the loop is not entered and the
            // join in stopPump() can finish.
            if (stopped_) return;
            runLoop_ = tap;
        }
        tap->runLoop();
    }

    void stop() {
        std::shared_ptr<Platform::KeyEventTap> loop;
        {
            std::lock_guard guard(lock_);
            stopped_ = true;
            // The tap is moved out under the lock but stopped after it is released. Moving it also
            // drops the pump's reference to its tap.
            loop = std::move(runLoop_);
        }
        if (loop) loop->stopLoop();
    }

    void receive(const Platform::KeyEvent& event) {
        // The masking key goes first because it has to reach the focused program before the
        // release. The recorder is written here on the tap thread, so the trace stays current even
        // when the main queue is busy.
        maskLoneModifier(event);
        activityRecorder_->receive(event.type, event, belongsToRecordingKey(event));
        deliver_({event.type, event.keyCode, event.flags, event.isRepeat, event.rightOptionDown});
    }

private:
    // A lone right Alt's release opens the focused program's menu bar (Firefox,
    // Qt and KDE programs do so): the program is shown one meaningless key while
    // it is held. Done here, not on the main queue, so that it comes before a
    // quick release. Not while the user chooses a key in our own window, where
    // that key would spoil the choice of a lone modifier.
    void maskLoneModifier(const Platform::KeyEvent& event) {
        if (recordingKey_ != ShortcutMonitor::Key::rightOption || event.type != KE::flagsChanged ||
            event.keyCode != KE::rightOption)
            return;
        // The held state is updated before the other tests, so it stays right while configuring
        // too. Only the change from up to down sends the masking key; a further event with the key
        // still down finds wasHeld true and sends nothing.
        const bool wasHeld = rightHeld_;
        rightHeld_ = event.rightOptionDown;
        if (!rightHeld_ || wasHeld || event.sourcePID == ownPID() || configuring_->load()) return;
        source_.maskHeldModifiers();
    }

    // This only marks events in the activity trace; edges are decided separately in
    // ShortcutMonitor::receive(). For the combinations, a modifier's own event carries another key
    // code and so does not count as the recording key.
    bool belongsToRecordingKey(const Platform::KeyEvent& event) const {
        Modifiers modifiers(event.flags);
        switch (recordingKey_) {
        case ShortcutMonitor::Key::controlOptionSpace:
            return event.keyCode == KE::space && modifiers.complete({KE::space, false});
        case ShortcutMonitor::Key::custom:
            return customBinding_ && event.keyCode == customBinding_->keyCode && modifiers.complete(*customBinding_);
        case ShortcutMonitor::Key::fn: return event.keyCode == KE::fn;
        case ShortcutMonitor::Key::rightOption: return event.keyCode == KE::rightOption;
        }
        return false;
    }

    const ShortcutMonitor::Key recordingKey_;
    const std::optional<VoiceCore::RecordingKeyBinding> customBinding_;
    const Deliver deliver_;
    std::mutex lock_;
    std::shared_ptr<Platform::KeyEventTap> runLoop_;
    bool stopped_ = false;
    const std::shared_ptr<ShortcutActivityRecorder> activityRecorder_;
    Platform::KeyEventSource& source_;
    const std::shared_ptr<std::atomic<bool>> configuring_;
    bool rightHeld_ = false;  // the tap thread's
};

ShortcutMonitor::PreparedTap::~PreparedTap() {
    // An existing tap belongs to the monitor and is left running. For an installed one
    // preparedOwner_ keeps this object alive, since its end would invalidate the tap in use.
    if (!existing && tap) tap->invalidate();
}

ShortcutMonitor::ShortcutMonitor(Platform::MainQueue& mainQueue, Platform::KeyEventSource& source,
                                 Platform::ActivityObservation* observation)
    : mainQueue_(mainQueue), source_(source), observation_(observation), anchor_(std::make_shared<Anchor>(this)),
      activityRecorder_(std::make_shared<ShortcutActivityRecorder>()) {}

ShortcutMonitor::~ShortcutMonitor() {
    // The callbacks are cleared and the anchor dropped before the tap is shut down, so snapshots
    // still waiting in the main queue find no monitor and do nothing.
    onDiagnostic = nullptr;
    onCapabilityChange = onDown = onUp = onCancel = nullptr;
    anchor_.reset();
    removeActivityObservers();
    // The tap thread posts to the main queue: it must not outlive the monitor.
    if (tap_) tap_->invalidate();
    stopPump();
}

std::string ShortcutMonitor::keyLabel(Key key, const std::optional<VoiceCore::RecordingKeyBinding>& binding) {
    switch (key) {
    case Key::fn: return "Fn";
    case Key::rightOption: return "右 Alt";
    case Key::controlOptionSpace: return "Ctrl + Alt + Space";
    case Key::custom: return binding ? binding->label() : std::string("未設定");
    }
    return {};
}

std::optional<std::uint16_t> ShortcutMonitor::armingKeyCode() const {
    if (key == Key::controlOptionSpace) return KE::space;
    if (customBinding) return customBinding->keyCode;
    return std::nullopt;
}

bool ShortcutMonitor::armingSatisfied(std::uint64_t flags) const {
    // Arming waits until no flag of the mask is set and the key itself is up, so that keys still
    // held from choosing a setting do not start a recording.
    if (flags & armingMask) return false;
    auto code = armingKeyCode();
    return !code || !source_.keyState(*code);
}

void ShortcutMonitor::setConfiguring(bool configuring) {
    isConfiguring_ = configuring;
    configuringShared_->store(configuring);
    // A press in progress is forgotten without onUp or onCancel; its later release equals the
    // cleared state and is ignored by applyEdge().
    pressed_ = false;
    takenEdges_.clear();
    customHold_.reset();
    armed_ = !configuring && armingSatisfied(source_.flagsState());
}

ShortcutMonitor::StartWork ShortcutMonitor::makeStartWork() {
    // Everything the closure needs is copied here on the main thread, because it must not read the
    // monitor's members from the check thread.
    auto generation = generation_;
    auto copiedKey = key;
    auto binding = customBinding;
    auto recorder = activityRecorder_;
    auto configuring = configuringShared_;
    auto installed = tap_;
    auto* source = &source_;
    auto* queue = &mainQueue_;
    std::weak_ptr<Anchor> weak = anchor_;
    auto deliver = [weak, generation, queue](const KeySnapshot& snapshot) {
        queue->post([weak, generation, snapshot] {
            // The anchor is locked on the main thread, where the monitor is also destroyed, so the
            // monitor cannot vanish while the snapshot is handled. A snapshot from before a stop()
            // has an old generation and is dropped.
            auto anchor = weak.lock();
            if (!anchor || anchor->monitor->generation_ != generation) return;
            anchor->monitor->receive(snapshot);
        });
    };

    return [=](CheckCancellation& cancellation) -> std::shared_ptr<PreparedTap> {
        auto prepared = std::make_shared<PreparedTap>();
        prepared->generation = generation;
        if (cancellation.isCancelled()) return prepared;

        // A valid tap is reused, with the key it was prepared for. To change the recording key of
        // a running tap, call stop() before making new start work.
        if (installed && installed->isValid()) {
            prepared->existing = true;
            prepared->tap = installed;
            if (!installed->isEnabled()) installed->setEnabled(true);
            prepared->status = installed->isEnabled() ? Texts::existingEnabled : Texts::existingDisabled;
            return prepared;
        }

        if (copiedKey == Key::custom && (!binding || !binding->isSupported())) {
            prepared->status = Texts::invalidBinding;
            return prepared;
        }

        auto pump = std::make_shared<HotkeyPump>(copiedKey, binding, deliver, recorder, *source, configuring);
        std::weak_ptr<HotkeyPump> weakPump = pump;
        // The pump holds the tap while its loop runs, so the callback holds the pump weakly; two
        // strong references would keep each other alive.
        auto tap = source->createListenOnlyTap(KE::tapEventMask, [weakPump](const Platform::KeyEvent& event) {
            if (auto p = weakPump.lock()) p->receive(event);
        });
        if (!tap) {
            prepared->status = Texts::refused;
            return prepared;
        }
        if (!tap->makeLoopSource()) {
            tap->invalidate();
            prepared->status = Texts::noLoopSource;
            return prepared;
        }
        // Creating a tap does not prove that it sees the keyboard, so the system's list is
        // searched for a listen-only tap of this process. All three keyboard bits are needed: a
        // mask of 0xC00 lacks bit 12 and does not count.
        auto listed = source->installedTaps();
        if (!listed || listed->empty()) {
            tap->invalidate();
            prepared->status = Texts::listUnavailable;
            return prepared;
        }
        bool covered = false;
        for (const auto& d : *listed) {
            if (d.tappingPID == ownPID() && d.listenOnly && (d.eventMask & keyboardMask) == keyboardMask) {
                covered = true;
                break;
            }
        }
        if (!covered) {
            tap->invalidate();
            prepared->status = Texts::keyboardScopeUnconfirmed;
            return prepared;
        }
        // Asked again because the steps above take time. The prepared object gets no tap, so
        // applyPrepared() has nothing to install.
        if (cancellation.isCancelled()) {
            tap->invalidate();
            return prepared;
        }
        prepared->tap = tap;
        prepared->hasSource = true;
        prepared->pump = pump;
        // Enabled only after its scope is confirmed. A tap that stays disabled is still handed
        // over for installing, and the status tells the two cases apart.
        tap->setEnabled(true);
        prepared->status = tap->isEnabled() ? Texts::validatedEnabled : Texts::validatedDisabled;
        return prepared;
    };
}

void ShortcutMonitor::applyPrepared(const std::shared_ptr<PreparedTap>& prepared) {
    // A stop() since makeStartWork() changed the generation. The outdated result is ignored, and
    // its new tap ends when the last reference to it goes.
    if (!prepared || prepared->generation != generation_) return;
    tapCreationStatus_ = prepared->status;
    if (!prepared->existing && prepared->tap && prepared->hasSource && prepared->pump) {
        // Recorded before stopPump(), which clears pump_ and with it the difference between a
        // first start and a replacement.
        activityRecorder_->record(pump_ ? Kind::monitorReplaced : Kind::monitorStarted, Origin::monitor, false);
        installActivityObservers();
        auto oldTap = std::move(tap_);
        // The old thread must be joined before pumpThread_ is assigned below: assigning to a
        // std::thread that is still joinable terminates the program.
        stopPump();
        if (oldTap) oldTap->invalidate();
        preparedOwner_ = prepared;
        pump_ = prepared->pump;
        tap_ = prepared->tap;
        pumpThread_ = std::thread([pump = pump_, tap = tap_] { pump->run(tap); });
    }
    emitDiagnostic(tapCreationStatus_);
    emitCapabilityChange();
}

void ShortcutMonitor::stopPump() {
    if (pump_) pump_->stop();
    if (pumpThread_.joinable()) pumpThread_.join();
    pump_.reset();
}

void ShortcutMonitor::stop() {
    // The new generation comes first, so snapshots already queued and taps still being prepared no
    // longer apply. A held key gets no onUp.
    generation_ = VoiceCore::UUID::random();
    activityRecorder_->record(Kind::monitorStopped, Origin::monitor, false);
    removeActivityObservers();
    if (tap_) tap_->invalidate();
    stopPump();
    tap_.reset();
    preparedOwner_.reset();
    pressed_ = false;
    takenEdges_.clear();
    customHold_.reset();
    lastFnFlag_ = false;
    recordingKeyObserved_ = false;
    emitCapabilityChange();
}

void ShortcutMonitor::fixtureFnTransition(bool down) {
    if (key != Key::fn || !tap_ || !pump_ || !tap_->isEnabled()) return;
    Platform::KeyEvent event;
    event.type = KE::flagsChanged;
    event.keyCode = KE::fn;
    event.flags = down ? KE::secondaryFnFlag : 0;
    // Marked as sent by this process, so the trace files it under ownProcess. The pump is called
    // on the caller's thread, but the snapshot still goes through the main queue.
    event.sourcePID = ownPID();
    event.rightOptionDown = source_.keyState(KE::rightOption);
    pump_->receive(event);
}

void ShortcutMonitor::installActivityObservers() {
    // Does nothing when the observers are already present, so replacing a tap does not register
    // them twice. The callbacks hold the recorder and not the monitor.
    if (localActivityMonitor_ || !observation_) return;
    auto recorder = activityRecorder_;
    localActivityMonitor_ = observation_->addLocalEventMonitor(
        [recorder] { recorder->record(Kind::ownUIInteraction, Origin::ownUI, false); });
    foregroundObserver_ = observation_->addActivationObserver([recorder](std::optional<std::int64_t> pid) {
        recorder->record(Kind::foregroundChanged, pid && *pid == ownPID() ? Origin::ownUI : Origin::otherProcess,
                         false);
    });
}

void ShortcutMonitor::removeActivityObservers() {
    if (!observation_) return;
    if (localActivityMonitor_) observation_->removeLocalEventMonitor(*localActivityMonitor_);
    localActivityMonitor_.reset();
    if (foregroundObserver_) observation_->removeActivationObserver(*foregroundObserver_);
    foregroundObserver_.reset();
}

void ShortcutMonitor::emitDiagnostic(std::string_view text) {
    if (auto f = onDiagnostic) f(std::string(text));
}

void ShortcutMonitor::emitCapabilityChange() {
    if (auto f = onCapabilityChange) f();
}

void ShortcutMonitor::receive(const KeySnapshot& s) {
    // Handled ahead of the configuring and arming checks, so an interrupted tap is switched on
    // again in those states too. The release may have been missed, so the press ends as a cancel.
    // tap_ is tested after onCancel, which may have stopped the monitor.
    if (s.type == KE::tapDisabledByTimeout || s.type == KE::tapDisabledByUserInput) {
        pressed_ = false;
        customHold_.reset();
        if (auto f = onCancel) f();
        if (tap_) tap_->setEnabled(true);
        emitDiagnostic(tap_ && tap_->isEnabled() ? Texts::interruptedResumed : Texts::interruptedStopped);
        return;
    }

    if (key == Key::fn && s.type == KE::flagsChanged) {
        // The flag is followed even while configuring or unarmed, so that lastFnFlag_ does not go
        // stale. A change that arrives under another key code cannot produce an edge below, hence
        // the notice.
        bool fnFlag = s.flags & KE::secondaryFnFlag;
        if (fnFlag != lastFnFlag_) {
            lastFnFlag_ = fnFlag;
            if (s.code != KE::fn) emitDiagnostic(Texts::unsupportedFnFormat);
        }
    }

    if (isConfiguring_) return;

    if (!armed_) {
        // The event that completes arming is itself used up; edges start with the next one.
        if (armingSatisfied(s.flags)) armed_ = true;
        return;
    }

    // The bound on the type keeps the shift defined, as shifting a 64-bit value by 64 or more is
    // not.
    if (s.type < 64 && (ignoredTypes >> s.type) & 1) return;

    if (s.type == KE::keyDown && s.code == KE::escape) {
        // pressed_ is left alone, so the recording key's later release still calls onUp after this
        // cancel.
        if (auto f = onCancel) f();
        return;
    }
    if (s.isRepeat) return;

    bool newState;
    switch (key) {
    case Key::fn:
        if (s.type != KE::flagsChanged || s.code != KE::fn) return;
        newState = s.flags & KE::secondaryFnFlag;
        break;
    case Key::rightOption:
        if (s.type != KE::flagsChanged || s.code != KE::rightOption) return;
        newState = s.rightOptionDown;
        break;
    case Key::controlOptionSpace:
    case Key::custom: {
        std::optional<VoiceCore::RecordingKeyBinding> binding =
            key == Key::controlOptionSpace ? std::optional(VoiceCore::RecordingKeyBinding(KE::space, false))
                                           : customBinding;
        if (!binding || !binding->isSupported()) return;
        using Event = VoiceCore::RecordingKeyHoldState::Event;
        Event event;
        if (s.type == KE::keyDown) event = Event::keyDown;
        else if (s.type == KE::keyUp) event = Event::keyUp;
        else if (s.type == KE::flagsChanged) event = Event::modifiersChanged;
        else return;
        auto answer =
            customHold_.receive(event, s.code == binding->keyCode, Modifiers(s.flags).complete(*binding), false);
        // No answer means no edge; the hold state keeps what it has learned for the next event.
        if (!answer) return;
        newState = *answer;
        break;
    }
    default: return;
    }

    applyEdge(Route::keyTap, newState);
}

void ShortcutMonitor::routeEdge(Route route, bool down) {
    if (isConfiguring_) return;
    applyEdge(route, down);
}

void ShortcutMonitor::applyEdge(Route route, bool newState) {
    const auto now = clock();
    std::erase_if(takenEdges_, [&](const TakenEdge& e) { return now - e.at > sameEdgeWindow; });
    // Looked up before the comparison with pressed_, for short taps: if the tap reports down at 0
    // ms and up at 50 ms, a portal's down at 60 ms would otherwise start a second press. Here it
    // cancels against the first down, and its up against the first up. Each entry absorbs one copy
    // and is then removed.
    auto copy = std::ranges::find_if(
        takenEdges_, [&](const TakenEdge& e) { return e.route != route && e.down == newState; });
    if (copy != takenEdges_.end()) {
        takenEdges_.erase(copy);
        return;
    }
    if (newState == pressed_) return;
    takenEdges_.push_back({route, newState, now});
    // Set before any callback runs, so that callbacks reading pressed() see the new state.
    pressed_ = newState;
    recordingKeyObserved_ = true;
    emitCapabilityChange();
    emitDiagnostic(std::string("録音キーを") + (newState ? "検出しました" : "離しました") + "（" +
                   keyLabel(key, customBinding) + "）");
    if (newState) {
        // The handler is copied before the call, so it may replace or clear onDown while it runs.
        if (auto f = onDown) f();
    } else {
        if (auto f = onUp) f();
    }
}

} // namespace Hushwright
