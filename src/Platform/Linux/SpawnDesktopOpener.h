#pragma once
// Platform::DesktopOpener by starting the settings program of the desktop in
// use (XDG_CURRENT_DESKTOP: GNOME, KDE, Xfce, MATE, Cinnamon, LXQt; others
// try GNOME's, then the sound mixer) or "xdg-open <url>" as a child, found on
// PATH, without a shell. The child is reaped on a thread of its own; an open
// counts when a program started.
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

    // The programs that show `panel` ("sound", "universal-access", "keyboard")
    // on `desktop` (an XDG_CURRENT_DESKTOP value), in the order to try.
    static std::vector<std::vector<std::string>> panelCommands(const std::string& desktop, const std::string& panel);

    // Starts argv (argv[0] looked up on PATH); false when it cannot start.
    static bool spawnDetached(const std::vector<std::string>& argv);
};

} // namespace Platform::Linux
