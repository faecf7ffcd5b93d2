#pragma once
// A real controller in a desktop test tool: its settings in a user-defaults
// file, read as they are stored, and a shell with nothing behind it.

#include <functional>
#include <string>

#include "Hushwright/App/AppSettings.h"
#include "Hushwright/App/ControllerServices.h"
#include "Platform/MainQueue.h"
#include "Platform/PermissionProbes.h"
#include "Platform/UserDefaults.h"

// No login item, no download to cancel, no probe to clean up; a window asked
// for runs `open`, and a privacy pane counts as opened when `opensPrivacyPanes`.
class ToolShell final : public Hushwright::ShellServices {
public:
    std::function<void()> open;
    bool opensPrivacyPanes = false;

    void openWindow(const std::string&) override {
        if (open) open();
    }
    bool loginItemEnabled() override { return false; }
    void cancelModelDownload() override {}
    void runProbeCleanup() override {}
    bool openPrivacyPane(const std::string&) override { return opensPrivacyPanes; }
};

inline Hushwright::ControllerServices toolControllerServices(Platform::MainQueue& queue,
                                                             Hushwright::ServiceFactory factory,
                                                             Platform::PermissionProbes& probes,
                                                             Hushwright::ShellServices& shell,
                                                             Platform::UserDefaults& defaults) {
    Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
    services.probes = &probes;
    services.shell = &shell;
    services.defaults = &defaults;
    services.loadSettings = [&defaults] {
        return Hushwright::AppSettings::load(
            {.defaults = defaults, .modelLocations = {}, .removeRetiredKeys = {}, .whisperModelIsValid = {}});
    };
    return services;
}
