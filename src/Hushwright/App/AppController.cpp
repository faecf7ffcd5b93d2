/*
 * Coordinates the app on its main queue: settings, the local store, the key monitor, permission
 * checks, model loading and unloading, and the status texts. The constructor builds the parts from
 * factories; outside diagnostic mode constructNormal then wires their callbacks and queues the
 * first permission check, whose result leads to the launch warm-up. Changes of state and settings
 * go through a setter and a reaction that plays sounds, saves or restarts what depends on them.
 * Work that ends later comes back through a weak handle that the destructor clears, and isBusy
 * keeps unloading and probing away from a running session.
 */
#include "Hushwright/App/AppController.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <system_error>

#include "Hushwright/App/ControllerSupport.h"
#include "VoiceCore/QuickActions.h"

namespace Hushwright {

using VoiceCore::EngineID;

namespace {

// The index is the enumerator's value, so the order here and the count in pageFromRawValue have to
// follow Page.
constexpr std::string_view pageRaw[] = {"履歴", "辞書", "設定"};

// Steady-clock instants as dates: only their differences are used.
VoiceCore::Date asDate(Platform::TimePoint t) {
    return {std::chrono::duration<double>(t.time_since_epoch()).count()};
}

Platform::Duration seconds(double s) {
    return std::chrono::duration_cast<Platform::Duration>(std::chrono::duration<double>(s));
}

// The controller while it lives; the pointer is cleared by the destructor on
// the main thread, the only thread these callbacks run on.
AppController* lockAlive(const std::weak_ptr<AppController*>& weak) {
    auto strong = weak.lock();
    return strong ? *strong : nullptr;
}

} // namespace

std::string_view AppController::rawValue(Page page) {
    return pageRaw[static_cast<int>(page)];
}

std::optional<AppController::Page> AppController::pageFromRawValue(std::string_view raw) {
    for (int i = 0; i < 3; ++i)
        if (pageRaw[i] == raw)
            return static_cast<Page>(i);
    return std::nullopt;
}

// --- Construction -------------------------------------------------------------

AppController::AppController(ControllerServices services, bool diagnostic, QObject* parent)
    : QObject(parent), services_(std::move(services)), queue_(services_.mainQueue),
      alive_(std::make_shared<AppController*>(this)), diagnostic_(diagnostic) {
    // Start of the idle time that scheduleUnload measures.
    lastUse_ = queue_.now();
    auto& f = services_.factory;
    if (f.makeCorrectionAI)
        f.makeCorrectionAI();
    if (f.makeMicrophoneCheckAudio)
        microphoneCheckAudio_ = f.makeMicrophoneCheckAudio();
    permissionChecks_ = std::make_unique<BoundedCheckRunner<PermissionSnapshot>>(queue_, permissionDeadline);
    // The key monitor is the one part that has to exist; the other factories may be empty, which
    // leaves their member null or their step undone.
    if (!f.makeShortcutMonitor)
        throw std::invalid_argument("AppController needs a key monitor");
    shortcut_ = f.makeShortcutMonitor();
    routes_ = services_.routes;
    if (f.makeInsertion)
        insertion_ = f.makeInsertion();
    if (f.makeAudio)
        audio_ = f.makeAudio();
    if (f.makeEngines)
        engines_ = f.makeEngines();
    if (f.makePreviewEngines)
        previewEngines_ = f.makePreviewEngines();
    if (f.makeIndicator)
        hud_ = f.makeIndicator();
    if (hud_)
        hud_->bind(*this);
    if (f.makeRecordingPreview)
        recordingPreview_ = f.makeRecordingPreview();
    // Starting values for derivedMayHaveChanged, which signals only a difference from these two.
    lastBusy_ = isBusy();
    lastHudText_ = hudText();
    if (!diagnostic_)
        constructNormal();
}

// alive_ is cleared before any member goes, so a callback that arrives during teardown finds no
// controller and returns.
AppController::~AppController() {
    *alive_ = nullptr;
    // A check still running uses the key monitor's preparation work: let it end first.
    permissionChecks_.reset();
}

// Makes the handle that callbacks capture as `weak`. Capturing `this` instead would leave a late
// callback with a dangling pointer. The cast to void avoids a warning where the handle is not
// used.
#define HW_WEAK_SELF                                                                                                  \
    std::weak_ptr<AppController*> weak = alive_;                                                                      \
    (void)weak
// Expands to several statements, one of them a return, so it belongs at the top of a void callback
// and not under an unbraced if.
#define HW_LOCK_SELF_OR_RETURN HW_LOCK_AS_OR_RETURN(self)
// Nested callbacks take a name of their own, so no name shadows another.
#define HW_LOCK_AS_OR_RETURN(name)                                                                                    \
    AppController* name##Pointer = lockAlive(weak);                                                                   \
    if (!name##Pointer)                                                                                               \
        return;                                                                                                       \
    AppController& name = *name##Pointer

void AppController::constructNormal() {
    HW_WEAK_SELF;
    // 1. Settings, with the reaction run once against the default record.
    if (services_.loadSettings) {
        // Assigned directly, without setSettings, so the reaction below is the only one. Loaded
        // values that differ from the defaults are saved straight back by it, and a different
        // shortcut already queues a permission check before step 7.
        AppSettings old = settings_;
        settings_ = services_.loadSettings();
        Q_EMIT settingsChanged();
        settingsReaction(old);
    }
    // 2. Store.
    try {
        // If opening throws, store_ stays null and the app goes on with a storage error; reload
        // and the row count below allow for that.
        store_ = services_.openStore ? services_.openStore() : std::make_unique<LocalStore>();
        reload();
        learningState_ = store_->learningState();
        setLearningCandidates(learningState_.candidates);
    } catch (const std::exception& error) {
        setStorageError(std::string(error.what()));
    }
    // 3. Rows left out of the lists.
    if (store_ && store_->undecodableRows() > 0)
        setStatusMessage("読み込めない履歴・辞書が" + std::to_string(store_->undecodableRows()) +
                         "件あったため表示から除外しました");
    // 4-5. Key monitor.
    shortcut_->key = settings_.shortcut;
    shortcut_->customBinding = settings_.customShortcut;
    shortcut_->onDiagnostic = [weak](const std::string& text) {
        HW_LOCK_SELF_OR_RETURN;
        self.setShortcutDiagnostic(text);
        self.syncShortcutEvidence();
    };
    shortcut_->onCapabilityChange = [weak] {
        HW_LOCK_SELF_OR_RETURN;
        self.syncShortcutEvidence();
    };
    configureRecordingKeyHandlers();
    shortcut_->onCancel = [weak] {
        HW_LOCK_SELF_OR_RETURN;
        if (self.isBusy())
            self.cancel();
    };
    // 6. Runner.
    permissionChecks_->onChange = [weak] {
        HW_LOCK_SELF_OR_RETURN;
        self.syncPermissionCheckFeedback();
        // A request made while the runner was working waits in pendingPermissionCheck_ and starts
        // here once the runner is free. It is moved out and the slot emptied first, because
        // enqueuePermissionCheck may fill the slot again.
        if (!self.permissionChecks_->working() && self.pendingPermissionCheck_) {
            auto pending = std::move(*self.pendingPermissionCheck_);
            self.pendingPermissionCheck_.reset();
            self.enqueuePermissionCheck(pending.kind, pending.attemptTap, std::move(pending.after));
        }
    };
    permissionChecks_->onResult = [weak](const PermissionSnapshot& snapshot) {
        HW_LOCK_SELF_OR_RETURN;
        self.applyPermissions(snapshot);
    };
    // 7-9. First check, update check, model status.
    enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
    checkForUpdateAtStart();
    if (!settings_.modelPath().empty())
        setModelStatus("取得済みのローカルモデルを選択済み");
    // 10 and 12 are the application's (applicationDidBecomeActive, windowWillClose, applicationDidResignActive).
    // 11. Configuration changes of the microphone check's engine.
    observeAudioEngine(microphoneCheckAudio_.get(), &AppController::microphoneCheckConfigurationChanged);
    // 13. The correction judge's availability, asked on its own executor.
    if (services_.correctionAvailability)
        services_.correctionAvailability().then([weak](const Platform::Outcome<std::string>& status) {
            HW_LOCK_SELF_OR_RETURN;
            if (status.hasValue())
                self.setCorrectionAIStatus(status.value());
        });
    // 14. Login item.
    if (services_.shell)
        setLoginEnabled(services_.shell->loginItemEnabled());
    // 16. Configuration changes of the recording engine.
    observeAudioEngine(audio_.get(), &AppController::recordingConfigurationChanged);
}

// Without a store both lists are emptied, so no rows from an earlier load stay on show.
void AppController::reload() {
    if (!store_) {
        setRecords({});
        setDictionary({});
        return;
    }
    setRecords(store_->records());
    setDictionary(store_->dictionaryEntries());
}

void AppController::shutdown() {
    afterPermissionCheck_ = nullptr;
    pendingPermissionCheck_.reset();
    permissionChecks_->cancel(true);
    if (services_.shell) {
        services_.shell->cancelModelDownload();
        services_.shell->runProbeCleanup();
    }
    shortcutTestTask_.cancel();
    if (learningJob_)
        learningJob_->request_stop();
    cancel();
    shortcut_->stop();
    keepClipboardAfterExit();
    // Set last, because keepClipboardAfterExit does its work only while this is false.
    shutDown_ = true;
}

void AppController::keepClipboardAfterExit() {
    // What we put on the clipboard ends with this process: the user's own
    // contents go back first, then the desktop's clipboard manager is asked to
    // keep whatever the clipboard then holds of ours. Once: the stop runs
    // again when the event loop ends.
    if (shutDown_)
        return;
    if (insertion_)
        insertion_->clipboardTransaction().restoreBeforeExit();
    if (!services_.handOffClipboard)
        return;
    const auto handOff = services_.handOffClipboard();
    auto log = [this](const std::string& line) {
        if (services_.log)
            services_.log(line);
        else
            std::cerr << "Hushwright: " << line << "\n" << std::flush;
    };
    if (handOff == Platform::ClipboardHandOff::noManager && !saidNoClipboardManager_) {
        saidNoClipboardManager_ = true;
        log("クリップボードマネージャーが動いていないため、終了後はクリップボードの内容が残りません");
    } else if (handOff == Platform::ClipboardHandOff::refused) {
        log("クリップボードマネージャーがクリップボードの内容を引き継ぎませんでした");
    }
}

// Permissions can be changed in other windows while the app is inactive, so each activation reads
// them again.
void AppController::applicationDidBecomeActive() {
    enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
}

// Posted instead of called directly, so the cancel runs as a step of its own on the main queue and
// is dropped if the controller has gone by then.
void AppController::systemWillSleep() {
    HW_WEAK_SELF;
    queue_.post([weak] {
        HW_LOCK_SELF_OR_RETURN;
        self.cancel();
    });
}

// Wall-clock time for stamps, replaceable through the services. Idle times use queue_.now()
// instead, which a change of the system clock does not disturb.
VoiceCore::Date AppController::now() const {
    return services_.now ? services_.now() : VoiceCore::Date::fromTimePoint(std::chrono::system_clock::now());
}

// --- State, settings, page ------------------------------------------------------

void AppController::setState(State state) {
    if (state == state_)
        return;
    const State old = state_;
    state_ = state;
    Q_EMIT stateChanged();
    stateReaction(old);
    derivedMayHaveChanged();
}

void AppController::stateReaction(State) {
    if (!settings_.effectiveSoundFeedback() || diagnostic_ || !services_.sounds)
        return;
    const char* name = nullptr;
    // Only three states have a sound, and completed has one only if input was requested. The other
    // states leave name null and stay silent.
    if (state_ == State::recording)
        name = "Tink";
    else if (state_ == State::failed)
        name = "Funk";
    else if (state_ == State::completed && lastInputRequested_)
        name = "Pop";
    if (name)
        services_.sounds->play(name, 0.3);
}

void AppController::setSettings(AppSettings settings) {
    const AppSettings old = std::exchange(settings_, std::move(settings));
    if (!(old == settings_))
        Q_EMIT settingsChanged();
    // Runs even when nothing changed; it then skips the save but still hands the key and binding
    // to the monitor.
    settingsReaction(old);
    derivedMayHaveChanged();
}

// Diagnostic mode writes nothing and reports success. Otherwise a missing defaults service counts
// as a refused save, and the sequence number rises with each attempt, so two attempts with the
// same result can be told apart.
bool AppController::saveCurrentSettings() {
    if (diagnostic_)
        return true;
    const bool accepted = services_.defaults && settings_.save([&](std::string_view bytes) {
        return AppSettings::persist(*services_.defaults, bytes);
    });
    setSettingsSaveAccepted(accepted);
    setSettingsSaveSequence(settingsSaveSequence_ + 1);
    return accepted;
}

void AppController::cancelInputProbeTask() {
    // The function is taken out before it is called, so a second cancel, even one made from inside
    // it, finds nothing to do.
    if (auto cancel = std::exchange(inputProbeCancel_, nullptr))
        cancel();
}

// Runs one input probe in the background. inputProbeBusy_ makes isBusy true until the outcome
// arrives, which keeps a second probe and the model unloading from starting meanwhile. Events come
// in through diagnose while it runs, the final text through the continuation.
void AppController::runDedicatedInputProbe() {
    using ControllerSupport::alive;
    using ControllerSupport::Weak;
    if (diagnostic_ || isBusy() || shortcut_->isConfiguring() || inputProbeBusy_ || !services_.inputProbe)
        return;
    setInputProbeBusy(true);
    setInputProbeResult("専用欄を確認中");
    const std::int32_t pid = services_.dictation.processID ? services_.dictation.processID : ::getpid();
    const std::string& version = services_.installation.shortVersion;
    VoiceCore::InputDiagnosticSession session(pid, version.empty() || version == "—" ? "unknown" : version);
    // Copied before the session is moved away; diagnose passes it along so that each event names
    // the session it belongs to.
    const VoiceCore::UUID sessionID = session.id;
    setInputDiagnostic(std::move(session));

    // Shared between the cancel function and the continuation, so the stop source lives on until
    // the probe has ended even if the cancel function is dropped first.
    auto stop = std::make_shared<std::stop_source>();
    setInputProbeTask([stop] { stop->request_stop(); });
    // Captured on its own, so the probe can read the epoch without going through the controller.
    auto recorder = shortcut_->sharedActivityRecorder();
    Weak weak = alive_;
    auto diagnose = [weak, sessionID](const VoiceCore::InputDiagnostic& event) {
        if (AppController* self = alive(weak))
            self->captureDiagnostic(sessionID, event);
    };
    services_.inputProbe([recorder] { return recorder->epoch(); }, diagnose, stop->get_token())
        .then([weak, stop](const Platform::Outcome<std::string>& outcome) {
            AppController* self = alive(weak);
            if (!self)
                return;
            // An outcome without a value clears the progress text.
            self->setInputProbeResult(outcome.hasValue() ? outcome.value() : std::string());
            self->setHasClipboardBackup(self->insertion_->canUserRestore());
            self->setInputProbeBusy(false);
            self->inputProbeCancel_ = nullptr;
        });
}

void AppController::settingsReaction(const AppSettings& old) {
    if (diagnostic_)
        return;
    // Compared first, so that applying unchanged settings does not write them again.
    if (!(settings_ == old))
        saveCurrentSettings();
    shortcut_->key = settings_.shortcut;
    shortcut_->customBinding = settings_.customShortcut;
    // A changed key needs the monitor restarted: the check in progress is cancelled, the monitor
    // stopped and the start policy reset, so that the fresh automatic check decides anew whether
    // to start it.
    if (settings_.shortcut != old.shortcut || settings_.customShortcut != old.customShortcut) {
        cancelPermissionChecks(true);
        shortcut_->stop();
        shortcutStartPolicy_.reset();
        enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
    }
    if (settings_.memoryPolicy != old.memoryPolicy)
        scheduleUnload();
    if (settings_.correctionLearningEnabled != old.correctionLearningEnabled) {
        // Renewed on switching off as well as on, so work begun under an earlier value can be told
        // apart. Clearing the attempted candidates on switching on lets those tried before be
        // tried again.
        learningEpoch_ = VoiceCore::UUID::random();
        if (settings_.correctionLearningEnabled) {
            attemptedLearningCandidates_.clear();
            processLearningCandidates();
        }
        if (settings_.correctionLearningEnabled && onStartLearningJudgement) {
            HW_WEAK_SELF;
            queue_.post([weak] {
                // The hook is tested again inside the posted step, since it may have been cleared
                // between posting and running.
                HW_LOCK_SELF_OR_RETURN;
                if (self.onStartLearningJudgement)
                    self.onStartLearningJudgement();
            });
        }
    }
}

void AppController::setPage(Page page) {
    if (page == page_)
        return;
    page_ = page;
    Q_EMIT pageChanged();
    // Checks belong to the page being left: the running one, the waiting one and their follow-ups
    // end here, and so does a microphone check.
    cancelPermissionChecks(true);
    endMicrophoneCheck("マイク確認を終了しました。音声は保存していません。");
}

// Setup needs a window to appear in. The settings page is kept if it is current; any other page
// opens the history window.
void AppController::presentSetup() {
    if (services_.shell)
        services_.shell->openWindow(std::string(rawValue(page_ == Page::settings ? Page::settings : Page::history)));
    setSetupPresented(true);
}

// --- Derived values ----------------------------------------------------------------

void AppController::derivedMayHaveChanged() {
    const bool busy = isBusy();
    if (busy != lastBusy_) {
        lastBusy_ = busy;
        Q_EMIT busyChanged();
    }
    std::string text = hudText();
    if (text != lastHudText_) {
        lastHudText_ = std::move(text);
        Q_EMIT hudTextChanged();
    }
}

// True while a session, a probe, a microphone check or an unload is under way. A running warm-up
// does not count: recording may begin while the model loads, and hudText has a wording for that
// case.
bool AppController::isBusy() const {
    if (inputProbeBusy_ || microphoneCheckActive_ || maintenanceBusy_)
        return true;
    return state_ == State::recording || state_ == State::loading || state_ == State::transcribing ||
           state_ == State::cancelling;
}

std::string AppController::hudText() const {
    // Uses frozenEngine_ and not settings_.engine, so choosing another engine in the settings does
    // not by itself change the text of a session in progress.
    const bool cloud = frozenEngine_ == EngineID::soniox || frozenEngine_ == EngineID::openAICompatible;
    switch (state_) {
    case State::idle:
        // The ready flash is set while the warm-up still runs; it must show.
        return readyFlash_ ? "準備完了" : warmingUp_ ? "モデルを読み込み中…" : "待機中";
    case State::recording:
        if (!liveText_.empty())
            return liveText_;
        return warmingUp_ ? "聞いています（モデル準備中）" : "聞いています";
    case State::loading:
        return cloud ? std::string(VoiceCore::displayName(frozenEngine_)) + " に接続中" : "モデルを準備中";
    case State::transcribing:
        return cloud ? std::string(VoiceCore::displayName(frozenEngine_)) + " で文字にしています" : "文字にしています";
    case State::completed:
        // A confirmed insertion comes first, then the case where no input was requested. What
        // remains is input that was requested but not confirmed; there the text itself is shown.
        if (lastInsertionResult_ == VoiceCore::InsertionResult::inserted)
            return "入力を確認しました";
        if (!lastInputRequested_)
            return "自動入力していません";
        return lastText_.empty() ? "文字起こし結果" : lastText_;
    case State::failed:
        return statusMessage_.empty() ? "確認してください" : statusMessage_;
    case State::cancelling:
        return "停止しています…";
    }
    return {};
}

std::string AppController::recentText() const {
    auto latest = VoiceCore::RecentTranscript::latest(records_);
    return latest ? latest->finalText : std::string();
}

std::string AppController::inputCompletionSymbol() const {
    return lastInsertionResult_ == VoiceCore::InsertionResult::inserted ? "checkmark.circle" : "doc.text";
}

std::string AppController::shortcutLabel() const {
    return ShortcutMonitor::keyLabel(settings_.shortcut, settings_.customShortcut);
}

// Returns the reason why the chosen engine cannot start, or nullopt. A cloud engine needs a stored
// key, a local one a model path that exists. Only their presence is tested, so a rejected key or a
// damaged model shows up later.
std::optional<std::string> AppController::recognizerProblem() const {
    if (settings_.engine == EngineID::soniox || settings_.engine == EngineID::openAICompatible) {
        const auto provider = *VoiceCore::cloudProvider(settings_.engine);
        if (!services_.cloudKey || !services_.cloudKey(provider))
            return std::string(VoiceCore::displayName(settings_.engine)) + " のAPIキーが設定されていません";
        return std::nullopt;
    }
    const std::string path = settings_.modelPath();
    if (path.empty())
        return "音声認識モデルが選ばれていません";
    std::error_code error;
    // The overload with an error code does not throw; a path that cannot be examined is reported
    // like a missing file.
    if (!std::filesystem::exists(path, error))
        return "音声認識モデルのファイルが見つかりません。設定の「モデル」で取得し直してください";
    return std::nullopt;
}

// --- Permission checks ---------------------------------------------------------------

void AppController::enqueuePermissionCheck(PermissionCheckKind kind, bool attemptTap, std::function<void()> after) {
    if (diagnostic_)
        return;
    if (permissionChecks_->working()) {
        if (!pendingPermissionCheck_) {
            pendingPermissionCheck_ = PendingCheck{kind, attemptTap, std::move(after)};
            return;
        }
        auto& pending = *pendingPermissionCheck_;
        pending.kind = kind;
        pending.attemptTap = pending.attemptTap || attemptTap;
        if (!pending.after)
            pending.after = std::move(after);
        else if (after)
            pending.after = [first = std::move(pending.after), second = std::move(after)] {
                first();
                second();
            };
        return;
    }
    permissionCheckKind_ = kind;
    afterPermissionCheck_ = std::move(after);
    // What the check needs is read here and captured by value, so the work itself touches no
    // member of the controller. probes is a plain pointer and has to outlive the check.
    auto prepare = shortcut_->makeStartWork();
    const bool tapEnabled = shortcut_->tapEnabled();
    auto policy = shortcutStartPolicy_;
    Platform::PermissionProbes* probes = services_.probes;
    // Used up by this one check, so later checks do not ask for accessibility to be switched on
    // again.
    const bool switchOn = std::exchange(accessibilitySwitchRequested_, false);
    permissionChecks_->start([prepare = std::move(prepare), tapEnabled, policy, probes, attemptTap,
                              switchOn](CheckCancellation& flag) mutable {
        PermissionSnapshot snapshot;
        if (probes) {
            // Comes before the readings, so the snapshot can already show its effect.
            if (switchOn && !flag.isCancelled())
                probes->enableAccessibility();
            snapshot.microphone = probes->microphoneAuthorized();
            snapshot.accessibility = probes->accessibilityTrusted();
            snapshot.listen = probes->listenPreflight();
        }
        const bool attempt = policy.shouldAttempt(tapEnabled, snapshot.listen, snapshot.accessibility, attemptTap);
        // Cancellation is tested again, because the probes may have taken a while and a cancelled
        // check should not go on to prepare the monitor.
        if (attempt && !flag.isCancelled() && prepare)
            snapshot.prepared = prepare(flag);
        // shouldAttempt works on a copy of the policy that travels back with the snapshot.
        // applyPermissions stores it, so a check whose result is dropped leaves the controller's
        // policy as it was.
        snapshot.policy = policy;
        return snapshot;
    });
}

void AppController::cancelPermissionChecks(bool clear) {
    afterPermissionCheck_ = nullptr;
    // Left in place, a waiting request would be started by onChange as soon as the runner is free
    // again.
    pendingPermissionCheck_.reset();
    permissionChecks_->cancel(clear);
}

// Takes over the result of a finished check. Permissions are stored first, then the monitor is put
// into service, then a recording that lost its basis is ended and the status text chosen.
// Follow-ups run after that, so they see settled values.
void AppController::applyPermissions(const PermissionSnapshot& snapshot) {
    // Read before setPermissionCheckedAt below fills the field; it marks the single pass that runs
    // the launch steps.
    const bool first = !permissionCheckedAt_;
    setMicrophoneAllowed(snapshot.microphone);
    setAccessibilityAllowed(snapshot.accessibility);
    setInputMonitoringAllowed(snapshot.listen);
    shortcutStartPolicy_ = snapshot.policy;
    if (snapshot.prepared)
        shortcut_->applyPrepared(snapshot.prepared);
    // Asked of the monitor after applyPrepared and not taken from the snapshot, because applying
    // may have changed the answer.
    setShortcutAvailable(shortcut_->tapEnabled());
    if (!microphoneAllowed_ && state_ == State::recording)
        cancel();
    setPermissionCheckedAt(now());
    syncShortcutEvidence();
    // The microphone test above may already have ended the recording; then this branch is skipped.
    // The message follows the cancel, so a text set by cancelling would not replace it.
    if (!shortcutAvailable_ && state_ == State::recording) {
        cancel();
        setStatusMessage("キー監視が停止したため録音を中止しました");
    }
    // The first obstacle in this order is the one shown: no microphone, no key monitor, no
    // permission for automatic input. The last still allows recording. Other states keep the
    // message they have.
    if (!isBusy() && state_ == State::idle) {
        if (!microphoneAllowed_)
            setStatusMessage("録音に使えるマイクが見つかりません");
        else if (!shortcutAvailable_)
            setStatusMessage("キー監視を開始できません");
        else if (!accessibilityAllowed_)
            setStatusMessage("録音は準備済み。自動入力の許可を確認できません");
        else
            setStatusMessage(shortcutLabel() + (settings_.recordingMode == VoiceCore::RecordingMode::hold
                                                    ? "を押している間、話してください"
                                                    : "で録音を開始・停止できます"));
    }
    // Moved out before the call, because the follow-up may queue another check, which sets this
    // member anew.
    if (auto after = std::exchange(afterPermissionCheck_, nullptr))
        after();
    if (first) {
        if (auto hook = std::exchange(onInitialPermissionsChecked, nullptr))
            hook();
        warmUpAtLaunch();
    }
}

void AppController::syncPermissionCheckFeedback() {
    const auto phase = permissionChecks_->phase();
    const bool working = permissionChecks_->working();
    // An automatic check that ran out of time is put in the waiting slot with a fresh start
    // policy. onChange looks at the slot right after this method and starts it once the runner
    // stops working. A request already waiting is left alone, so it is not replaced by the repeat.
    if (phase == BoundedCheckPhase::timedOut && permissionCheckKind_ == PermissionCheckKind::automatic &&
        !pendingPermissionCheck_) {
        shortcutStartPolicy_.reset();
        pendingPermissionCheck_ = PendingCheck{PermissionCheckKind::automatic, false, nullptr};
    }
    setPermissionCheckReserved(working);
    // Automatic checks stay out of sight: they reserve the runner but are not shown as running,
    // and the feedback below is left as it is.
    setPermissionCheckRunning(permissionCheckKind_ != PermissionCheckKind::automatic &&
                              phase == BoundedCheckPhase::checking);
    if (permissionCheckKind_ == PermissionCheckKind::automatic)
        return;
    using Outcome = PermissionCheckFeedback::Outcome;
    using Target = PermissionCheckFeedback::Target;
    PermissionCheckFeedback feedback = permissionCheckFeedback_;
    const Target kind =
        permissionCheckKind_ == PermissionCheckKind::accessibility ? Target::accessibility : Target::input;
    // For the input target the working key monitor decides, not the permission the desktop
    // reports.
    const bool allowed = kind == Target::accessibility ? accessibilityAllowed_ : shortcutAvailable_;
    switch (phase) {
    case BoundedCheckPhase::checking:
        // The sequence number rises whenever a check is reported as started, so a repeated check
        // for the same target still differs from the one before. The old time is cleared with it.
        feedback = {kind, Outcome::checking, std::nullopt, feedback.sequence + 1};
        break;
    case BoundedCheckPhase::complete:
        feedback.target = kind;
        feedback.outcome = allowed ? Outcome::allowed
                                   : (kind == Target::accessibility ? Outcome::denied : Outcome::unavailable);
        feedback.checkedAt = now();
        break;
    case BoundedCheckPhase::failed:
        feedback.outcome = Outcome::failed;
        feedback.checkedAt = now();
        break;
    case BoundedCheckPhase::timedOut:
        // A timeout can take two steps. If the deadline passes while the work still runs, checking
        // becomes waiting; when the work ends, a later call turns waiting into timedOut. The time
        // recorded in the first step is kept.
        if (feedback.outcome == Outcome::checking) {
            feedback.outcome = working ? Outcome::waiting : Outcome::timedOut;
            feedback.checkedAt = now();
        } else if (feedback.outcome == Outcome::waiting && !working) {
            feedback.outcome = Outcome::timedOut;
        }
        break;
    case BoundedCheckPhase::idle:
    case BoundedCheckPhase::cancelled:
        // Only a check still shown as running becomes cancelled; a result already reached stays
        // visible.
        if (feedback.outcome == Outcome::checking) {
            feedback.outcome = Outcome::cancelled;
            feedback.checkedAt = now();
        }
        break;
    }
    setPermissionCheckFeedback(feedback);
}

void AppController::syncShortcutEvidence() {
    const bool tap = shortcut_->tapEnabled();
    setShortcutAvailable(tap);
    setPermissionEvidence({inputMonitoringAllowed_, accessibilityAllowed_, tap, shortcut_->recordingKeyObserved()});
}

std::string AppController::permissionCheckMessage() const {
    using Outcome = PermissionCheckFeedback::Outcome;
    switch (permissionCheckFeedback_.outcome) {
    case Outcome::idle: return "確認すると、現在の結果を表示します";
    case Outcome::checking: return "確認中…";
    case Outcome::allowed: return "確認できました";
    case Outcome::denied: return "デスクトップからは未許可と返っています";
    case Outcome::unavailable: return "キー監視を開始できません";
    case Outcome::failed: return "確認できませんでした";
    case Outcome::waiting: return "確認に時間がかかっています";
    case Outcome::timedOut: return "時間内に確認できませんでした";
    case Outcome::cancelled: return "確認を取り消しました";
    }
    return {};
}

// Until a first check has finished, a false flag means only that nothing is known yet, so the text
// then comes from the evidence. currentInputMonitoringStatus follows the same rule.
std::string AppController::currentAccessibilityStatus() const {
    if (permissionCheckedAt_ && !accessibilityAllowed_)
        return "デスクトップ判定：未許可";
    return permissionEvidence_.accessibilityStatus();
}

std::string AppController::currentInputMonitoringStatus() const {
    if (permissionCheckedAt_ && !shortcutAvailable_)
        return "キー監視を開始できません";
    // On Wayland a running tap sees only XWayland windows: say where the key is seen.
    if (routes_.session.kind != Platform::Linux::SessionKind::x11)
        return keyRouteText(routes_);
    return permissionEvidence_.inputStatus();
}

// A running tap is not enough by itself: on a session where it sees only some windows, the routes
// have to cover the rest.
bool AppController::keyMonitoringGranted() const {
    return permissionEvidence_.keyboardTapEnabled && keyReachesEveryWindow(routes_);
}

void AppController::setPortalShortcutBound(bool bound, const std::string& keys) {
    // Key text for an unbound shortcut is dropped before the comparison, so repeated reports of
    // "not bound" raise no signal whatever text comes with them.
    const std::string shown = bound ? keys : std::string();
    if (routes_.portalBound == bound && routes_.portalKeys == shown)
        return;
    routes_.portalBound = bound;
    routes_.portalKeys = shown;
    Q_EMIT permissionEvidenceChanged();
}

void AppController::setDesktopToggleShortcut(bool installed) {
    if (routes_.desktopToggle == installed)
        return;
    routes_.desktopToggle = installed;
    Q_EMIT permissionEvidenceChanged();
}

// --- Warm-up and memory policy ------------------------------------------------------

void AppController::warmUpAtLaunch() {
    if (diagnostic_ || settings_.memoryPolicy == VoiceCore::MemoryPolicy::everySession ||
        settings_.engine == EngineID::soniox || settings_.engine == EngineID::openAICompatible ||
        recognizerProblem() || !engines_)
        return;
    // The first permission check has finished by now, so the flag is a real answer and the
    // microphone is prepared only if it may be used.
    if (microphoneAllowed_ && audio_)
        audio_->prewarm();
    const EngineID engine = settings_.engine;
    const std::string path = settings_.modelPath();
    setWarmingUp(true);
    if (hud_)
        hud_->show();
    HW_WEAK_SELF;
    engines_->load(engine, path).then([weak](const Platform::Outcome<void>& loaded) {
        HW_LOCK_SELF_OR_RETURN;
        if (!loaded.hasValue()) {
            // If a session has begun during the load, the indicator belongs to it and stays.
            if (self.state_ == State::idle)
                self.hideIndicator();
            // Cleared after hiding: in the idle state hudText would otherwise switch to the
            // waiting text while the indicator is still on screen.
            self.setWarmingUp(false);
            return;
        }
        self.engines_->warmUp().then([weak](const Platform::Outcome<void>&) {
            HW_LOCK_AS_OR_RETURN(warm);
            // The outcome of the warm-up itself is ignored, because the load before it succeeded
            // and the model is in memory.
            warm.setModelStatus("読み込み済み · このコンピューターで処理");
            warm.scheduleUnload();
            // A session that started meanwhile shows its own text, so the ready flash is left out.
            if (warm.state_ != State::idle) {
                warm.setWarmingUp(false);
                return;
            }
            // warmingUp_ stays set during the flash and is cleared after the indicator is hidden,
            // in the same order as for a failed load.
            warm.setReadyFlash(true);
            warm.readyFlashJob_ = warm.queue_.postAfter(readyFlashDuration, [weak] {
                HW_LOCK_AS_OR_RETURN(flash);
                flash.setReadyFlash(false);
                if (flash.state_ == State::idle)
                    flash.hideIndicator();
                flash.setWarmingUp(false);
            });
        });
    });
}

namespace {

// Unloads the final router, then the preview router, then calls `done`. The
// routers go with their controller: once `owner` is gone, nothing is touched.
void unloadRouters(std::weak_ptr<AppController*> owner, EngineRouter* final, EngineRouter* preview,
                   std::function<void()> done) {
    // Outcomes are ignored and a null router is passed over, so `done` also runs after a failed
    // unload. Without that, maintenanceBusy_ would stay set and the controller would look busy for
    // good.
    auto afterFinal = [owner, preview, done = std::move(done)] {
        if (owner.expired())
            return;
        if (!preview)
            return done();
        preview->unload().then([done](const Platform::Outcome<void>&) { done(); });
    };
    if (!final)
        return afterFinal();
    final->unload().then([afterFinal](const Platform::Outcome<void>&) { afterFinal(); });
}

} // namespace

void AppController::scheduleUnload() {
    // Both timers are cancelled before the busy test, so one set before a session cannot fire
    // during it even when no new one is set here.
    unloadJob_.cancel();
    retryPurge_.cancel();
    if (isBusy())
        return;
    HW_WEAK_SELF;
    // Audio kept for a retry has a deadline of its own, which applies even if the memory policy
    // gives no time for unloading.
    retryPurge_ = queue_.postAfter(retryPurgeDelay, [weak] {
        HW_LOCK_SELF_OR_RETURN;
        if (!self.isBusy())
            self.samplesForRetry_.clear();
    });
    const auto delay = VoiceCore::cleanupDelay(settings_.memoryPolicy, asDate(lastUse_), asDate(queue_.now()), isBusy());
    if (!delay)
        return;
    unloadJob_ = queue_.postAfter(seconds(*delay), [weak] {
        HW_LOCK_SELF_OR_RETURN;
        // Tested again, because a session may have begun between setting the timer and its firing.
        if (self.isBusy())
            return;
        // Makes isBusy true until both routers have answered, so nothing that asks isBusy first
        // starts in the middle of an unload.
        self.setMaintenanceBusy(true);
        unloadRouters(weak, self.engines_.get(), self.previewEngines_.get(), [weak] {
            HW_LOCK_AS_OR_RETURN(unloaded);
            unloaded.setModelStatus("待機中 · モデル未読み込み");
            unloaded.setMaintenanceBusy(false);
        });
    });
}

// The immediate form of scheduleUnload's timed work. It cancels both timers, since it does their
// work now, and drops the retry audio without waiting for its deadline.
void AppController::unloadNow() {
    if (isBusy())
        return;
    unloadJob_.cancel();
    retryPurge_.cancel();
    samplesForRetry_.clear();
    setMaintenanceBusy(true);
    HW_WEAK_SELF;
    unloadRouters(weak, engines_.get(), previewEngines_.get(), [weak] {
        HW_LOCK_SELF_OR_RETURN;
        self.setModelStatus("モデルをメモリから解放しました");
        self.setMaintenanceBusy(false);
    });
}

// --- Indicator timing ------------------------------------------------------------------

void AppController::hideIndicator() {
    if (hud_)
        hud_->hide();
}

void AppController::scheduleCompletedHUDHide() {
    // 1.6 seconds if input was requested; 6 if it was not, when the indicator has to tell the user
    // that nothing was typed.
    const double delay = lastInputRequested_ ? 1.6 : 6.0;
    // A timer left from an earlier result would hide this one too soon.
    hudDismiss_.cancel();
    HW_WEAK_SELF;
    hudDismiss_ = queue_.postAfter(seconds(delay), [weak] {
        HW_LOCK_SELF_OR_RETURN;
        // A new session may have begun before the timer fires; its indicator must stay.
        if (self.state_ == State::completed)
            self.hideIndicator();
    });
}

// Shares hudDismiss_ with the completed case, so only the timer of the latest outcome is pending.
void AppController::dismissFailedHUDLater() {
    hudDismiss_.cancel();
    HW_WEAK_SELF;
    hudDismiss_ = queue_.postAfter(std::chrono::seconds(8), [weak] {
        HW_LOCK_SELF_OR_RETURN;
        if (self.state_ == State::failed)
            self.hideIndicator();
    });
}

// A short trace for a failed insertion: the codes of the last three events, then in brackets the
// kinds of observations that were invalidated. Events a, b, c, d, e with one such kind k in the
// newest report give "c > d > e [k]".
std::optional<std::string> AppController::insertionBlockSummary() const {
    if (!inputDiagnostic_ || inputDiagnostic_->events().empty())
        return std::nullopt;
    const auto& events = inputDiagnostic_->events();
    std::string summary;
    // The size is compared before subtracting because it is unsigned: with two events, 2 - 3 would
    // wrap to a huge index and the loop would add nothing.
    for (std::size_t i = events.size() > 3 ? events.size() - 3 : 0; i < events.size(); ++i) {
        if (!summary.empty())
            summary += " > ";
        summary += VoiceCore::rawValue(events[i].code);
    }
    // Searches all events from the newest back, not just the three above, and stops at the first
    // one with a report. If that report has nothing invalidated, no brackets are added and older
    // reports are not consulted.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (!it->activityReport)
            continue;
        std::string kinds;
        for (const auto& observation : it->activityReport->observations) {
            if (!observation.invalidated)
                continue;
            if (!kinds.empty())
                kinds += ",";
            kinds += VoiceCore::rawValue(observation.kind);
        }
        if (!kinds.empty())
            summary += " [" + kinds + "]";
        break;
    }
    return summary;
}

void AppController::openSettingsForFailure() {
    hideIndicator();
    // Falls back to tab 0 when the failure recorded no tab.
    openSettingsAtTab(failureSettingsTab_.value_or(0));
}

void AppController::openSettingsAtTab(int tab) {
    // Stored before openWindow, so the tab is already known while the window opens;
    // setSettingsTabRequest then announces it again afterwards.
    pendingSettingsTab_ = tab;
    openWindow(Page::settings);
    setSettingsTabRequest(tab);
}

} // namespace Hushwright
