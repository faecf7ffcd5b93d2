#pragma once
// The settings page's desktop services in the running application: the
// desktop opener, the display's running applications and keyboard, the cloud
// keys in the keyring, and the update section's real services (reveal through
// the file manager) with a background executor of their own. One per process,
// created after the controller and destroyed before it.
//
//   UI::SystemSettingsServices desktop(controller, UI::viewQueue(), quit);
//   UI::MainWindow window(controller, actions, desktop.services());
//
// Main thread only.

#include <functional>
#include <memory>

#include "Hushwright/UI/SettingsView.h"

namespace Hushwright::UI {

class SystemSettingsServices {
public:
    // `terminate` ends the application after the update helper was started.
    SystemSettingsServices(AppController& controller, Platform::MainQueue& queue, std::function<void()> terminate);
    ~SystemSettingsServices();
    SystemSettingsServices(const SystemSettingsServices&) = delete;
    SystemSettingsServices& operator=(const SystemSettingsServices&) = delete;

    SettingsServices services();

private:
    struct Backends;
    AppController& controller_;
    Platform::MainQueue& queue_;
    std::function<void()> terminate_;
    std::unique_ptr<Backends> backends_;
};

}  // namespace Hushwright::UI
