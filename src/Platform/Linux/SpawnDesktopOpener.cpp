/*
 * Opens settings panels and web links by starting the desktop's own programs, without waiting for
 * them to finish. A panel name is checked, turned into a list of candidate commands for the
 * current desktop, and the commands are tried in order until one starts. Links go to xdg-open.
 */
#include "Platform/Linux/SpawnDesktopOpener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace Platform::Linux {

namespace {

// Accepts 1 to 63 characters, starting with a lowercase letter: "universal-access" passes, "-x"
// and "Sound" do not.
bool plainPanelName(const std::string& panel) {
    // A panel name, never something the program could read as an option.
    return !panel.empty() && panel.size() < 64 && panel.front() >= 'a' && panel.front() <= 'z' &&
           std::all_of(panel.begin(), panel.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

} // namespace

// True means that the program started, not that it succeeded. The argument pointers refer into
// `argv`, which has to last only for the spawn call.
bool SpawnDesktopOpener::spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    // glibc reports a program that cannot be executed here, as the error of the call.
    std::thread([pid] {
        // Reaps the child when it exits; otherwise it would stay a zombie for as long as this
        // process runs.
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

std::vector<std::vector<std::string>> SpawnDesktopOpener::panelCommands(const std::string& desktop,
                                                                        const std::string& panel) {
    // XDG_CURRENT_DESKTOP is a colon-separated list, most specific first.
    auto names = [&](std::initializer_list<const char*> wanted) {
        std::size_t start = 0;
        while (start <= desktop.size()) {
            // The last name has no colon, and min() turns npos into the string's length. For
            // "ubuntu:GNOME" the ends are 6 and 12; start then becomes 13 and the loop stops.
            // Names are compared whole, with case.
            const std::size_t end = std::min(desktop.find(':', start), desktop.size());
            const std::string name = desktop.substr(start, end - start);
            for (const char* w : wanted)
                if (name == w) return true;
            start = end + 1;
        }
        return false;
    };
    using Commands = std::vector<std::vector<std::string>>;
    const bool sound = panel == "sound", access = panel == "universal-access", keyboard = panel == "keyboard";
    if (names({"KDE"})) {
        const char* module = sound ? "kcm_pulseaudio" : access ? "kcm_access" : keyboard ? "kcm_keyboard" : nullptr;
        if (!module) return {};
        // Two names for the same program; the second is tried only if the first cannot be started.
        return Commands{{"systemsettings", module}, {"systemsettings5", module}};
    }
    if (names({"XFCE"})) {
        if (sound) return {{"pavucontrol"}};
        if (access) return {{"xfce4-accessibility-settings"}};
        if (keyboard) return {{"xfce4-keyboard-settings"}};
        return {};
    }
    if (names({"MATE"})) {
        if (sound) return {{"mate-volume-control"}};
        if (access) return {{"mate-at-properties"}};
        if (keyboard) return {{"mate-keyboard-properties"}};
        return {};
    }
    // Cinnamon gets the panel name as it came, unlike the desktops above, which know only the
    // three panels.
    if (names({"X-Cinnamon", "Cinnamon"})) return {{"cinnamon-settings", panel}};
    if (names({"LXQt"})) {
        if (sound) return {{"pavucontrol-qt"}, {"pavucontrol"}};
        if (keyboard) return {{"lxqt-config-input"}};
        return {};
    }
    Commands commands{{"gnome-control-center", panel}};
    // The GNOME command is also the guess for an unknown desktop, so sound gets a second choice
    // there.
    if (!names({"GNOME", "Unity", "Budgie"}) && sound) commands.push_back({"pavucontrol"});
    return commands;
}

// False when the name is refused, the desktop has no command for it, or none of the commands
// starts.
bool SpawnDesktopOpener::openSettingsPanel(const std::string& panel) {
    if (!plainPanelName(panel)) return false;
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    for (const auto& argv : panelCommands(desktop ? desktop : "", panel))
        if (spawnDetached(argv)) return true;
    return false;
}

bool SpawnDesktopOpener::openURL(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    if (url.find_first_of("\r\n") != std::string::npos) return false;
    return spawnDetached({"xdg-open", url});
}

} // namespace Platform::Linux
