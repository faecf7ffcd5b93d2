#pragma once
// A headless sway session of one test's own: wlroots' headless backend with
// the pixman renderer and no input devices, XWayland on, its own runtime
// folder and D-Bus session bus, and our virtual keyboard as the seat's only
// keyboard. sway will not run as root, so a root test runs it as the
// unprivileged user "hushwright-sway" (made here on first use); the runtime
// folder belongs to that user and stays readable by the test's root process.
// Everything started is stopped by process id when the object goes away.
//
//   if (auto why = TestSupport::SwaySession::unavailableReason()) GTEST_SKIP() << *why;
//   TestSupport::SwaySession sway;
//   ASSERT_TRUE(sway.running()) << sway.error();
//   sway.bind("F13", "echo press >> " + file, "echo release >> " + file);
//   sway.keyboard().tap(KEY_F13);
//   auto receiver = sway.start({"gtk3_receiver"});   // a native Wayland client of this session
//
// Clients get WAYLAND_DISPLAY as the socket's absolute path, so they keep
// their own XDG_RUNTIME_DIR (the running-instance socket wants one of the
// caller's own).

#include "support/DesktopSession.h"
#include "support/PrivateBus.h"
#include "support/VirtualKeyboard.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace TestSupport {

// The full path of `program` on PATH, none when it is not installed.
std::optional<std::string> findOnPath(const std::string& program);

struct SwaySessionOptions {
    bool xwayland = true;
    // Starts the AT-SPI bus on the session bus (by activation), for accessibility clients.
    bool accessibility = false;
};

class SwaySession {
public:
    // Why no sway session can run here (sway or XWayland not installed), or none.
    static std::optional<std::string> unavailableReason(const SwaySessionOptions& options = {});

    explicit SwaySession(SwaySessionOptions options = {});
    ~SwaySession();
    SwaySession(const SwaySession&) = delete;
    SwaySession& operator=(const SwaySession&) = delete;

    bool running() const { return swayPid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }

    const std::string& runtimeDir() const { return runtimeDir_; }
    const std::string& waylandDisplay() const { return waylandDisplay_; }  // the socket's name, "wayland-1"
    std::string waylandSocket() const { return runtimeDir_ + "/" + waylandDisplay_; }
    const std::string& x11Display() const { return x11Display_; }  // ":N", empty without XWayland
    const std::string& swaySocket() const { return swaySocket_; }  // for SWAYSOCK and swaymsg -s
    const std::string& busAddress() const { return bus_.address(); }
    pid_t swayPid() const { return swayPid_; }

    // The seat's keyboard.
    VirtualKeyboard& keyboard() { return *keyboard_; }

    // The caller's environment for a client of this session: WAYLAND_DISPLAY (absolute),
    // DISPLAY (XWayland), SWAYSOCK, the session bus, XDG_SESSION_TYPE=wayland and
    // XDG_CURRENT_DESKTOP=sway; toolkits left to choose Wayland.
    std::vector<std::string> environment() const;
    // The same for an X11 client on XWayland: WAYLAND_DISPLAY removed, toolkits told to use X11.
    std::vector<std::string> x11Environment() const;
    // A test receiver's: natively on Wayland with its toolkit held to it, or on XWayland;
    // Qt's accessibility bridge on either way.
    std::vector<std::string> receiverEnvironment(bool onXWayland) const;
    // Sets the variables of environment() in this process (for in-process clients).
    void exportToEnvironment() const;

    // Runs one sway command through swaymsg on this session's socket; true when sway accepted it.
    bool command(const std::string& command, std::string* reply = nullptr) const;
    // `bindsym --no-repeat KEY exec PRESS` and `bindsym --release KEY exec RELEASE` (sh -c, as the sway user).
    bool bind(const std::string& key, const std::string& pressCommand, const std::string& releaseCommand) const;
    // The same pair, but its edges come back to this process (as `edge(true)` for the press and
    // `edge(false)` for the release, on a thread of the session's), so a binding can run a command
    // as the test's own user, as a user's compositor would: sway runs as another user here.
    // One such binding per session.
    bool bindToCaller(const std::string& key, std::function<void(bool pressed)> edge);
    // Ends the thread that calls `edge`, waiting for a call under way: call it before anything
    // `edge` reaches goes. Edges after it are dropped; stop() does it too.
    void endCallerBinding();
    // A socket of the caller's own that carries sway's IPC both ways: sway runs as another
    // user here, and the application speaks only to a sway socket of its own user. Made on
    // first use; empty when it could not be.
    std::string callerSwaySocket();
    // Runs a program (found on PATH) as a client with environment() (or x11Environment()).
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, bool onXWayland = false) const;
    // Waits until a window of `pid` is mapped, then gives it the focus; true once sway reports it focused.
    bool focusWindowOf(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    // The process id of the focused window, 0 when none.
    pid_t focusedPid() const;
    // How a window of `pid` is shown: "xdg_shell" (native Wayland), "xwayland", or "" when none is mapped.
    std::string windowShell(pid_t pid) const;
    // The keyboards on the seat (ours among them), -1 when sway could not be asked.
    int keyboards() const;
    // A folder the sway user may write (for the output of bound commands).
    std::string writableFolder() const { return runtimeDir_; }

    void stop();

private:
    bool prepareUser();
    bool startSway(const SwaySessionOptions& options);
    std::string logTail() const;
    nlohmann::json query(const char* type) const;  // swaymsg -t TYPE, null when it failed
    nlohmann::json tree() const;                   // get_tree

    SwaySessionOptions options_;
    PrivateBus bus_{true};  // its accessibility bus apart from every other session's
    std::string runtimeDir_, clientRuntimeDir_, waylandDisplay_, x11Display_, swaySocket_, error_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    pid_t swayPid_ = -1;
    std::unique_ptr<VirtualKeyboard> keyboard_;
    int edgeFifo_ = -1;
    std::thread edgeReader_;
    std::string relaySocket_;
    int relayListener_ = -1, relayWake_ = -1;
    std::vector<std::thread> relays_;
};

} // namespace TestSupport
