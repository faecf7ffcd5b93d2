/*
 * Runs an Xvfb server, and optionally openbox on it, as child processes. The constructor starts
 * the server, learns its display number through a pipe and only then starts the window manager,
 * which needs that name to connect. A failure at either step is kept in error_ rather than thrown,
 * and makes running() false. The free functions below spawn, poll and stop the children and edit
 * environment lists.
 */
#include "support/VirtualDisplay.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;

// The result points into the strings themselves, so they must outlive it and stay unchanged. The
// closing null is where posix_spawnp() stops reading.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Takes both lists by value because posix_spawnp() wants mutable char pointers. A negative dupFrom
// passes no extra descriptor on.
pid_t spawnWith(std::vector<std::string> argv, std::vector<std::string> env, int dupFrom, int dupTo) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (dupFrom >= 0) posix_spawn_file_actions_adddup2(&actions, dupFrom, dupTo);
    // Keep the test's output readable: the servers' chatter goes nowhere.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    auto args = pointers(argv);
    auto envp = pointers(env);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// True at most once per child: the successful waitpid() also reaps it, and later calls fail and
// give false.
bool exited(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == pid;
}

} // namespace

pid_t spawnProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    return spawnWith(argv, environment, -1, -1);
}

void stopProcess(pid_t pid, int graceMilliseconds) {
    if (pid <= 0) return;
    // ESRCH means the pid is gone, for example an openbox already reaped by exited() during
    // startup. A child that ended unreaped still accepts the signal and is collected in the loop
    // below.
    if (kill(pid, SIGTERM) != 0 && errno == ESRCH) {
        waitpid(pid, nullptr, WNOHANG);
        return;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(graceMilliseconds);
    while (Clock::now() < deadline) {
        if (exited(pid)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

void setVariable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
    // The match is anchored at the start and includes the "=", so setting DISPLAY leaves
    // WAYLAND_DISPLAY alone.
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
    env.push_back(name + "=" + value);
}

// A display that cannot be opened also gives false.
bool selectionOwned(const std::string& display, const char* selection) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    const bool owned = XGetSelectionOwner(x, XInternAtom(x, selection, False)) != None;
    XCloseDisplay(x);
    return owned;
}

VirtualDisplay::VirtualDisplay(VirtualDisplayOptions options) {
    startServer(options);
    if (error_.empty() && options.windowManager) startWindowManager();
}

VirtualDisplay::~VirtualDisplay() { stop(); }

// The window manager goes first because it is a client of the server. Resetting the pids to -1
// makes a second call, such as the destructor's, do nothing.
void VirtualDisplay::stop() {
    stopProcess(windowManagerPid_);
    windowManagerPid_ = -1;
    stopProcess(serverPid_);
    serverPid_ = -1;
}

void VirtualDisplay::startServer(const VirtualDisplayOptions& options) {
    int fds[2];
    // Both ends close on exec; the duplicate made for the child does not carry that flag, so Xvfb
    // keeps it.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // The server writes its display number to fd 3 of its own once it accepts clients.
    constexpr int childFd = 3;
    std::vector<std::string> argv{"Xvfb", "-displayfd", std::to_string(childFd), "-screen", "0", options.screen,
                                  "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), options.serverArguments.begin(), options.serverArguments.end());
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    serverPid_ = spawnWith(argv, env, fds[1], childFd);
    // With our write end closed, an Xvfb that dies early causes end of file, and the loop below
    // stops at once instead of waiting out its 20 seconds.
    close(fds[1]);
    if (serverPid_ <= 0) {
        close(fds[0]);
        error_ = "Xvfb could not be started (is the xvfb package installed?)";
        return;
    }
    std::string number;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // A negative timeout would make poll() wait without limit, so a deadline that has just
        // passed becomes 0.
        if (poll(&p, 1, left > 0 ? left : 0) <= 0) break;
        char buffer[32];
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        number.append(buffer, size_t(n));
        // The number may arrive in pieces and the newline ends it: "9" followed by "9\n" gives the
        // name ":99".
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
        error_ = "Xvfb did not report a display number";
        stopProcess(serverPid_);
        serverPid_ = -1;
        return;
    }
    name_ = ":" + number;
}

void VirtualDisplay::startWindowManager() {
    windowManagerPid_ = spawnProcess({"openbox", "--sm-disable"}, environment());
    if (windowManagerPid_ <= 0) {
        error_ = "openbox could not be started (is the openbox package installed?)";
        return;
    }
    // Ready once the manager has published its check window on the root.
    Display* x = XOpenDisplay(name_.c_str());
    if (!x) {
        error_ = "cannot open " + name_;
        return;
    }
    Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    bool ready = false;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    // Polls the root window every 20 ms until the property holds one window id. An openbox that
    // has exited ends the wait early, since it can no longer set it.
    while (!ready && Clock::now() < deadline) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &count,
                               &after, &data) == Success &&
            count == 1)
            ready = true;
        if (data) XFree(data);
        if (!ready) {
            if (exited(windowManagerPid_)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    XCloseDisplay(x);
    if (!ready) error_ = "openbox did not come up on " + name_;
}

void VirtualDisplay::exportToEnvironment() const { setenv("DISPLAY", name_.c_str(), 1); }

std::vector<std::string> VirtualDisplay::environment() const {
    // The inherited DISPLAY is dropped before ours is added, because with two entries a client's
    // getenv() would typically find the old one first.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + name_);
    return env;
}

} // namespace TestSupport
