#pragma once
// A headless KDE Plasma compositor of one test's own: `kwin_wayland --virtual
// --xwayland` (Debian 12's KWin 5.27) with its own runtime, home and
// configuration folders and D-Bus session bus, and on that bus the desktop
// portal with Plasma's backend, so the global-shortcuts portal is Plasma's
// own (KWin holds kglobalaccel itself). The packaged binary carries a file
// capability a container may not grant, so a copy without it runs, under the
// name KWin insists on. Keys go in through KWin's fake-input protocol, which
// KWin allows any client here only because the session sets
// KWIN_WAYLAND_NO_PERMISSION_CHECKS. Everything started is stopped by process
// id when the object goes away.
//
//   if (auto why = TestSupport::KWinSession::unavailableReason()) GTEST_SKIP() << *why;
//   TestSupport::KWinSession plasma;
//   ASSERT_TRUE(plasma.running()) << plasma.error();
//   plasma.key(KEY_LEFTCTRL, true);   // evdev key codes
//
// The bus activates nothing from the machine: the portal and its backend
// are started here, with XDG_CURRENT_DESKTOP=KDE, as a Plasma session's
// start would.

#include "support/PrivateBus.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

class KWinSession {
public:
    // Why no KWin session can run here (a component not installed), or none.
    static std::optional<std::string> unavailableReason();

    KWinSession();
    ~KWinSession();
    KWinSession(const KWinSession&) = delete;
    KWinSession& operator=(const KWinSession&) = delete;

    bool running() const { return kwinPid_ > 0 && error_.empty(); }
    const std::string& error() const { return error_; }
    std::string waylandSocket() const { return runtimeDir_ + "/wayland-kw"; }
    const std::string& x11Display() const { return x11Display_; }
    const std::string& busAddress() const { return bus_.address(); }
    // KWin's configuration folder (kglobalshortcutsrc lies there).
    std::string configDir() const { return runtimeDir_ + "/config"; }

    // The caller's environment for a client of this session: its displays and bus,
    // XDG_SESSION_TYPE=wayland and XDG_CURRENT_DESKTOP=KDE; toolkits left to choose.
    std::vector<std::string> environment() const;
    // Sets the variables of environment() in this process (for in-process clients).
    void exportToEnvironment() const;

    // A key through the fake-input protocol; false when it could not be sent.
    bool key(std::uint32_t evdevKey, bool pressed);
    // The tail of a component's log ("kwin", "portal", "portal-kde"), for failure messages.
    std::string log(const std::string& component) const;

    void stop();

    struct FakeInput;

private:
    bool startKWin();
    bool startPortals();
    bool waitForName(const std::string& name, int seconds);

    PrivateBus bus_;
    std::string runtimeDir_, x11Display_, xauthority_, error_;
    pid_t kwinPid_ = -1, waiterPid_ = -1, portalPid_ = -1, backendPid_ = -1;
    std::unique_ptr<FakeInput> input_;
};

} // namespace TestSupport
