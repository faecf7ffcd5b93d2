#pragma once
// Which desktop session the process runs in, read once at start-up: X11,
// Wayland with XWayland beside it, or Wayland alone, and which compositor.
// The kind decides which routes the recording key and the insertion have;
// the compositor decides which binding lines the settings offer.
//
//   auto session = Platform::Linux::detectDesktopSession();
//   if (Platform::Linux::onWayland(session)) ...   // keys reach us only from XWayland windows
//
// A display variable counts only when its display answers: a name left over
// from a session that is gone is no display. Any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Platform::Linux {

enum class SessionKind { x11, waylandWithXWayland, waylandOnly, none };
// wlroots covers sway and the other compositors built on it.
enum class Compositor { unknown, wlroots, hyprland, gnome, kde };

struct DesktopSession {
    SessionKind kind = SessionKind::none;
    Compositor compositor = Compositor::unknown;
    std::string waylandDisplay;  // WAYLAND_DISPLAY when it answers, else empty
    std::string x11Display;      // DISPLAY when it answers, else empty
    // Whether org.freedesktop.portal.GlobalShortcuts answers on the session bus;
    // detectDesktopSession leaves it false (it needs the bus): see globalShortcutsPortalOffered.
    bool globalShortcutsPortal = false;
    // SWAYSOCK when the compositor is sway: its IPC reports the bindings it runs.
    std::string swaySocket;
};

// What detection reads, replaceable for tests.
struct SessionProbe {
    std::function<std::optional<std::string>(std::string_view name)> variable;
    // `socket` is the resolved path of the Wayland display's socket.
    std::function<bool(const std::string& socket)> waylandAnswers;
    std::function<bool(const std::string& display)> x11Answers;
};

// The process's own environment, Unix sockets and X connections.
SessionProbe systemSessionProbe();

DesktopSession detectDesktopSession(const SessionProbe& probe);
DesktopSession detectDesktopSession();

bool onWayland(const DesktopSession& session);

// The path of a WAYLAND_DISPLAY value: absolute as given, else in the runtime
// folder; empty when it cannot be resolved.
std::string waylandSocketPath(std::string_view display, std::string_view runtimeFolder);

// A short name for logs and the debug report ("x11", "wayland+xwayland", …).
std::string_view sessionKindName(SessionKind kind);
std::string_view compositorName(Compositor compositor);

} // namespace Platform::Linux
