#pragma once
// What the application controller needs of the services around it, as small
// interfaces, and the factory that creates its runtime services in order.
// The application passes the real ones; tests pass fakes that record calls.
//
//   ControllerServices services{.mainQueue = queue, .defaults = &defaults, ...};
//   AppController controller(services, false);
//
// Thread rule: the controller calls every member on the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/App/ControllerUpdates.h"
#include "Hushwright/App/DebugReport.h"
#include "Hushwright/App/DictationServices.h"
#include "Hushwright/App/LocalStore.h"
#include "Hushwright/App/SessionRoutes.h"
#include "Hushwright/Input/AudioCapture.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Hushwright/Input/ShortcutMonitor.h"
#include "Hushwright/Recognition/RecordingPreview.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "Platform/Pasteboard.h"
#include "Platform/PermissionProbes.h"
#include "Platform/UserDefaults.h"
#include "VoiceCore/Models.h"

namespace Hushwright {

class AppController;

// The floating recording indicator.
class RecordingIndicator {
public:
    virtual ~RecordingIndicator() = default;
    // The controller that made it, once, before the first show.
    virtual void bind(AppController&) {}
    virtual void show() = 0;
    // Orders the panel out and drops its view; nothing without a panel.
    virtual void hide() = 0;
};

// Plays a named desktop sound; a missing one is skipped.
class SoundPlayer {
public:
    virtual ~SoundPlayer() = default;
    virtual void play(const std::string& name, double volume) = 0;
};

// The main window and the desktop's settings and login hooks.
class ShellServices {
public:
    virtual ~ShellServices() = default;
    // Opens (creating when needed) the main window on a page ("履歴", "辞書", "設定").
    virtual void openWindow(const std::string& pageRawValue) = 0;
    virtual bool loginItemEnabled() = 0;
    // Unused: the controller runs its update checks itself (ControllerServices::updates).
    virtual void checkForUpdate() {}
    // Cancels the shared model download.
    virtual void cancelModelDownload() = 0;
    // Runs the cross-application probe's clean-up when one is registered.
    virtual void runProbeCleanup() = 0;
    // Opens the desktop's settings pane for a privacy anchor ("Privacy_Accessibility",
    // "Privacy_ListenEvent", "Privacy_Microphone"); false when there is none to open.
    virtual bool openPrivacyPane(const std::string& anchor) {
        (void)anchor;
        return false;
    }
    // Registers or removes the login item (XdgLoginItem); throws with a
    // description the user can read when that fails.
    virtual void setLoginItemEnabled(bool on) {
        (void)on;
        throw std::runtime_error("ログイン項目を変更できません");
    }
};

// The runtime services, created in this order by the controller's constructor.
struct ServiceFactory {
    std::function<void()> makeCorrectionAI;
    std::function<std::unique_ptr<AudioCapture>()> makeMicrophoneCheckAudio;
    // (the permission-check runner is created here, by the controller)
    std::function<std::unique_ptr<ShortcutMonitor>()> makeShortcutMonitor;
    std::function<std::unique_ptr<SafeInsertion>()> makeInsertion;
    std::function<std::unique_ptr<AudioCapture>()> makeAudio;
    std::function<std::unique_ptr<EngineRouter>()> makeEngines;
    std::function<std::unique_ptr<EngineRouter>()> makePreviewEngines;
    std::function<std::unique_ptr<RecordingIndicator>()> makeIndicator;
    std::function<std::unique_ptr<RecordingPreview>()> makeRecordingPreview;
};

struct ControllerServices {
    Platform::MainQueue& mainQueue;
    ServiceFactory factory{};
    Platform::PermissionProbes* probes = nullptr;
    SoundPlayer* sounds = nullptr;
    ShellServices* shell = nullptr;
    // Normal controller only.
    std::function<AppSettings()> loadSettings{};
    Platform::UserDefaults* defaults = nullptr;
    std::function<std::unique_ptr<LocalStore>()> openStore{};
    std::function<std::optional<std::string>(VoiceCore::CloudProvider)> cloudKey{};
    // The on-device correction judge's availability sentence.
    std::function<Platform::Future<std::string>()> correctionAvailability{};
    // The dedicated input probe: the input-activity epoch, where its events go
    // and the probe task's cancellation in; its result text out. None: no probe.
    std::function<Platform::Future<std::string>(std::function<std::uint64_t()>, DiagnosticCallback, std::stop_token)>
        inputProbe{};
    // What the debug report shows of the installation.
    InstallationFacts installation{};
    // The last line of the cloud timing log.
    std::function<std::optional<std::string>()> lastCloudTiming{};
    // The wall clock for dates shown to the user.
    std::function<VoiceCore::Date()> now{};
    // The dictation road's own services.
    DictationServices dictation{};
    // The self-update; shared with the update jobs, which may outlive a check.
    std::shared_ptr<UpdateServices> updates{};
    // At shutdown, once the clipboard snapshot is back: hands what this process
    // holds on the clipboard to the desktop's clipboard manager. None: no hand-off.
    std::function<Platform::ClipboardHandOff()> handOffClipboard{};
    // A line for the log; standard error when absent.
    std::function<void(const std::string&)> log{};
    // The desktop session's routes for the recording key and the insertion (X11 when not told).
    SessionRoutes routes{};
};

}  // namespace Hushwright
