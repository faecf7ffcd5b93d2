#pragma once
// A headless GNOME compositor of one test's own: `mutter --headless --wayland
// --virtual-monitor 1280x800` (Debian 12's mutter 43), with its own runtime
// folder and D-Bus session bus, and keys sent through mutter's own remote
// desktop interface (org.gnome.Mutter.RemoteDesktop on that bus, which asks
// no consent). mutter alone runs no GNOME Shell, so no custom shortcut and no
// portal: what it shows is the compositor's side. With XWayland on, mutter
// tells its display only to the programs it starts, so it starts one that
// writes it down and waits. Stopped by process id.
//
//   if (auto why = TestSupport::MutterSession::unavailableReason()) GTEST_SKIP() << *why;
//   TestSupport::MutterSession gnome({.xwayland = true, .accessibility = true});
//   ASSERT_TRUE(gnome.running()) << gnome.error();
//   gnome.tap(KEY_H);   // an evdev key code

#include "support/DesktopSession.h"
#include "support/PrivateBus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace TestSupport {

struct MutterSessionOptions {
    // XWayland, as a GNOME session starts it (the application's interface runs there).
    bool xwayland = false;
    // Starts the AT-SPI bus on the session bus, for accessibility clients.
    bool accessibility = false;
    // GNOME Shell (`gnome-shell --headless --wayland`) instead of bare mutter, with
    // a private empty system bus (it looks for logind there). GNOME Shell 43 can
    // crash as it starts: it is started again, up to three times, and notes() says so.
    bool shell = false;
};

class MutterSession {
public:
    static std::optional<std::string> unavailableReason(const MutterSessionOptions& options = {});

    explicit MutterSession(MutterSessionOptions options = {});
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    bool running() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    std::string waylandSocket() const { return runtimeDir_ + "/wayland-hw"; }
    const std::string& busAddress() const { return bus_.address(); }
    const std::string& x11Display() const { return x11Display_; }  // ":N", empty without XWayland

    // The caller's environment with this compositor's displays and bus
    // (XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME); toolkits left to choose.
    std::vector<std::string> environment() const;
    // Sets the variables of environment() in this process (for in-process clients).
    void exportToEnvironment() const;

    // What the start had to do again (GNOME Shell crashed), empty when nothing.
    const std::string& notes() const { return notes_; }
    // gnome-settings-daemon's media-keys plugin, which runs GNOME's custom shortcuts,
    // with this process's environment as it is now (commands it runs inherit it).
    bool startMediaKeys();

    // Keys through the remote desktop session; false when mutter refused one.
    bool key(std::uint32_t evdevKey, bool pressed);
    bool tap(std::uint32_t evdevKey) { return key(evdevKey, true) && key(evdevKey, false); }

    void stop();

private:
    bool startCompositor(const MutterSessionOptions& options);
    bool startRemoteDesktop();
    bool learnX11Display(const std::string& file);
    bool learnShellsX11Display();
    bool startAccessibility();

    PrivateBus bus_;
    std::unique_ptr<PrivateBus> systemBus_;
    std::string runtimeDir_, error_, remoteSession_, x11Display_, xauthority_, notes_;
    pid_t pid_ = -1;
    pid_t mediaKeysPid_ = -1;
    pid_t waiterPid_ = -1;  // the program mutter started to learn its X display
    GDBusConnection* connection_ = nullptr;
};

} // namespace TestSupport
