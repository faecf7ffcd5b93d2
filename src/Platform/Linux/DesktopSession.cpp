/*
 * Works out the session by trying the displays: a name from WAYLAND_DISPLAY or DISPLAY is kept
 * once a connection to it succeeds. Detection reads everything through the SessionProbe, so the
 * same decisions run on the real system or on a test's answers. The display results and a few
 * compositor variables give the kind; the compositor is settled separately and can be known even
 * when no display answered. Nothing is cached, so each call probes again.
 */
#include "Platform/Linux/DesktopSession.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <X11/Xlib.h>

namespace Platform::Linux {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for most negative values, which a
    // plain char holding a non-ASCII byte can have.
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

bool unixSocketAnswers(const std::string& path) {
    sockaddr_un address{};
    // The path must leave room for a terminating zero: with the 108 bytes sun_path has on Linux,
    // 107 characters fit and 108 are refused. The zeroed address supplies that zero, since copy
    // adds none.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file can outlive its server; connecting tells the difference, because without a
    // listener the call is refused.
    const bool reached = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return reached;
}

bool x11DisplayAnswers(const std::string& name) {
    // Opening goes through the whole X connection setup, so a server that denies us access counts
    // as not answering too.
    Display* display = XOpenDisplay(name.c_str());
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

// XDG_CURRENT_DESKTOP is a colon-separated list, most specific first
// ("ubuntu:GNOME"); the first name we know decides.
Compositor compositorFromDesktops(std::string_view desktops) {
    // Each turn takes one name off the front. For "ubuntu:GNOME" the first turn tries "ubuntu" and
    // leaves "GNOME"; the second finds no colon, takes the rest and empties the view, which would
    // end the loop.
    while (!desktops.empty()) {
        const auto colon = desktops.find(':');
        const std::string name = lowered(desktops.substr(0, colon));
        desktops = colon == std::string_view::npos ? std::string_view{} : desktops.substr(colon + 1);
        if (name == "gnome" || name == "gnome-classic" || name == "gnome-flashback")
            return Compositor::gnome;
        if (name == "kde")
            return Compositor::kde;
        if (name == "hyprland")
            return Compositor::hyprland;
        if (name == "sway" || name == "river" || name == "wayfire" || name == "labwc" || name == "dwl" ||
            name == "swayfx" || name == "cage")
            return Compositor::wlroots;
    }
    return Compositor::unknown;
}

} // namespace

std::string waylandSocketPath(std::string_view display, std::string_view runtimeFolder) {
    if (display.empty())
        return {};
    if (display.front() == '/')
        return std::string(display);
    // A relative name needs an absolute folder: "wayland-0" in "/run/user/1000" gives
    // "/run/user/1000/wayland-0".
    if (runtimeFolder.empty() || runtimeFolder.front() != '/')
        return {};
    return std::string(runtimeFolder) + "/" + std::string(display);
}

SessionProbe systemSessionProbe() {
    return {
        .variable = [](std::string_view name) -> std::optional<std::string> {
            // getenv needs a terminated string, which a string_view does not promise, hence the
            // copy. A variable set to nothing is reported as unset.
            const char* value = std::getenv(std::string(name).c_str());
            if (!value || !*value)
                return std::nullopt;
            return std::string(value);
        },
        .waylandAnswers = unixSocketAnswers,
        .x11Answers = x11DisplayAnswers,
    };
}

DesktopSession detectDesktopSession(const SessionProbe& probe) {
    auto variable = [&](std::string_view name) { return probe.variable(name).value_or(std::string()); };
    DesktopSession session;

    if (const auto wayland = variable("WAYLAND_DISPLAY"); !wayland.empty()) {
        const auto socket = waylandSocketPath(wayland, variable("XDG_RUNTIME_DIR"));
        if (!socket.empty() && probe.waylandAnswers(socket))
            session.waylandDisplay = wayland;
    }
    if (const auto x11 = variable("DISPLAY"); !x11.empty() && probe.x11Answers(x11))
        session.x11Display = x11;

    // A Wayland compositor's own marks: the X display beside it is XWayland even
    // when WAYLAND_DISPLAY was dropped from our environment.
    const bool waylandCompositor = lowered(variable("XDG_SESSION_TYPE")) == "wayland" ||
                                   !variable("SWAYSOCK").empty() ||
                                   !variable("HYPRLAND_INSTANCE_SIGNATURE").empty();
    const bool wayland = !session.waylandDisplay.empty();
    const bool x11 = !session.x11Display.empty();
    // When only X answers, the marks above decide between plain X11 and XWayland. When neither
    // answers the kind stays none, even if XDG_SESSION_TYPE says wayland.
    if (wayland)
        session.kind = x11 ? SessionKind::waylandWithXWayland : SessionKind::waylandOnly;
    else if (x11)
        session.kind = waylandCompositor ? SessionKind::waylandWithXWayland : SessionKind::x11;

    // The compositor's own variables outrank XDG_CURRENT_DESKTOP. If both are present Hyprland
    // wins and swaySocket stays empty.
    if (!variable("HYPRLAND_INSTANCE_SIGNATURE").empty())
        session.compositor = Compositor::hyprland;
    else if (!variable("SWAYSOCK").empty()) {
        session.compositor = Compositor::wlroots;
        session.swaySocket = variable("SWAYSOCK");
    }
    else
        session.compositor = compositorFromDesktops(variable("XDG_CURRENT_DESKTOP"));
    return session;
}

DesktopSession detectDesktopSession() {
    return detectDesktopSession(systemSessionProbe());
}

bool onWayland(const DesktopSession& session) {
    return session.kind == SessionKind::waylandWithXWayland || session.kind == SessionKind::waylandOnly;
}

std::string_view sessionKindName(SessionKind kind) {
    switch (kind) {
    case SessionKind::x11:
        return "x11";
    case SessionKind::waylandWithXWayland:
        return "wayland+xwayland";
    case SessionKind::waylandOnly:
        return "wayland";
    case SessionKind::none:
        break;
    }
    return "none";
}

std::string_view compositorName(Compositor compositor) {
    switch (compositor) {
    case Compositor::wlroots:
        return "wlroots";
    case Compositor::hyprland:
        return "hyprland";
    case Compositor::gnome:
        return "gnome";
    case Compositor::kde:
        return "kde";
    case Compositor::unknown:
        break;
    }
    return "unknown";
}

} // namespace Platform::Linux
