// The controller's maintenance actions: the microphone level check, the
// recording-key reaction test, copying and restoring the clipboard, and
// opening the main window.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerSupport.h"

#include "VoiceCore/AutomaticInputPolicy.h"

namespace Hushwright {

using ControllerSupport::alive;
using ControllerSupport::outcomeOf;
using ControllerSupport::Weak;

namespace {

constexpr std::string_view checkEnded = "マイク確認を終了しました。音声は保存していません。";

} // namespace

// --- Microphone check ---------------------------------------------------------------

void AppController::beginMicrophoneCheck() {
    // Returns without a message or state change when any of these holds, so a refused request
    // leaves the running work as it was.
    if (diagnostic_ || isBusy() || shortcutTestActive_ || shortcut_->isConfiguring())
        return;
    // A known refusal ends here, before a token is made or the check is marked active. With no
    // probes service the question is skipped and the check goes on.
    if (services_.probes && !services_.probes->microphoneAuthorized()) {
        setMicrophoneMessage(std::string(
            AudioCapture::CaptureError::description(AudioCapture::CaptureError::permissionDenied)));
        return;
    }
    // The token stands for this one check; the level callback and the timer below both carry it,
    // so that either can be told apart from a later check's.
    const VoiceCore::UUID token = microphoneCheckSession_.begin();
    // Must be set before the failure exits below: endMicrophoneCheck() returns at once while this
    // flag is off, and their message would be lost.
    setMicrophoneCheckActive(true);
    setMicrophoneCheckLevel(0);
    setMicrophoneMessage("10秒間の確認中 · 録音キーは一時停止 · 音声は保存しません");
    Weak weak = alive_;
    if (!microphoneCheckAudio_) {
        endMicrophoneCheck("マイクを使用できませんでした。入力デバイスや他のアプリの使用状況を確認してください。");
        return;
    }
    Platform::MainQueue* queue = &queue_;
    // The callback only posts to the main queue, where the controller is looked up and the token
    // tested. It captures the queue by pointer because reaching it through the controller would
    // need the controller to be alive. It is installed before start(), so early levels have
    // somewhere to go.
    microphoneCheckAudio_->onLevel = [weak, token, queue](float level) {
        queue->post([weak, token, level] {
            AppController* self = alive(weak);
            if (self && self->microphoneCheckSession_.receive(level, token))
                self->setMicrophoneCheckLevel(level);
        });
    };
    try {
        microphoneCheckAudio_->start(false);
    } catch (const std::exception&) {
        endMicrophoneCheck("マイクを使用できませんでした。入力デバイスや他のアプリの使用状況を確認してください。");
        return;
    }
    microphoneCheckDeviceID_ = microphoneCheckAudio_->engine().activeInputID();
    setMicrophoneName(activeMicrophoneName(*microphoneCheckAudio_));
    // Ends the check after ten seconds. The token test backs up the cancel in
    // endMicrophoneCheck(), should a callback from an earlier check still run.
    microphoneCheckTask_ = queue_.postAfter(std::chrono::seconds(10), [weak, token] {
        AppController* self = alive(weak);
        if (!self || !self->microphoneCheckSession_.accepts(token))
            return;
        // heardLevel() is read while building the argument, before endMicrophoneCheck() ends the
        // session.
        self->endMicrophoneCheck(self->microphoneCheckSession_.heardLevel()
                                     ? "入力レベルを確認しました。マイク確認は終了しました。"
                                     : "音量の変化を確認できませんでした。無音だけでは故障とは判断できません。"
                                       "入力先や距離を確認してください。");
    });
}

// Does nothing without an active check, so callers such as mainWindowEscape() need no test of
// their own and cannot overwrite the message then on display.
void AppController::endMicrophoneCheck(const std::string& message) {
    if (!microphoneCheckActive_)
        return;
    microphoneCheckSession_.end();
    microphoneCheckTask_.cancel();
    if (!diagnostic_ && microphoneCheckAudio_)
        microphoneCheckAudio_->stopAndDiscard();
    setMicrophoneCheckLevel(0);
    setMicrophoneCheckActive(false);
    setMicrophoneMessage(message);
}

// --- Recording-key test ----------------------------------------------------------------

void AppController::beginShortcutTest() {
    if (diagnostic_ || isBusy() || shortcut_->isConfiguring())
        return;
    Weak weak = alive_;
    // The test starts from the check's completion, so startShortcutTestAfterCheck() reads
    // shortcutAvailable_ after the input permission has been looked at.
    enqueuePermissionCheck(PermissionCheckKind::input, true, [weak] {
        if (AppController* self = alive(weak))
            self->startShortcutTestAfterCheck();
    });
}

void AppController::startShortcutTestAfterCheck() {
    if (!shortcutAvailable_) {
        setShortcutDiagnostic(recordingReadiness());
        return;
    }
    setShortcutTestActive(true);
    setShortcutDiagnostic(shortcutLabel() + "を押して離してください（30秒間・録音しません）");
    // A test may be restarted while one is active. Without this cancel, a restart at 20 s would be
    // ended by the first timer at 30 s, after only 10 s instead of its own 30.
    shortcutTestTask_.cancel();
    Weak weak = alive_;
    shortcutTestTask_ = queue_.postAfter(std::chrono::seconds(30), [weak] {
        if (AppController* self = alive(weak))
            self->endShortcutTest();
    });
}

void AppController::endShortcutTest() {
    shortcutTestTask_.cancel();
    setShortcutTestActive(false);
    // Switching registration on and off drops a press in progress and re-arms the monitor.
    shortcut_->setConfiguring(true);
    shortcut_->setConfiguring(false);
    // The outcome is read back from the displayed sentence: one containing this wording stays, any
    // other is replaced by the advice. Whoever reports a detected key must keep the wording.
    if (shortcutDiagnostic_.find("検出しました") == std::string::npos)
        setShortcutDiagnostic("録音キーの押下・解放を確認できませんでした。入力監視の登録、キーボード設定、"
                              "別の録音キーを確認してください");
}

// --- Clipboard -----------------------------------------------------------------------------

bool AppController::copy(const std::string& text) {
    if (diagnostic_) {
        setStatusMessage("UI検証：クリップボードは変更しません");
        return false;
    }
    // Evaluated left to right: empty text or an absent copyText never reaches the call, and both
    // end in the same message as a failed copy.
    const bool copied = !text.empty() && services_.dictation.copyText && services_.dictation.copyText(text);
    setHasClipboardBackup(insertion_ && insertion_->canUserRestore());
    setStatusMessage(copied ? "コピーしました" : "コピーできませんでした。文章を選択して手動でコピーしてください。");
    return copied;
}

bool AppController::copyLast() {
    if (lastText_.empty()) {
        setStatusMessage("コピーできる今回の結果がありません");
        return false;
    }
    // copy() sets the status message itself, so only the empty case needs one here.
    return copy(lastText_);
}

bool AppController::copyRecent() {
    const std::string text = recentText();
    if (text.empty()) {
        setStatusMessage("コピーできる履歴がありません");
        return false;
    }
    return copy(text);
}

void AppController::restoreClipboard() {
    bool restored = false;
    if (insertion_) {
        auto& transaction = insertion_->clipboardTransaction();
        // The mark is set only while a user restore is possible, and before restore(). restore()
        // runs either way, and its result alone picks the message; without insertion_ it counts as
        // not restored.
        if (transaction.canUserRestore())
            transaction.consumed = true;
        restored = transaction.restore();
    }
    setHasClipboardBackup(insertion_ && insertion_->canUserRestore());
    setStatusMessage(restored ? "元のクリップボードに戻しました" : "クリップボードが変わったため、上書きしませんでした");
}

void AppController::refreshClipboardBackup() {
    if (diagnostic_)
        return;
    setHasClipboardBackup(insertion_ && insertion_->canUserRestore());
}

void AppController::refreshMicrophoneName() {
    if (diagnostic_)
        return;
    // A recording takes precedence over a microphone check. With neither, the pointer is null and
    // the default input's name is used below.
    AudioCapture* capture = state_ == State::recording ? audio_.get()
                            : microphoneCheckActive_   ? microphoneCheckAudio_.get()
                                                       : nullptr;
    if (capture) {
        setMicrophoneName(activeMicrophoneName(*capture));
        return;
    }
    // An absent callback, no value and an empty name all lead to the same "not found" text.
    std::optional<std::string> name;
    if (services_.dictation.defaultInputName)
        name = services_.dictation.defaultInputName();
    setMicrophoneName(name && !name->empty() ? *name : "入力デバイスが見つかりません");
}

// --- Main window ---------------------------------------------------------------------------

void AppController::openWindow(Page page) {
    setPage(page);
    if (services_.shell)
        services_.shell->openWindow(std::string(rawValue(page)));
    if (page == Page::settings) {
        enqueuePermissionCheck(PermissionCheckKind::automatic, false, {});
        refreshMicrophoneName();
    }
}

// Does not close the window itself: true reports that the policy chose to close it and that the
// tests and probe have been wound up.
bool AppController::mainWindowEscape(std::uint16_t keyCode, bool keyWindow, bool sheetPresented) {
    if (diagnostic_ || !VoiceCore::SettingsEscapePolicy::shouldClose(keyCode, page_ == Page::settings, keyWindow,
                                                                      sheetPresented, shortcut_->isConfiguring()))
        return false;
    endMicrophoneCheck(std::string(checkEnded));
    // endShortcutTest() has no guard of its own; called without a test it could replace the
    // diagnostic with the "not confirmed" advice.
    if (shortcutTestActive_)
        endShortcutTest();
    cancelInputProbeTask();
    if (services_.shell)
        services_.shell->runProbeCleanup();
    return true;
}

} // namespace Hushwright
