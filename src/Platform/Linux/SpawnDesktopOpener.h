#pragma once
// Platform::DesktopOpener by starting "gnome-control-center <panel>" or
// "xdg-open <url>" as a child, found on PATH, without a shell. The child is
// reaped on a thread of its own; an open counts when the program started.
//
//   Platform::Linux::SpawnDesktopOpener opener;
//   opener.openKeyboardSettings();

#include <string>
#include <vector>

#include "Platform/DesktopOpener.h"

namespace Platform::Linux {

class SpawnDesktopOpener final : public DesktopOpener {
public:
    bool openKeyboardSettings() override { return openSettingsPanel("keyboard"); }
    bool openSettingsPanel(const std::string& panel) override;
    bool openURL(const std::string& url) override;

    // Starts argv (argv[0] looked up on PATH); false when it cannot start.
    static bool spawnDetached(const std::vector<std::string>& argv);
};

} // namespace Platform::Linux
