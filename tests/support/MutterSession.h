#pragma once
// A headless GNOME compositor of one test's own: `mutter --headless --wayland
// --virtual-monitor 1280x800` (Debian 12's mutter 43), with its own runtime
// folder and D-Bus session bus, and keys sent through mutter's own remote
// desktop interface (org.gnome.Mutter.RemoteDesktop on that bus, which asks
// no consent). mutter alone runs no GNOME Shell, so no custom shortcut and no
// portal: what it shows is the compositor's side. Stopped by process id.
//
//   if (auto why = TestSupport::MutterSession::unavailableReason()) GTEST_SKIP() << *why;
//   TestSupport::MutterSession gnome;
//   ASSERT_TRUE(gnome.running()) << gnome.error();
//   gnome.tap(KEY_H);   // an evdev key code

#include "support/DesktopSession.h"
#include "support/PrivateBus.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace TestSupport {

class MutterSession {
public:
    static std::optional<std::string> unavailableReason();

    MutterSession();
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    bool running() const { return pid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    std::string waylandSocket() const { return runtimeDir_ + "/wayland-hw"; }
    const std::string& busAddress() const { return bus_.address(); }

    // The caller's environment with this compositor's display and bus (XDG_CURRENT_DESKTOP=GNOME).
    std::vector<std::string> environment() const;

    // Keys through the remote desktop session; false when mutter refused one.
    bool key(std::uint32_t evdevKey, bool pressed);
    bool tap(std::uint32_t evdevKey) { return key(evdevKey, true) && key(evdevKey, false); }

    void stop();

private:
    bool startRemoteDesktop();

    PrivateBus bus_;
    std::string runtimeDir_, error_, remoteSession_;
    pid_t pid_ = -1;
    GDBusConnection* connection_ = nullptr;
};

} // namespace TestSupport
