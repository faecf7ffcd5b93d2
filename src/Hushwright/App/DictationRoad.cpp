// The road of one dictation through the controller: the recording key's
// edges, the start and stop of a recording, cancel, the live text and preview
// while speaking, and the transcription job from the samples to the stored,
// delivered text.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "Hushwright/Input/MicrophoneIdentity.h"
#include "Hushwright/Input/RefusalStatus.h"
#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "Hushwright/Recognition/TextStyler.h"
#include "Platform/Sleep.h"
#include "VoiceCore/CloudRecognition.h"
#include "VoiceCore/StyleRewrite.h"
#include "VoiceCore/TextTrimming.h"
#include "VoiceCore/TranscriptProcessor.h"

namespace Hushwright {

using VoiceCore::EngineID;
using VoiceCore::InputDiagnostic;
using Stage = VoiceCore::InputDiagnostic::Stage;
using Code = VoiceCore::InputDiagnostic::Code;

using ControllerSupport::alive;
using ControllerSupport::outcomeOf;
using ControllerSupport::Weak;

namespace {

// Rethrowing is the way to reach the message inside an exception_ptr. The pointer must not be
// null; anything not derived from std::exception gets the general text.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "不明なエラーが発生しました";
    }
}

std::string providerName(EngineID engine) {
    return std::string(VoiceCore::displayName(engine));
}

// The user's clipboard back from an earlier paste whose receipt time is over
// without a receipt, as the next paste would do; also for a dictation that is
// refused, or never pasted.
void releaseUnconfirmedPaste(ClipboardPasteTransaction& paste, Platform::TimePoint now) {
    // Only a paste that still holds the user's clipboard, was really dispatched and has no running
    // wait qualifies. During a wait the transaction is still at work and must be left alone.
    if (!paste.snapshot || paste.waiting() || paste.completion != ClipboardPasteTransaction::Completion::awaitingReceipt ||
        !paste.dispatchedAt)
        return;
    // The age in seconds is measured on the queue's clock, the same clock the caller passes in as
    // `now`, and the policy compares it with the transaction's own timeout.
    const double since = std::chrono::duration<double>(now - *paste.dispatchedAt).count();
    if (VoiceCore::ClipboardRestorePolicy::mayReleaseStalePending(since, paste.receiptTimeout))
        paste.userRestore();
}

// One preview inference on the preview router (a plain function, so that its
// arguments live in the coroutine frame rather than in a closure).
Platform::Future<std::optional<std::string>> previewInference(Weak weak, EngineRouter* router, std::string path,
                                                              VoiceCore::RecognitionLanguagePreferences languages,
                                                              std::vector<float> samples, std::stop_token stop) {
    // The router is a bare pointer into the controller, so it may be used only while the
    // controller lives. The check is repeated after the load, because the controller can go away
    // during any wait.
    if (!alive(weak))
        co_return std::nullopt;
    // Every future is named before it is awaited: GCC destroys temporaries of a
    // co_await expression twice when they own heap storage.
    auto loading = router->load(EngineID::qwen06, path, stop);
    co_await loading;
    if (!alive(weak))
        co_return std::nullopt;
    auto previewing = router->preview(std::move(samples), EngineID::qwen06, path, languages, stop);
    co_return co_await previewing;
}

} // namespace

// Everything one transcription job works on, copied when it starts.
struct AppController::Job {
    // Says that the user cancelled this job. It is separate from the token, which says whether the
    // job's session is still the current one.
    std::stop_source stop;
    VoiceCore::SessionToken token;
    // The recording's serial number. It still tells whether a newer recording has begun after the
    // token has been consumed, which is why the delivery and finishJob compare it.
    std::uint64_t serial = 0;
    // A copy; the controller keeps its own samples until the record is stored, so that a failed
    // job can be retried.
    std::vector<float> samples;
    EngineID engine = EngineID::whisperTurbo;
    std::string path, baseURL;
    VoiceCore::RecognitionLanguagePreferences languages;
    std::vector<std::string> terms;
    std::vector<VoiceCore::DictionaryEntry> dictionary;
    bool removeFillers = true, autoPaste = false, retry = false;
    VoiceCore::Date startedAt;
    std::optional<DictationInputSession> session;
    std::vector<VoiceCore::StyleRule> rules;
    std::string styleModel;
    std::shared_ptr<SonioxLiveSession> live;
    // The text went out (pasted or typed); the outcome text shown for it.
    bool dispatched = false;
    // Stays empty until the delivery has returned; finishJob then falls back to a general "saved"
    // text.
    std::string outcomeMessage;
    // The delivery has ended; its own save of the record follows.
    bool delivered = false;
};

// --- Key edges ------------------------------------------------------------------

void AppController::configureRecordingKeyHandlers() {
    // The handlers hold this weak handle instead of `this` and do nothing once the controller is
    // gone.
    Weak weak = alive_;
    shortcut_->onDown = [weak] {
        AppController* self = alive(weak);
        if (!self)
            return;
        // The key test comes first, so a press during it is reported but can never start or stop a
        // recording.
        if (self->shortcutTestActive_) {
            self->setShortcutDiagnostic("押下を検出しました。キーを離してください（録音していません）");
            return;
        }
        // In toggle mode the press that ends a recording is handled here; the release handler acts
        // only in hold mode.
        if (self->state_ == State::recording && self->settings_.recordingMode == VoiceCore::RecordingMode::toggle)
            self->stopRecording();
        else if (!self->isBusy())
            self->startRecording();
    };
    shortcut_->onUp = [weak] {
        AppController* self = alive(weak);
        if (!self)
            return;
        if (self->shortcutTestActive_) {
            self->setShortcutDiagnostic("押下と解放を検出しました（録音していません）");
            return;
        }
        if (self->settings_.recordingMode == VoiceCore::RecordingMode::hold && self->state_ == State::recording)
            self->stopRecording();
    };
}

void AppController::recordingKeySignal(ShortcutMonitor::Route route, KeySignal signal) {
    // The first signal on the command route is kept as evidence that this route works, and the
    // change is announced once rather than on each press.
    if (route == ShortcutMonitor::Route::command && !routes_.commandSeen) {
        routes_.commandSeen = true;
        Q_EMIT permissionEvidenceChanged();
    }
    auto edge = [&](bool down) { shortcut_->routeEdge(route, down); };
    switch (signal) {
    case KeySignal::press:
        return edge(true);
    case KeySignal::release:
        return edge(false);
    case KeySignal::toggle:
        break;
    }
    // A desktop shortcut that runs once per key press: hold-to-record becomes
    // press to start, press again to stop.
    const bool toggleMode = settings_.recordingMode == VoiceCore::RecordingMode::toggle;
    // Read before the release below, since that release can itself end the recording.
    const bool wasRecording = state_ == State::recording;
    if (shortcut_->pressed())
        edge(false);  // ends a held recording, or clears a press left over
    // Holding and recording: the release has just stopped the recording, and going on would start
    // another. Toggling and recording: the release changed nothing, so the press below does the
    // stopping. When idle, both modes go on and start; hold mode then stays pressed until the next
    // signal.
    if (wasRecording && (state_ != State::recording || !toggleMode))
        return;
    edge(true);
    if (toggleMode)
        edge(false);
}

// --- Start ------------------------------------------------------------------------

std::string AppController::buildText() const {
    const std::string& build = services_.installation.build;
    return build.empty() || build == "—" ? "unknown" : build;
}

// Startup checks call this before the previous session is cleared. Samples of an earlier failure
// are therefore still there, and retry() can use them because the state is failed again.
void AppController::refuseRecording(const std::string& message, int settingsTab) {
    setState(State::failed);
    setStatusMessage(message);
    setFailureSettingsTab(settingsTab);
    if (hud_)
        hud_->show();
    dismissFailedHUDLater();
}

// The order matters: all checks first, then the old session's traces, then the input target, the
// frozen settings and the audio. The state becomes recording only after the audio has started, so
// a failure on the way never shows a recording that does not run.
void AppController::startRecording() {
    if (isBusy() || shortcutTestActive_ || shortcut_->isConfiguring())
        return;
    if (diagnostic_) {
        // In diagnostic mode the supplied readiness check replaces the permission, storage and
        // recogniser checks; without one, no recording starts.
        const auto& readiness = services_.dictation.diagnosticReadiness;
        if (!readiness)
            return;
        if (auto problem = readiness())
            return refuseRecording(*problem, 3);
    } else {
        enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
        // The first failing check decides the message and the settings tab that goes with it.
        // Storage is checked before anything is recorded, because a transcript is saved before it
        // is delivered.
        if (!shortcutAvailable_)
            return refuseRecording(recordingReadiness(), 3);
        if (!microphoneAllowed_)
            return refuseRecording(std::string(AudioCapture::CaptureError::description(
                                       AudioCapture::CaptureError::permissionDenied)),
                                   3);
        if (!store_ || storageError_)
            return refuseRecording("履歴の保存先を開けないため録音できません", 4);
        if (auto problem = recognizerProblem())
            return refuseRecording(*problem, 2);
    }

    // The previous session's traces.
    if (recordingPreview_)
        recordingPreview_->stop();
    setRecordingPartial("");
    hudDismiss_.cancel();
    setFailureSettingsTab(std::nullopt);
    setFeedbackEpoch(VoiceCore::UUID::random());
    setLevel(0);
    // The history always has seven values, and each new level replaces the oldest one.
    setLevelHistory(std::vector<float>(7, 0.0f));
    // A pending unload must not take the model away from the session that begins here.
    unloadJob_.cancel();
    retryPurge_.cancel();
    samplesForRetry_.clear();
    setLastText("");
    recognitionRetry_ = false;
    // Withdraws the token of an earlier job, so that its late result can no longer be published.
    gate_.cancel();
    sessionStartedAt_ = now();
    // Raised at the start of the recording rather than at its transcription, so a job still
    // waiting for a paste receipt notices at once that the display belongs to a newer session.
    ++recordingSerial_;

    const std::int32_t pid = services_.dictation.processID ? services_.dictation.processID : ::getpid();
    VoiceCore::InputDiagnosticSession diagnosticSession(pid, buildText());
    const VoiceCore::UUID sessionID = diagnosticSession.id;
    setInputDiagnostic(std::move(diagnosticSession));

    Weak weak = alive_;
    auto recorder = shortcut_->sharedActivityRecorder();
    // The session is copied into the job and can outlive the monitor, so its closures hold the
    // recorder weakly. Once the recorder is gone they answer with epoch 0 and an empty snapshot.
    std::weak_ptr<ShortcutActivityRecorder> weakRecorder = recorder;
    inputSession_.emplace(
        settings_.automaticPaste,
        [weakRecorder]() -> std::uint64_t {
            auto r = weakRecorder.lock();
            return r ? r->epoch() : 0;
        },
        std::function<InputTarget()>{},
        [weakRecorder]() -> VoiceCore::InputActivitySnapshot {
            auto r = weakRecorder.lock();
            return r ? r->snapshot() : VoiceCore::InputActivitySnapshot{};
        },
        [weakRecorder](VoiceCore::InputActivitySnapshot since) {
            auto r = weakRecorder.lock();
            return r ? r->report(since) : VoiceCore::InputActivityTrace().report(since);
        },
        [weak, sessionID](const InputDiagnostic& event) {
            if (AppController* self = alive(weak))
                self->captureDiagnostic(sessionID, event);
        },
        services_.dictation.input);

    if (services_.dictation.refuseTarget) {
        if (auto refusal = services_.dictation.refuseTarget(inputSession_->target)) {
            setState(State::failed);
            setStatusMessage(*refusal);
            return;
        }
    }

    // Frozen for the session: a settings change affects the next one only.
    frozenEngine_ = settings_.engine;
    // The model path and the other values below are read again by transcribe(), not taken from the
    // settings at that time.
    frozenPath_ = settings_.modelPath();
    frozenBaseURL_ = settings_.cloudBaseURL.value_or("");
    frozenDictionary_ = dictionary_;
    frozenRemoveFillers_ = settings_.effectiveFillerRemoval();
    frozenTerms_.clear();
    // The setting is optional, and an unset one compares unequal to true, so terms are handed over
    // only after an explicit yes. Disabled dictionary entries are left out.
    if (settings_.cloudTermsEnabled == true)
        for (const auto& entry : dictionary_)
            if (entry.enabled)
                frozenTerms_.push_back(entry.replacement);
    frozenAutoPaste_ = settings_.automaticPaste;
    frozenLanguages_ = settings_.effectiveLanguages();

    // Each recording has a fresh identifier that the callbacks below carry. stopRecording() and
    // cancel() replace it, which turns callbacks already in the queue into no-ops.
    captureID_ = VoiceCore::UUID::random();
    const VoiceCore::UUID capture = captureID_;

    if (audio_) {
        audio_->onLevel = [weak, capture, this](float value) {
            // The level is handed to the queue, where the controller's state is read and changed;
            // the identifier and state are checked there, when the call really runs.
            queue_.post([weak, capture, value] {
                AppController* self = alive(weak);
                if (!self || self->captureID_ != capture || self->state_ != State::recording)
                    return;
                self->setLevel(value);
                // Copies all but the oldest value and appends the new one: seven in, seven out.
                // The history must not be empty here, which the reset at the start ensures.
                std::vector<float> history(self->levelHistory_.begin() + 1, self->levelHistory_.end());
                history.push_back(value);
                self->setLevelHistory(std::move(history));
            });
        };
        audio_->onLimit = [weak, capture, this] {
            queue_.post([weak, capture] {
                AppController* self = alive(weak);
                if (self && self->captureID_ == capture)
                    self->stopRecording();
            });
        };
    }
    // Comes before the audio starts, so that the chunk handler is already in place for the first
    // samples.
    startLiveRecognition(capture);
    recordingDeadline_.cancel();
    // A timer independent of the audio's own limit callback. Whichever fires first stops the
    // recording and changes the identifier, so the other finds nothing to do.
    recordingDeadline_ = queue_.postAfter(recordingLimit, [weak, capture] {
        AppController* self = alive(weak);
        if (self && self->captureID_ == capture)
            self->stopRecording();
    });

    try {
        // Missing audio is thrown as a capture error so that it takes the same failure path as a
        // device that will not start.
        if (!audio_)
            throw AudioCapture::CaptureError(AudioCapture::CaptureError::unavailable);
        audio_->start(true);
    } catch (const std::exception& error) {
        // The live session was opened before the audio and would otherwise stay open without ever
        // receiving sound.
        endLiveSession(liveSession_);
        setState(State::failed);
        setStatusMessage(error.what());
        if (hud_)
            hud_->show();
        dismissFailedHUDLater();
        scheduleUnload();
        return;
    }
    recordingDeviceID_ = audio_->engine().activeInputID();
    setMicrophoneName(activeMicrophoneName(*audio_));

    setState(State::recording);
    setStatusMessage(settings_.recordingMode == VoiceCore::RecordingMode::hold
                         ? "聞いています。キーを離すと文字にします"
                         : "聞いています。もう一度キーを押すと文字にします");
    if (hud_)
        hud_->show();
    startRecordingPreview();

    // The local model loads while the user speaks.
    ++preloadGeneration_;
    // A cloud engine has no local model to load ahead of time.
    if (VoiceCore::isCloud(frozenEngine_) || !engines_)
        return;
    engines_->load(frozenEngine_, frozenPath_).then([](const Platform::Outcome<void>&) {
        // A failure is reported by the transcription, which loads again.
    });
}

std::string AppController::activeMicrophoneName(AudioCapture& capture) {
    std::optional<std::string> name;
    if (auto device = MicrophoneIdentity::activeInputID(capture.engine()))
        name = MicrophoneIdentity::name(capture.engine(), *device);
    return name ? *name : "使用中のマイク名を取得できません";
}

void AppController::captureDiagnostic(const VoiceCore::UUID& session, const InputDiagnostic& event) {
    // A late event of an earlier dictation never lands in a newer one's evidence.
    if (!inputDiagnostic_ || inputDiagnostic_->id != session)
        return;
    // The event is added to a copy that goes back through the setter, so the change takes the same
    // path as a new diagnostic.
    auto updated = *inputDiagnostic_;
    updated.append(event);
    setInputDiagnostic(std::move(updated));
}

void AppController::appendDiagnostic(Stage stage, Code code) {
    if (!inputDiagnostic_)
        return;
    captureDiagnostic(inputDiagnostic_->id, InputDiagnostic(stage, code));
}

// --- Live text and preview ------------------------------------------------------------

void AppController::endLiveSession(std::shared_ptr<SonioxLiveSession>& session) {
    // The slot is emptied before cancel() is called; whatever that call sets off already finds the
    // slot empty and cannot cancel the session twice.
    if (auto ending = std::exchange(session, nullptr))
        ending->cancel();
}

void AppController::startLiveRecognition(const VoiceCore::UUID& capture) {
    endLiveSession(liveSession_);
    setLiveText("");
    // Removed even when no new session follows, so that chunks of this recording do not reach an
    // earlier handler.
    if (audio_)
        audio_->onChunk = nullptr;
    // Live text exists only for this engine. When a service, the key or the session is missing,
    // the method leaves the slot empty and the job later sends all samples in one request.
    if (frozenEngine_ != EngineID::soniox || !services_.dictation.openLiveSession || !services_.cloudKey)
        return;
    const auto key = services_.cloudKey(VoiceCore::CloudProvider::soniox);
    if (!key)
        return;
    std::shared_ptr<SonioxLiveSession> session;
    try {
        session = services_.dictation.openLiveSession(*key, frozenPath_, frozenLanguages_, frozenTerms_);
    } catch (const std::exception&) {
        return;  // the transcription takes the one-shot road
    }
    if (!session)
        return;
    Weak weak = alive_;
    // Text that arrives after the stop is not shown; the job takes the final text from finish()
    // instead.
    session->setOnText([weak, capture](const std::string& text) {
        AppController* self = alive(weak);
        if (self && self->captureID_ == capture && self->state_ == State::recording)
            self->setLiveText(text);
    });
    liveSession_ = session;
    if (audio_) {
        // The audio handler does not keep the session alive: once the session is released, further
        // chunks are dropped.
        std::weak_ptr<SonioxLiveSession> weakSession = session;
        audio_->onChunk = [weakSession](std::span<const float> chunk) {
            if (auto live = weakSession.lock())
                live->append(chunk);
        };
    }
}

void AppController::startRecordingPreview() {
    // A live session already shows text while speaking, so the preview starts only without one.
    // This is why the live session has to be opened earlier in startRecording().
    if (!settings_.effectiveRecordingPreview() || liveSession_ || !recordingPreview_ || !previewEngines_ || !audio_)
        return;
    // The preview uses this engine whichever one is selected for the transcription, so it needs
    // that engine's own path, and the path must exist.
    auto found = settings_.modelPaths.find(std::string(VoiceCore::rawValue(EngineID::qwen06)));
    if (found == settings_.modelPaths.end() || found->second.empty())
        return;
    std::error_code error;
    if (!std::filesystem::exists(found->second, error))
        return;
    const std::string path = found->second;
    const auto languages = frozenLanguages_;
    Weak weak = alive_;
    recordingPreview_->onText = [weak](const std::string& text) {
        if (AppController* self = alive(weak))
            self->setRecordingPartial(text);
    };
    EngineRouter* preview = previewEngines_.get();
    recordingPreview_->start(
        2'000'000'000,
        [weak]() -> std::optional<std::vector<float>> {
            AppController* self = alive(weak);
            if (!self || !self->audio_)
                return std::nullopt;
            return self->audio_->previewSnapshot(8);
        },
        [preview] { preview->cancelPreview(); },
        [weak, preview, path, languages](std::vector<float> samples, std::stop_token stop) {
            return previewInference(weak, preview, path, languages, std::move(samples), std::move(stop));
                });
}

// --- Stop and cancel ---------------------------------------------------------------------

void AppController::stopRecording() {
    // The key, the audio limit and the deadline can all ask for the stop; the first one leaves the
    // recording state and the later ones end here.
    if (state_ != State::recording)
        return;
    if (recordingPreview_)
        recordingPreview_->stop();
    setRecordingPartial("");
    captureID_ = VoiceCore::UUID::random();
    setLevel(0);
    setLevelHistory(std::vector<float>(7, 0.0f));
    recordingDeadline_.cancel();
    try {
        // The samples stay in the controller, where transcribe() copies them and a later retry()
        // finds them again.
        samplesForRetry_ = audio_ ? audio_->finish() : std::vector<float>{};
    } catch (const std::exception& error) {
        // No job will take over the live session after this failure, so it is ended here.
        endLiveSession(liveSession_);
        setLiveText("");
        setState(State::failed);
        setStatusMessage(error.what());
        // Too short or silent: the indicator says so for the failure's time, then goes.
        dismissFailedHUDLater();
        scheduleUnload();
        return;
    }
    transcribe();
}

// Ends in one of two ways. With a job running, the state becomes cancelling and finishJob()
// settles it once the job has unwound; without one, the controller is idle at once. Calling it
// while idle is allowed and also ends a microphone check or an input probe.
void AppController::cancel() {
    if (recordingPreview_)
        recordingPreview_->stop();
    setRecordingPartial("");
    cancelInputProbeTask();
    if (services_.shell)
        services_.shell->runProbeCleanup();
    // Must be asked before the lines below change the state, or the cancelled dictation would
    // leave no entry in its diagnostic.
    if (isBusy())
        appendDiagnostic(Stage::result, Code::cancelled);
    endMicrophoneCheck("マイク確認を終了しました。音声は保存していません。");
    captureID_ = VoiceCore::UUID::random();
    setFeedbackEpoch(VoiceCore::UUID::random());
    setLevel(0);
    setLevelHistory(std::vector<float>(7, 0.0f));
    recordingDeadline_.cancel();
    hudDismiss_.cancel();
    gate_.cancel();
    if (audio_) {
        audio_->stopAndDiscard();
        audio_->onChunk = nullptr;
    }
    // A cancelled recording cannot be retried: retry() refuses when there are no samples.
    samplesForRetry_.clear();
    endLiveSession(liveSession_);
    // During a transcription the session sits in this second slot, so both slots are ended to
    // reach it in either phase.
    endLiveSession(finishingLive_);
    setLiveText("");
    // The stop request precedes the engine's cancel. The job repeats a load that failed as
    // cancelled unless its own stop was requested, so the other order could start the load again.
    if (job_)
        job_->stop.request_stop();
    if (engines_)
        engines_->cancel();
    ++preloadGeneration_;
    // Asked again because cancelling the engines may already have let the job finish and clear
    // this pointer.
    if (job_) {
        setState(State::cancelling);
        return;
    }
    setState(State::idle);
    setStatusMessage("待機中");
    hideIndicator();
    scheduleUnload();
}

// --- Readiness ------------------------------------------------------------------------------

std::string AppController::recordingReadiness() const {
    // Tests run from the most immediate obstacle to the least, and the first match is the text
    // shown. A failure of the last dictation is mentioned only when nothing else stands in the
    // way.
    if (shortcutTestActive_)
        return "キー反応の確認中です。録音はしません";
    if (shortcut_->isConfiguring())
        return "録音キーを登録中です。録音はしません";
    if (shortcutAvailable_ && shortcut_->tapEnabled()) {
        if (!microphoneAllowed_)
            return "キー監視は有効です。録音に使えるマイクが見つかりません";
        if (storageError_)
            return "履歴の保存先を開けません：" + *storageError_;
        if (auto problem = recognizerProblem())
            return *problem;
        if (state_ == State::failed)
            return statusMessage_;
        return "準備できました。" + shortcutLabel() + "で録音できます";
    }
    // The system's permission answer and the running monitor can disagree; this text covers the
    // case where permission is reported but no key is being watched.
    if (inputMonitoringAllowed_)
        return "OS事前判定では許可ありですが、キー監視は動作していません。録音せずキー反応を確認してください";
    return "OS事前判定では許可を確認できません。録音せずキー反応を確認すると、実際の監視開始結果を調べられます";
}

bool AppController::menuNeedsPreparation() const {
    // Accessibility counts here although startRecording() does not require it: without it
    // recording is possible, but the preparation is not complete.
    return !microphoneAllowed_ || !shortcutAvailable_ || !accessibilityAllowed_;
}

// --- Transcription ------------------------------------------------------------------------------

void AppController::retry() {
    // Needs a failed state and kept samples. They are gone after a cancel, after a stored
    // transcript and once a new recording has begun.
    if (isBusy() || state_ != State::failed || samplesForRetry_.empty())
        return;
    recognitionRetry_ = true;
    // A retried text is not pasted automatically; the job also passes the retry flag on to the
    // delivery.
    frozenAutoPaste_ = false;
    transcribe();
}

// Gathers everything the job needs into one object and starts it. The job works on these copies,
// so later changes to the controller's frozen values do not reach it.
void AppController::transcribe() {
    setLastInputRequested(false);
    setBlockedReason("");
    setLastInsertionResult(VoiceCore::InsertionResult::notAttempted);
    setFeedbackEpoch(VoiceCore::UUID::random());
    auto job = std::make_shared<Job>();
    job->token = gate_.begin();
    // Moved rather than dropped: while the job waits for the final live text, cancel() can still
    // reach the session through this slot.
    finishingLive_ = std::exchange(liveSession_, nullptr);
    job->live = finishingLive_;
    job->serial = recordingSerial_;
    // Copied, not moved, because a failure must leave the samples in place for retry().
    job->samples = samplesForRetry_;
    job->engine = frozenEngine_;
    job->path = frozenPath_;
    job->baseURL = frozenBaseURL_;
    job->languages = frozenLanguages_;
    job->terms = frozenTerms_;
    job->dictionary = frozenDictionary_;
    job->removeFillers = frozenRemoveFillers_;
    job->autoPaste = frozenAutoPaste_;
    job->retry = recognitionRetry_;
    job->startedAt = sessionStartedAt_;
    job->session = inputSession_;
    // The rewriting needs both the setting and a stored key; otherwise the job carries no rules.
    // These settings are read now and not at the start of the recording.
    if (settings_.styleRewriteEnabled == true && services_.cloudKey &&
        services_.cloudKey(VoiceCore::CloudProvider::openAICompatible))
        job->rules = settings_.styleRules.value_or(std::vector<VoiceCore::StyleRule>{});
    job->styleModel = settings_.styleModel.value_or("");

    setState(State::loading);
    setStatusMessage(VoiceCore::isCloud(job->engine) ? providerName(job->engine) + " に接続しています"
                                                     : "ローカルモデルを読み込んでいます");
    if (hud_)
        hud_->show();
    // Set before the coroutine starts, since it may run to its end without suspending, and
    // finishJob() clears this pointer only if it already names the job.
    job_ = job;
    runJob(job);
}

// A supplied saver replaces both the store and the reload. Exceptions pass to the caller, which
// decides whether a failed save ends the job.
void AppController::saveRecord(const VoiceCore::TranscriptRecord& record) {
    if (services_.dictation.saveRecord)
        return services_.dictation.saveRecord(record);
    if (store_)
        store_->putRecord(record);
    reload();
}

// Runs the job in order: load, recognise, process, restyle, save, deliver. A break leaves the
// single-pass loop for the common ending, with or without a failure set. After each wait the weak
// handle is checked before any member is touched; if the controller is gone, the coroutine returns
// without finishJob(). The job pointer is a parameter and so lives in the coroutine frame.
Platform::Future<void> AppController::runJob(std::shared_ptr<Job> job) {
    const Weak weak = alive_;
    const std::stop_token stop = job->stop.get_token();
    const bool cloud = VoiceCore::isCloud(job->engine);
    std::exception_ptr failure;
    auto cancellation = [] { return std::make_exception_ptr(Platform::CancellationError{}); };
    // A check point: cancelled goes to the failure step, a superseded session ends silently.
    // A check point: false ends the job, through the failure step when it was
    // cancelled, silently when a newer session superseded it.
    auto passes = [&] {
        if (stop.stop_requested())
            failure = cancellation();
        return !failure && gate_.accepts(job->token);
    };

    do {
        // Load.
        if (!cloud) {
            // A load joined from an earlier, cancelled session fails as cancelled
            // although this job was not: such a load is started once more.
            for (int attempt = 0; attempt < 2; ++attempt) {
                // Clears the cancellation left by the first attempt, so that a successful second
                // load does not end as a failure.
                failure = nullptr;
                try {
                    if (!engines_)
                        throw EngineError::missingModel();
                    auto loading = engines_->load(job->engine, job->path, stop);
                    co_await loading;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (!alive(weak))
                    co_return;
                // Leaves after success, after this job's own cancel and after any real error. Only
                // a foreign cancellation goes round again, and at most once, since the loop has
                // two attempts.
                if (!failure || stop.stop_requested() || !Platform::isCancellation(failure))
                    break;
            }
            if (failure)
                break;
        }
        if (!passes())
            break;

        // Transcribing.
        if (!cloud)
            setModelStatus("読み込み済み · このコンピューターで処理");
        setState(State::transcribing);
        setStatusMessage(cloud ? providerName(job->engine) + " で文字起こし中…" : "文字起こし中…");
        // Taken after the load, so the stored processing time leaves out loading the model but
        // includes the recognition and any rewriting up to the record.
        const Platform::TimePoint recognitionStart = queue_.now();

        std::optional<std::string> recognized;
        if (!cloud) {
            // An error arrives as a value instead of an exception, so that the controller's
            // existence can be checked before either result is used.
            auto recognising = outcomeOf(engines_->transcribe(job->samples, job->languages, stop));
            auto outcome = co_await recognising;
            if (!alive(weak))
                co_return;
            if (!outcome.hasValue()) {
                failure = outcome.error();
                break;
            }
            recognized = outcome.value();
        } else {
            // Taken out of the job, so the session is finished once and held only by this local
            // pointer and the controller's slot.
            if (auto live = std::exchange(job->live, nullptr)) {
                auto finishing = outcomeOf(live->finish());
                auto finished = co_await finishing;
                if (!alive(weak))
                    co_return;
                std::optional<std::string> text;
                if (finished.hasValue())
                    text = finished.value();
                // A cancel may have emptied the slot during the wait; only an entry that is still
                // this session is removed.
                if (finishingLive_ == live)
                    finishingLive_.reset();
                // A blank live text falls back to the one-shot request, so it counts as a fallback.
                const bool fallback = !text || VoiceCore::TextTrimming::isBlank(*text);
                // The timing is reported before the stop is checked, so a cancelled session is
                // measured as well.
                if (services_.dictation.recordCloudTiming)
                    services_.dictation.recordCloudTiming(live->timingSnapshot(), fallback);
                if (stop.stop_requested()) {
                    failure = cancellation();
                    break;
                }
                if (!fallback)
                    recognized = *text;
            } else {
                finishingLive_.reset();
                if (stop.stop_requested()) {
                    failure = cancellation();
                    break;
                }
            }
            // Reached without a live session or with a blank live text. Without a cloud service
            // the future fails at once as a missing key, so it shares the error handling below.
            if (!recognized) {
                auto requesting = outcomeOf(
                    services_.dictation.cloud
                        ? CloudTranscriber::transcribe(job->samples, *VoiceCore::cloudProvider(job->engine),
                                                       job->path, job->baseURL, job->languages, job->terms,
                                                       *services_.dictation.cloud, stop)
                        : Platform::Future<std::string>::failed(
                              std::make_exception_ptr(VoiceCore::CloudError::missingKey())));
                auto outcome = co_await requesting;
                if (!alive(weak))
                    co_return;
                if (!outcome.hasValue()) {
                    failure = outcome.error();
                    break;
                }
                recognized = outcome.value();
            }
        }
        if (!passes())
            break;

        // Pipeline.
        auto processed = VoiceCore::TranscriptProcessor::process(*recognized, job->dictionary, job->removeFillers);
        // Tested after the dictionary and the filler removal: a recording of nothing but fillers
        // may have raw text and still end here as an empty transcript.
        if (VoiceCore::TextTrimming::isBlank(processed.finalText)) {
            failure = std::make_exception_ptr(EngineError::emptyTranscript());
            break;
        }
        std::string text = processed.finalText;

        // Style.
        std::optional<std::string> bundleID;
        if (job->session && job->session->target)
            bundleID = job->session->target->bundleID;
        if (auto style = VoiceCore::StyleRewrite::style(bundleID, job->rules)) {
            setStatusMessage("言葉づかいを整えています…");
            // The base URL frozen at the start comes first; an empty one falls back to the present
            // setting.
            const std::string baseURL =
                !job->baseURL.empty() ? job->baseURL : settings_.cloudBaseURL.value_or("");
            std::optional<std::string> rewritten;
            // Rewriting is an extra, so its errors are swallowed and the processed text stays as
            // it is. A cancel during it is caught by the check point that follows.
            try {
                if (services_.dictation.cloud) {
                    auto rewriting = TextStyler::rewrite(text, *style, job->styleModel, baseURL,
                                                         *services_.dictation.cloud, stop);
                    rewritten = co_await rewriting;
                }
            } catch (...) {
            }
            if (!alive(weak))
                co_return;
            // An answer that does not pass as a version of the same text is discarded, and the
            // processed text is used.
            if (rewritten && VoiceCore::StyleRewrite::plausible(text, *rewritten))
                text = *rewritten;
            if (!passes())
                break;
        }

        // The record, saved before delivery.
        appendDiagnostic(Stage::recognition, Code::recognized);
        // Points into the session held by the job, so it stays valid as long as the job does; null
        // when no target was captured.
        const InputTarget* target = job->session && job->session->target ? &*job->session->target : nullptr;
        VoiceCore::TranscriptRecord record;
        record.id = VoiceCore::UUID::random();
        record.startedAt = job->startedAt;
        record.finishedAt = now();
        record.rawText = processed.rawText;
        record.normalizedText = processed.normalizedText;
        record.finalText = text;
        record.sourceAppBundleID = target ? target->bundleID : std::string();
        record.sourceAppName = target ? target->appName : std::string("不明");
        record.engine = job->engine;
        record.modelPath = job->path;
        record.processingMilliseconds =
            std::chrono::duration<double, std::milli>(queue_.now() - recognitionStart).count();
        record.appliedDictionaryEntries = processed.appliedEntries;
        record.insertionResult = VoiceCore::InsertionResult::notAttempted;
        record.initialFinalText = text;
        setLastText(text);
        try {
            // If this first save fails, nothing is delivered. The token has not been consumed and
            // the samples are still there, so the failure is shown and the dictation can be
            // retried.
            saveRecord(record);
        } catch (...) {
            failure = std::current_exception();
            appendDiagnostic(Stage::result, Code::storageFailed);
            setStorageError(describe(failure));
            break;
        }
        appendDiagnostic(Stage::recognition, Code::saved);
        // From here on the session is settled: a later problem is written to the record instead of
        // being reported as a failed recognition.
        if (!gate_.consume(job->token))
            break;  // superseded: the record stays stored
        // The text is stored now, so the audio is no longer needed and retry() has nothing left to
        // work on.
        samplesForRetry_.clear();

        // Delivery. Whatever becomes of it, an earlier paste left unconfirmed gives the user's clipboard back.
        if (insertion_)
            releaseUnconfirmedPaste(insertion_->clipboardTransaction(), queue_.now());
        // Holds the record by reference, so it saves what the delivery has filled in by then,
        // under the same identifier as the first save. A failure here is only reported, since the
        // text has already been saved once and may be in the field.
        auto secondSave = [this, &record] {
            try {
                saveRecord(record);
            } catch (const std::exception& error) {
                setStorageError(std::string(error.what()));
            }
        };
        if (!job->session || !insertion_) {
            appendDiagnostic(Stage::revalidation, Code::targetMissing);
            record.insertionResult = VoiceCore::InsertionResult::copyOnly;
            setStatusMessage("入力先を確認できません。結果をコピーできます");
            setHasClipboardBackup(insertion_ && insertion_->canUserRestore());
            setLastInsertionResult(VoiceCore::InsertionResult::copyOnly);
            secondSave();
        } else {
            // The inserter keeps its callback beyond this delivery, so the callback must not keep
            // the job alive.
            std::weak_ptr<Job> weakJob = job;
            // A copy for the callback, because the record itself lives in this coroutine's frame
            // and may be gone when the queued save runs.
            VoiceCore::TranscriptRecord sent = record;
            sent.insertionResult = VoiceCore::InsertionResult::pasteSentUnverified;
            insertion_->onPasteDispatched = [weak, weakJob, sent] {
                AppController* self = alive(weak);
                auto pasting = weakJob.lock();
                if (!self || !pasting)
                    return;
                // The text has gone out: a process killed during the receipt wait must not
                // leave the row saying nothing was attempted. Saved from the queue, so the
                // receipt wait starts at once; the delivery's own save supersedes it.
                self->queue_.post([weak, weakJob, sent] {
                    AppController* saving = alive(weak);
                    auto sentJob = weakJob.lock();
                    // Once the delivery has ended, its own save carries the better result; a late
                    // run of this one would overwrite it with "unverified".
                    if (!saving || !sentJob || sentJob->delivered)
                        return;
                    try {
                        saving->saveRecord(sent);
                    } catch (const std::exception& error) {
                        saving->setStorageError(std::string(error.what()));
                    }
                });
                // After a cancel the state is no longer transcribing, so the display is left
                // alone. The job still learns of the dispatch when deliver() returns, and
                // finishJob() then reports a completed text.
                if (self->state_ != State::transcribing)
                    return;
                pasting->dispatched = true;
                self->setLastInputRequested(true);
                self->setLastInsertionResult(VoiceCore::InsertionResult::pasteSentUnverified);
                self->setState(State::completed);
                self->scheduleCompletedHUDHide();
            };
            auto delivering = job->session->deliver(text, job->autoPaste, job->retry, *insertion_, stop);
            const auto result = co_await delivering;
            if (!alive(weak))
                co_return;
            // Set before the final save, which makes a save still waiting in the queue give way.
            job->delivered = true;
            // A newer recording started while the receipt was awaited: only the record is still ours.
            const bool superseded = recordingSerial_ != job->serial;
            VoiceCore::InsertionResult published;
            if (result.isDispatched()) {
                job->dispatched = true;
                // The field's own word: the text shown at its caret is an insertion; a paste it
                // never took is none, and the row says the transcript waits on the clipboard.
                using Receipt = SafeInsertion::Result::Receipt;
                switch (result.receipt) {
                case Receipt::confirmed:
                    record.insertionResult = VoiceCore::InsertionResult::inserted;
                    break;
                case Receipt::notTaken:
                    record.insertionResult = VoiceCore::InsertionResult::copied;
                    // The row also keeps the recovery text, because here the transcript waits on
                    // the clipboard and not in the field.
                    record.errorMessage = insertion_->clipboardRecoveryMessage().value_or("");
                    break;
                case Receipt::unverified:
                    record.insertionResult = VoiceCore::InsertionResult::pasteSentUnverified;
                    break;
                }
                job->outcomeMessage = insertion_->clipboardRecoveryMessage().value_or("文字起こしを保存しました");
                published = record.insertionResult;
                // The record is always completed, but the status line belongs to the newer
                // recording once there is one.
                if (!superseded) {
                    setLastInputRequested(true);
                    setStatusMessage(job->outcomeMessage);
                }
            } else {
                record.insertionResult = VoiceCore::InsertionResult::copyOnly;
                published = VoiceCore::InsertionResult::copyOnly;
                if (!superseded) {
                    record.errorMessage = insertionBlockSummary();
                    setStatusMessage(refusalStatus(result.message));
                    setBlockedReason(result.message);
                }
            }
            if (!superseded) {
                setHasClipboardBackup(insertion_->canUserRestore());
                setLastInsertionResult(published);
            }
            secondSave();
            // Skips the completion below, which would otherwise end the state of the recording now
            // in progress.
            if (superseded)
                break;
        }

        // Completion.
        if (!stop.stop_requested() && state_ != State::completed) {
            setState(State::completed);
            scheduleCompletedHUDHide();
        }
    } while (false);

    // A cancelled job is settled in finishJob(), and one without a valid token stays silent, so
    // neither shows an error over the current session.
    if (failure && !stop.stop_requested() && gate_.accepts(job->token)) {
        appendDiagnostic(Stage::recognition, Code::recognitionFailed);
        setState(State::failed);
        setStatusMessage(describe(failure));
        if (hud_)
            hud_->show();
        dismissFailedHUDLater();
    }
    finishJob(job);
}

// Each job that ends with the controller alive comes through here once. Only the job of the latest
// recording may change the state; an older one merely clears its own pointer.
void AppController::finishJob(const std::shared_ptr<Job>& job) {
    if (recordingSerial_ == job->serial) {
        if (job_ == job)
            job_ = nullptr;
        if (state_ == State::cancelling) {
            // A text that has gone out cannot be called back, so the dispatch flag decides between
            // completed and cancelled.
            if (job->dispatched) {
                // The text went out before the cancel: say so rather than "cancelled".
                setState(State::completed);
                setStatusMessage(job->outcomeMessage.empty() ? "文字起こしを保存しました" : job->outcomeMessage);
                scheduleCompletedHUDHide();
            } else {
                setState(State::idle);
                setStatusMessage("キャンセルしました");
                hideIndicator();
            }
        }
    } else if (job_ == job) {
        job_ = nullptr;
    }
    // The time of last use is set before the unload is scheduled, so that the model's idle time
    // counts from the end of this job.
    lastUse_ = queue_.now();
    scheduleUnload();
}

} // namespace Hushwright
