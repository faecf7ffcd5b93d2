/*
 * Creates the desktop backends once, owns them, and hands them to the settings page as a
 * SettingsServices bundle. The bundle carries raw pointers and lambdas into those backends and the
 * controller, so it must not be used after this object is gone. The constructor wires the update
 * section to the controller's defaults; services() then only gathers pointers, so bundles from
 * repeated calls share the same backends.
 */
#include "Hushwright/UI/SystemSettingsServices.h"

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/ModelCatalog.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/UI/DesignTokens.h"
#include "Platform/FileReveal.h"
#include "Platform/Linux/LibsecretStore.h"
#include "Platform/Linux/SpawnDesktopOpener.h"
#include "Platform/Linux/X11KeyboardState.h"
#include "Platform/Linux/SessionRunningApplications.h"
#include "Platform/SerialExecutor.h"

namespace Hushwright::UI {

// Member order matters: keys is built from secrets, so secrets has to come first and, with
// destruction running in reverse, goes last.
struct SystemSettingsServices::Backends {
    Platform::Linux::SpawnDesktopOpener opener;
    Platform::Linux::SessionRunningApplications runningApps{Platform::Linux::detectDesktopSession()};
    Platform::Linux::X11KeyboardState keyboard;
    Platform::Linux::LibsecretStore secrets;
    CloudKeychain keys{secrets};
    std::unique_ptr<UpdateSettingsServices> updates;
    // Declared last, so destroyed first: its queued jobs finish while the services they use still exist.
    Platform::SerialExecutor background{"pamuli.settings"};
};

SystemSettingsServices::SystemSettingsServices(AppController& controller, Platform::MainQueue& queue,
                                               std::function<void()> terminate)
    : controller_(controller), queue_(queue), terminate_(std::move(terminate)),
      backends_(std::make_unique<Backends>()) {
    // The pointer is fetched once and copied into the four callbacks below. It may be null: reads
    // then give no value and writes do nothing.
    Platform::UserDefaults* defaults = controller_.defaults();
    backends_->updates = makeUpdateSettingsServices(
        [defaults](std::string_view key) { return defaults ? defaults->boolean(key) : std::nullopt; },
        [defaults](std::string_view key, bool value) {
            if (defaults) (void)defaults->setBoolean(key, value);
        },
        [defaults](std::string_view key) { return defaults ? defaults->string(key) : std::nullopt; },
        [defaults](std::string_view key, std::string_view value) {
            if (defaults) (void)defaults->setString(key, value);
        },
        [](const std::filesystem::path& path) { Platform::revealInFileManager(path); });
}

// Defined here because deleting Backends through its unique_ptr needs the complete type, which the
// header only declares.
SystemSettingsServices::~SystemSettingsServices() = default;

SettingsServices SystemSettingsServices::services() {
    SettingsServices s{.mainQueue = queue_};
    s.defaults = controller_.defaults();
    CloudKeychain* keys = &backends_->keys;
    // Captures the keychain's address and looks the key up when called, not when the bundle is
    // built.
    s.cloudKey = [keys](VoiceCore::CloudProvider provider) { return keys->key(provider); };
    s.opener = &backends_->opener;
    s.runningApps = &backends_->runningApps;
    s.keyboard = &backends_->keyboard;
    s.updateServices = backends_->updates.get();
    s.background = &backends_->background;
    s.terminate = terminate_;
    s.appVersion = appShortVersion().toStdString();
    s.appBuild = appBuildVersion().toStdString();
    // styleCandidates() compares this exactly with each running application's identity to keep our
    // own out of the add menu.
    s.ownIdentity = "Hushwright";
    // The controller's own download starts the shared manager: the page follows the same one.
    s.catalog = &ModelCatalog::shared(queue_);
    s.downloads = &ModelDownloadManager::shared(queue_);
    s.keys = keys;
    s.reveal = [](const std::filesystem::path& path) { Platform::revealInFileManager(path); };
    // Holds the controller by pointer, so the controller has to outlive each copy of the bundle.
    s.runInputProbe = [controller = &controller_] { controller->runDedicatedInputProbe(); };
    return s;
}

}  // namespace Hushwright::UI
