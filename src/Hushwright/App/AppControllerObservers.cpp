// The controller's reactions to the desktop's notifications: audio
// configuration changes of its two captures, and windows closing or the
// application leaving the front while the microphone check runs.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"

namespace Hushwright {

namespace {

using ControllerSupport::alive;
using ControllerSupport::Weak;

constexpr std::string_view checkEnded = "マイク確認を終了しました。音声は保存していません。";

} // namespace

void AppController::observeAudioEngine(AudioCapture* capture, void (AppController::*reaction)()) {
    if (!capture)
        return;
    // The engine tells on its own audio thread: hop to the main queue, where
    // the reaction reads the identifiers current at that moment.
    Weak weak = alive_;
    Platform::MainQueue* queue = &queue_;
    capture->engine().setConfigurationChangeHandler([weak, queue, reaction] {
        queue->post([weak, reaction] {
            if (AppController* self = alive(weak))
                (self->*reaction)();
        });
    });
}

void AppController::microphoneCheckConfigurationChanged() {
    const std::optional<VoiceCore::UUID> token = microphoneCheckSession_.token();
    Weak weak = alive_;
    queue_.post([weak, token] {
        AppController* self = alive(weak);
        if (!self || !token || !self->microphoneCheckSession_.accepts(*token) || !self->microphoneCheckAudio_)
            return;
        auto& engine = self->microphoneCheckAudio_->engine();
        if (engine.isRunning() && engine.activeInputID() == self->microphoneCheckDeviceID_)
            return;
        self->endMicrophoneCheck("入力デバイスが変わったため確認を停止しました。もう一度確認してください。");
    });
}

void AppController::recordingConfigurationChanged() {
    const VoiceCore::UUID capture = captureID_;
    Weak weak = alive_;
    queue_.post([weak, capture] {
        AppController* self = alive(weak);
        if (!self || !self->audio_)
            return;
        if (self->state_ != State::recording) {
            // A microphone came or went between recordings: the next press is judged on
            // the sound server as it is now, not on what the last check found.
            self->enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
            return;
        }
        if (self->captureID_ != capture)
            return;
        auto& engine = self->audio_->engine();
        if (engine.isRunning() && engine.activeInputID() == self->recordingDeviceID_)
            return;
        self->cancel();
        // Told where the user looks while the key is still held: the indicator, and the
        // window's bar, which a failed dictation opens.
        self->setState(State::failed);
        self->setStatusMessage("入力デバイスが変わったため録音を停止しました");
        if (self->hud_)
            self->hud_->show();
        self->dismissFailedHUDLater();
    });
}

void AppController::windowWillClose() {
    Weak weak = alive_;
    queue_.post([weak] {
        if (AppController* self = alive(weak))
            self->endMicrophoneCheck(std::string(checkEnded));
    });
}

void AppController::applicationDidResignActive() { windowWillClose(); }

} // namespace Hushwright
