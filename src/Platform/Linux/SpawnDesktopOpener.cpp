#include "Platform/Linux/SpawnDesktopOpener.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

extern char** environ;

namespace Platform::Linux {

namespace {

bool plainPanelName(const std::string& panel) {
    // A panel name, never something the program could read as an option.
    return !panel.empty() && panel.size() < 64 && panel.front() >= 'a' && panel.front() <= 'z' &&
           std::all_of(panel.begin(), panel.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

} // namespace

bool SpawnDesktopOpener::spawnDetached(const std::vector<std::string>& argv) {
    if (argv.empty()) return false;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
    // glibc reports a program that cannot be executed here, as the error of the call.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

bool SpawnDesktopOpener::openSettingsPanel(const std::string& panel) {
    if (!plainPanelName(panel)) return false;
    return spawnDetached({"gnome-control-center", panel});
}

bool SpawnDesktopOpener::openURL(const std::string& url) {
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return false;
    if (url.find_first_of("\r\n") != std::string::npos) return false;
    return spawnDetached({"xdg-open", url});
}

} // namespace Platform::Linux
