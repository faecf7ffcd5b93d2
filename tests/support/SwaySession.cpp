/*
 * Runs a headless sway compositor for tests, with a session bus, a virtual keyboard and, on
 * request, XWayland. The constructor brings these up in order and gives up at the first failure,
 * leaving the reason in error_. The sockets and the display name found while sway starts then feed
 * the environments, commands and queries, and each command or query runs swaymsg once. Two
 * optional helpers use threads: one turns key bindings into calls of a function, the other relays
 * sway's socket to a path in the clients' folder. stop() ends those threads before it ends sway
 * and deletes both folders.
 */
#include "support/SwaySession.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <poll.h>
#include <csignal>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The account sway runs under when the tests run as root; prepareUser() makes it when it does not
// exist yet.
constexpr const char* swayUser = "hushwright-sway";

// The match includes the equals sign and starts at the front, so removing DISPLAY leaves
// WAYLAND_DISPLAY in place.
void unset(std::vector<std::string>& env, const std::string& name) {
    std::erase_if(env, [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

// Builds the null-terminated array that execve expects. The pointers lead into the given strings,
// which must outlive the result and stay unchanged while it is used.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The exit status of a program run to its end, its output in `output`; -1 when it did not end.
int runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* output) {
    ChildProcess child(argv, env);
    if (!child.running()) return -1;
    child.closeInput();
    auto collected = child.readAll(std::chrono::seconds(10));
    if (output) *output = std::move(collected);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < deadline) {
        // Death by a signal gives -1 as well, so a caller that compares with 0 sees it as a
        // failure.
        if (::waitpid(child.pid(), &status, WNOHANG) == child.pid()) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// Searches depth first: the node itself, then its tiled children, then its floating ones. The
// result points into the given json, so that must outlive it.
template <typename Predicate>
const nlohmann::json* findNode(const nlohmann::json& node, const Predicate& wanted) {
    if (wanted(node)) return &node;
    for (const char* children : {"nodes", "floating_nodes"})
        if (auto it = node.find(children); it != node.end() && it->is_array())
            for (const auto& child : *it)
                if (auto* found = findNode(child, wanted)) return found;
    return nullptr;
}

} // namespace

// Skips empty PATH entries, which a shell would read as the current folder, and falls back to
// /usr/bin and /bin when PATH is not set.
std::optional<std::string> findOnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = folder + "/" + program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Reports the first program that is missing. xhost is needed beside Xwayland because the
// configuration written by startSway() runs it to let root's clients in.
std::optional<std::string> SwaySession::unavailableReason(const SwaySessionOptions& options) {
    if (!findOnPath("sway") || !findOnPath("swaymsg")) return "sway is not installed (Debian package sway)";
    if (options.xwayland && !findOnPath("Xwayland")) return "XWayland is not installed (Debian package xwayland)";
    if (options.xwayland && !findOnPath("xhost")) return "xhost is not installed (Debian package x11-xserver-utils)";
    if (options.accessibility && !findOnPath("dbus-send")) return "dbus-send is not installed (Debian package dbus)";
    return std::nullopt;
}

// An early return still completes the constructor, so the destructor runs later and stop() cleans
// up whatever had been made by then.
SwaySession::SwaySession(SwaySessionOptions options) : options_(options) {
    if (auto why = unavailableReason(options)) {
        error_ = *why;
        return;
    }
    if (bus_.address().empty()) {
        error_ = "the session bus (dbus-daemon) did not start";
        return;
    }
    // Clients get a folder that stays with the calling user, because runtimeDir_ is handed to
    // another account when the tests run as root.
    char clients[] = "/tmp/hushwright-sway-clients.XXXXXX";
    if (!::mkdtemp(clients)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    clientRuntimeDir_ = clients;
    if (!prepareUser() || !startSway(options)) return;
    // The keyboard connects to the Wayland socket, whose name is known only after startSway() has
    // succeeded.
    keyboard_ = std::make_unique<VirtualKeyboard>(waylandSocket());
    if (!keyboard_->ready()) {
        error_ = "the virtual keyboard: " + keyboard_->error();
        return;
    }
    if (options.accessibility) {
        std::string output;
        // The address in the reply is not used. Asking for it makes the session bus launch the
        // accessibility service, so a failure shows here and not halfway through a test.
        if (runToEnd({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                      "org.a11y.Bus.GetAddress"},
                     environment(), &output) != 0)
            error_ = "the accessibility bus did not start: " + output;
    }
}

SwaySession::~SwaySession() { stop(); }

void SwaySession::endCallerBinding() {
    if (edgeReader_.joinable()) {
        // The reader holds the FIFO open for writing too, so it sees no end: tell it.
        const char quit[] = "quit\n";
        // The terminating zero is left out: the 5 bytes are "quit" and the newline at which the
        // reader splits its input.
        [[maybe_unused]] auto written = ::write(edgeFifo_, quit, sizeof quit - 1);
        edgeReader_.join();
    }
    // Closed only after the join, since the reader thread reads from this same descriptor.
    if (edgeFifo_ >= 0) ::close(edgeFifo_);
    edgeFifo_ = -1;
}

// The order matters: the keyboard and the relay are clients of sway, so they go first, and the
// folders go last because sway's sockets and log live in them.
void SwaySession::stop() {
    keyboard_.reset();
    endCallerBinding();
    if (relayWake_ >= 0) {
        const std::uint64_t one = 1;
        // No thread reads the eventfd, they only poll it, so this single write keeps it readable
        // and wakes the accepting thread and the pumps alike.
        [[maybe_unused]] auto written = ::write(relayWake_, &one, sizeof one);
        // The accepting thread joins its pumps before it returns, so joining it covers them too.
        // Only then may the descriptors they poll be closed.
        for (auto& relay : relays_) relay.join();
        relays_.clear();
        ::close(relayListener_);
        ::close(relayWake_);
        relayListener_ = relayWake_ = -1;
        relaySocket_.clear();
    }
    // sway ends its XWayland with it.
    stopProcess(swayPid_);
    swayPid_ = -1;
    for (auto* folder : {&runtimeDir_, &clientRuntimeDir_}) {
        if (folder->empty()) continue;
        // With an error code, remove_all reports a file it cannot delete instead of throwing,
        // which inside the destructor would end the process.
        std::error_code ignored;
        fs::remove_all(*folder, ignored);
        folder->clear();
    }
}

// Picks the account for sway and makes its runtime folder. Any user but root keeps its own ids;
// root switches to the swayUser account, because sway refuses to run as root.
bool SwaySession::prepareUser() {
    uid_ = ::getuid();
    gid_ = ::getgid();
    if (uid_ == 0) {
        passwd* user = ::getpwnam(swayUser);
        if (!user) {
            // Idempotent: a test running beside us may have made it meanwhile.
            runToEnd({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                      "/usr/sbin/nologin", swayUser},
                     {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, nullptr);
            // This second lookup decides, not the exit status of useradd, which also fails when
            // the account has just been made by someone else.
            user = ::getpwnam(swayUser);
        }
        if (!user) {
            error_ = std::string("sway refuses root and the user ") + swayUser + " could not be made (useradd)";
            return false;
        }
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    char folder[] = "/tmp/hushwright-sway.XXXXXX";
    if (!::mkdtemp(folder)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    runtimeDir_ = folder;
    // sway creates its sockets in this folder under its own account, so it must own the folder.
    // Mode 0700 keeps other ordinary users out.
    if (::chown(folder, uid_, gid_) != 0 || ::chmod(folder, 0700) != 0) {
        error_ = std::string("the runtime folder: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Starts sway and then waits in stages that share one deadline of 20 seconds: both sockets appear,
// sway answers a version request and, with XWayland, the display file appears. A sway that ends
// meanwhile is reported at once with the end of its log.
bool SwaySession::startSway(const SwaySessionOptions& options) {
    const auto config = runtimeDir_ + "/config";
    {
        // The enclosing scope closes the stream, so the whole configuration is written out before
        // sway reads it.
        std::ofstream out(config);
        out << "focus_follows_mouse no\n";
        // The display name goes to display.part first and is then renamed, so the wait further
        // down does not meet a file that is still empty.
        if (options.xwayland) {
            // XWayland lets in only its own user; root's clients are let in before DISPLAY is told.
            out << "xwayland enable\n"
                << "exec sh -c 'xhost +si:localuser:root >/dev/null && printf %s \"$DISPLAY\" > " << runtimeDir_
                << "/display.part && mv " << runtimeDir_ << "/display.part " << runtimeDir_ << "/display'\n";
        } else {
            out << "xwayland disable\n";
        }
    }
    if (::chown(config.c_str(), uid_, gid_) != 0) {
        error_ = "the sway configuration could not be handed to its user";
        return false;
    }

    // unavailableReason() has found sway on PATH before this runs, so the optional holds a value.
    std::vector<std::string> argv{*findOnPath("sway"), "-c", config};
    // sway gets an environment built from scratch, so the desktop the tests run on does not leak
    // into it. The headless backend needs no screen and pixman draws on the CPU.
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin",
                                 "HOME=" + runtimeDir_,
                                 "XDG_RUNTIME_DIR=" + runtimeDir_,
                                 "XDG_CONFIG_HOME=" + runtimeDir_,
                                 "LANG=C.UTF-8",
                                 "WLR_BACKENDS=headless",
                                 "WLR_LIBINPUT_NO_DEVICES=1",
                                 "WLR_RENDERER=pixman"};
    // The arrays are built before the fork: allocating in the child could deadlock if another
    // thread held the allocator's lock at that moment.
    auto args = pointers(argv);
    auto envp = pointers(env);
    const auto log = runtimeDir_ + "/sway.log";
    // Close-on-exec covers these two descriptors only; the copies that dup2 makes in the child
    // stay open for sway.
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool dropRoot = ::getuid() == 0;
    const uid_t uid = uid_;
    const gid_t gid = gid_;
    const char* folder = runtimeDir_.c_str();
    // Lets the child notice a parent that died before the death signal was set up: getppid() then
    // gives another pid and the child exits.
    const pid_t parent = ::getpid();
    swayPid_ = ::fork();
    if (swayPid_ == 0) {
        // Only async-signal-safe calls from here on.
        if (nullFd >= 0) ::dup2(nullFd, STDIN_FILENO);
        if (logFd >= 0) {
            ::dup2(logFd, STDOUT_FILENO);
            ::dup2(logFd, STDERR_FILENO);
        }
        // Groups first, then the gid, then the uid: once the uid has changed, the process has lost
        // the right to change the others.
        if (dropRoot && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        // After the change of user, which clears it: a killed test process (a timeout) takes sway
        // and its XWayland with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(126);
        if (::chdir(folder) != 0) ::_exit(126);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    if (logFd >= 0) ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    if (swayPid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(20);
    // Reaps sway when it has ended. swayPid_ is reset because the system may give the pid to
    // another process, which stop() must not end.
    auto exited = [&] {
        int status = 0;
        if (::waitpid(swayPid_, &status, WNOHANG) != swayPid_) return false;
        swayPid_ = -1;
        error_ = "sway ended at start-up: " + logTail();
        return true;
    };
    while (Clock::now() < deadline && (waylandDisplay_.empty() || swaySocket_.empty())) {
        if (exited()) return false;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(runtimeDir_, ignored)) {
            const auto name = entry.path().filename().string();
            // The lock file beside the socket has a dot in its name, so wayland-1 is taken and
            // wayland-1.lock is not.
            if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos) waylandDisplay_ = name;
            if (name.rfind("sway-ipc.", 0) == 0 && name.ends_with(".sock")) swaySocket_ = entry.path().string();
        }
        if (waylandDisplay_.empty() || swaySocket_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Accepting commands once it answers on its socket.
    bool answers = false;
    while (!swaySocket_.empty() && !answers && Clock::now() < deadline) {
        if (exited()) return false;
        answers = runToEnd({"swaymsg", "-s", swaySocket_, "-t", "get_version"}, {"PATH=/usr/bin:/bin"}, nullptr) == 0;
        if (!answers) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!answers) {
        error_ = "sway did not come up: " + logTail();
        return false;
    }
    if (options.xwayland) {
        const auto file = runtimeDir_ + "/display";
        while (!fs::exists(file) && Clock::now() < deadline) {
            if (exited()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(file);
        std::getline(in, x11Display_);
        if (x11Display_.empty()) {
            error_ = "XWayland did not come up: " + logTail();
            return false;
        }
    }
    return true;
}

// Returns at most the last 2000 bytes: a log of 2500 bytes is given from offset 500 on. A log that
// cannot be opened gives an empty string.
std::string SwaySession::logTail() const {
    std::ifstream in(runtimeDir_ + "/sway.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Starts from a copy of the caller's environment and points it at this session's compositor, bus
// and X display. This process itself is not changed; exportToEnvironment() does that.
std::vector<std::string> SwaySession::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    setVariable(env, "WAYLAND_DISPLAY", waylandSocket());
    // GTK will not open a Wayland display without a runtime folder of its own.
    if (!std::getenv("XDG_RUNTIME_DIR")) setVariable(env, "XDG_RUNTIME_DIR", clientRuntimeDir_);
    // Without XWayland an inherited DISPLAY would lead clients to an X server outside the session,
    // so it is removed.
    if (!x11Display_.empty()) setVariable(env, "DISPLAY", x11Display_);
    else unset(env, "DISPLAY");
    setVariable(env, "SWAYSOCK", swaySocket_);
    setVariable(env, "DBUS_SESSION_BUS_ADDRESS", bus_.address());
    setVariable(env, "XDG_SESSION_TYPE", "wayland");
    setVariable(env, "XDG_CURRENT_DESKTOP", "sway");
    // Inherited values could force a toolkit backend or point clients at another accessibility bus
    // or another compositor.
    for (const char* name : {"QT_QPA_PLATFORM", "GDK_BACKEND", "AT_SPI_BUS_ADDRESS", "HYPRLAND_INSTANCE_SIGNATURE"})
        unset(env, name);
    return env;
}

// Removing WAYLAND_DISPLAY alone would leave the choice to the toolkit, so the X11 backends of GTK
// and Qt are named as well. DISPLAY is present only when the session was started with XWayland.
std::vector<std::string> SwaySession::x11Environment() const {
    auto env = environment();
    unset(env, "WAYLAND_DISPLAY");
    setVariable(env, "GDK_BACKEND", "x11");
    setVariable(env, "QT_QPA_PLATFORM", "xcb");
    return env;
}

std::vector<std::string> SwaySession::receiverEnvironment(bool onXWayland) const {
    auto env = onXWayland ? x11Environment() : environment();
    if (!onXWayland) {
        // Natively or not at all: a toolkit quietly falling back to XWayland would prove nothing.
        setVariable(env, "GDK_BACKEND", "wayland");
        setVariable(env, "QT_QPA_PLATFORM", "wayland");
    }
    // Makes Qt offer its accessibility tree even when no assistive program has asked for it.
    setVariable(env, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    return env;
}

// Applies environment() to this process, for code under test that reads its own variables. setenv
// must not run while another thread calls getenv, so call this while no other thread reads the
// environment.
void SwaySession::exportToEnvironment() const {
    for (const auto& entry : environment()) {
        const auto eq = entry.find('=');
        const auto name = entry.substr(0, eq);
        const char* now = std::getenv(name.c_str());
        // Inherited entries are already in place, so only those that are missing or differ are
        // written.
        if (!now || entry.substr(eq + 1) != now) ::setenv(name.c_str(), entry.c_str() + eq + 1, 1);
    }
    // environment() merely leaves these names out, and the loop above sets but does not remove, so
    // they are unset here. The same goes for DISPLAY without XWayland.
    for (const char* name : {"QT_QPA_PLATFORM", "GDK_BACKEND", "AT_SPI_BUS_ADDRESS", "HYPRLAND_INSTANCE_SIGNATURE"})
        ::unsetenv(name);
    if (x11Display_.empty()) ::unsetenv("DISPLAY");
}

bool SwaySession::command(const std::string& text, std::string* reply) const {
    if (swaySocket_.empty()) return false;
    std::string output;
    // The double dash ends swaymsg's own options, so dashes in the text, as in --no-repeat, reach
    // sway.
    const int status = runToEnd({"swaymsg", "-s", swaySocket_, "--", text}, {"PATH=/usr/bin:/bin"}, &output);
    if (reply) *reply = output;
    // swaymsg answers [{"success": true}] per command; a refused command exits non-zero.
    return status == 0 && output.find("\"success\": false") == std::string::npos;
}

// A key gets two bindings, one for the press without autorepeat and one for the release. The
// second is sent only when sway accepts the first.
bool SwaySession::bind(const std::string& key, const std::string& pressCommand, const std::string& releaseCommand) const {
    return command("bindsym --no-repeat " + key + " exec " + pressCommand) &&
           command("bindsym --release " + key + " exec " + releaseCommand);
}

// Reports a key's presses and releases to a function in this process: sway runs an echo into a
// FIFO and a thread reads the lines. While the FIFO is open, a second call returns false.
bool SwaySession::bindToCaller(const std::string& key, std::function<void(bool pressed)> edge) {
    if (edgeFifo_ >= 0 || runtimeDir_.empty()) return false;
    const auto fifo = runtimeDir_ + "/edges";
    // The echo commands run under sway's account, so that account must own the FIFO to open it
    // with mode 0600.
    if (::mkfifo(fifo.c_str(), 0600) != 0 || ::chown(fifo.c_str(), uid_, gid_) != 0) return false;
    edgeFifo_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (edgeFifo_ < 0) return false;
    // The function runs on this reader thread, so it must guard what it shares with the test, and
    // it must not call stop(), which joins the thread.
    edgeReader_ = std::thread([fd = edgeFifo_, edge = std::move(edge)] {
        std::string pending;
        char buffer[256];
        for (;;) {
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            pending.append(buffer, std::size_t(n));
            // A read can end inside a line or hold several: "press\nrel" makes one call and keeps
            // "rel" until the rest arrives.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const auto line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "quit") return;
                if (line == "press" || line == "release") edge(line == "press");
            }
        }
    });
    // One write(2) of a short line each: whole even with both edges in the FIFO at once. Opened
    // for reading and writing, so a command never waits for a reader that has gone.
    return bind(key, "echo press 1<> " + fifo, "echo release 1<> " + fifo);
}

namespace {

// Returns a listening or connected descriptor that the caller must close, or -1.
int unixSocket(const std::string& path, bool listening) {
    sockaddr_un address{};
    // The path must leave room for a terminating zero: with the 108 bytes Linux has here, 107
    // characters fit and 108 are refused.
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto* where = reinterpret_cast<const sockaddr*>(&address);
    const bool ok = listening ? ::bind(fd, where, sizeof address) == 0 && ::listen(fd, 8) == 0
                              : ::connect(fd, where, sizeof address) == 0;
    if (fd >= 0 && !ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Copies bytes both ways between `a` and `b` until either side ends or `wake` is signalled.
void pump(int a, int b, int wake) {
    char buffer[16384];
    // This call owns a and b and closes both when the loop ends; wake is shared with the other
    // threads and stays open.
    for (;;) {
        pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake, POLLIN, 0}};
        // An interrupted poll leaves the revents at zero, so nothing is read and the loop comes
        // round again.
        if (::poll(fds, 3, -1) < 0 && errno != EINTR) break;
        if (fds[2].revents) break;
        bool ended = false;
        for (int i = 0; i < 2 && !ended; ++i) {
            // A hang-up counts as an event too: the read then returns any bytes left or 0, and 0
            // ends the pump.
            if (!fds[i].revents) continue;
            const auto n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ended = true;
                break;
            }
            for (ssize_t done = 0; done < n;) {
                // Index 1 - i is the opposite side, so bytes from a go to b and the reverse. send
                // may take only part: after 10000 of 16384 bytes the next turn sends the other
                // 6384. MSG_NOSIGNAL makes a closed peer an error here; SIGPIPE could end the
                // whole test process.
                const auto w = ::send(fds[1 - i].fd, buffer + done, std::size_t(n - done), MSG_NOSIGNAL);
                if (w <= 0) {
                    ended = true;
                    break;
                }
                done += w;
            }
        }
        if (ended) break;
    }
    ::close(a);
    ::close(b);
}

} // namespace

// Makes the relay on the first call and returns the same path afterwards, or an empty string when
// sway is not up or a socket cannot be made. Each connection to the relay gets its own connection
// to sway and its own pump thread.
std::string SwaySession::callerSwaySocket() {
    if (!relaySocket_.empty() || swaySocket_.empty() || clientRuntimeDir_.empty()) return relaySocket_;
    const auto path = clientRuntimeDir_ + "/sway-ipc.sock";
    relayListener_ = unixSocket(path, true);
    relayWake_ = ::eventfd(0, EFD_CLOEXEC);
    if (relayListener_ < 0 || relayWake_ < 0) return {};
    relaySocket_ = path;
    // The thread works on copies of the descriptors and the path, so it does not touch the
    // session's members.
    relays_.emplace_back([listener = relayListener_, wake = relayWake_, sway = swaySocket_] {
        std::vector<std::thread> pumps;
        for (;;) {
            pollfd fds[2] = {{listener, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int upstream = unixSocket(sway, false);
            // When sway cannot be reached, closing the client lets it see an end at once instead
            // of waiting for a reply.
            if (upstream < 0) {
                ::close(client);
                continue;
            }
            pumps.emplace_back(pump, client, upstream, wake);
        }
        // The pumps poll the same eventfd, so the signal from stop() reaches them as well.
        for (auto& p : pumps) p.join();
    });
    return relaySocket_;
}

std::unique_ptr<ChildProcess> SwaySession::start(const std::vector<std::string>& argv, bool onXWayland) const {
    return std::make_unique<ChildProcess>(argv, onXWayland ? x11Environment() : environment());
}

// Gives null json for each kind of failure: no socket, a failed swaymsg or a reply that does not
// parse.
nlohmann::json SwaySession::query(const char* type) const {
    std::string text;
    if (swaySocket_.empty() ||
        runToEnd({"swaymsg", "-s", swaySocket_, "-r", "-t", type}, {"PATH=/usr/bin:/bin"}, &text) != 0)
        return {};
    // The last argument turns exceptions off, so broken text comes back as a discarded value,
    // replaced by null below.
    auto json = nlohmann::json::parse(text, nullptr, false);
    return json.is_discarded() ? nlohmann::json{} : json;
}

nlohmann::json SwaySession::tree() const { return query("get_tree"); }

int SwaySession::keyboards() const {
    const auto inputs = query("get_inputs");
    // A failed query gives -1, which keeps it apart from a session with 0 keyboards.
    if (!inputs.is_array()) return -1;
    return static_cast<int>(std::count_if(inputs.begin(), inputs.end(), [](const nlohmann::json& input) {
        return input.value("type", std::string()) == "keyboard";
    }));
}

// Gives 0 when no node has the focus, and also when the focused node carries no pid, as with an
// empty workspace.
pid_t SwaySession::focusedPid() const {
    const auto json = tree();
    const auto* node = findNode(json, [](const nlohmann::json& n) { return n.value("focused", false); });
    return node ? node->value("pid", pid_t(0)) : 0;
}

// Tells how a process's window reached sway: xdg_shell for a native Wayland window, xwayland for
// an X11 one. The string is empty while the process has no window.
std::string SwaySession::windowShell(pid_t pid) const {
    const auto json = tree();
    const auto* node = findNode(json, [pid](const nlohmann::json& n) {
        return n.value("pid", pid_t(0)) == pid && n.contains("shell");
    });
    return node ? node->value("shell", std::string()) : std::string();
}

// Tries again every 20 milliseconds, because a process just started may not have its window yet. A
// limit of zero returns false without a try.
bool SwaySession::focusWindowOf(pid_t pid, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    const auto criteria = "[pid=" + std::to_string(pid) + "] focus";
    while (Clock::now() < deadline) {
        // An accepted command is not enough: the tree must also show the focus on this pid.
        if (command(criteria) && focusedPid() == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

} // namespace TestSupport
