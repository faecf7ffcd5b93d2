/*
 * Feeds made-up environments to detectDesktopSession and checks the session kind, compositor,
 * displays and sway socket it settles on. A table row carries a FakeSession, whose probe() turns
 * the row's variables and its lists of answering sockets and displays into the three callbacks the
 * detection asks, so the machine running the tests has no say in the result. The last test leaves
 * the fakes aside and puts the real system probe to a Unix socket that first listens and is then
 * closed.
 */
#include "Platform/Linux/DesktopSession.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <map>
#include <set>

#include "support/ModelFixtures.h"

using namespace Platform::Linux;

namespace {

// An environment, the Wayland sockets that answer and the X displays that do.
struct FakeSession {
    // The rows below fill these three members by position, so their order has to stay: variables,
    // then sockets, then displays.
    std::map<std::string, std::string> variables;
    // Full paths, as the detection has to build them: with XDG_RUNTIME_DIR at /run/user/1000 the
    // name wayland-1 answers only as /run/user/1000/wayland-1.
    std::set<std::string> liveSockets;
    std::set<std::string> liveDisplays;

    // The callbacks hold a pointer to this object, so it has to outlive the probe. The rows do, as
    // they stay in place for the whole loop.
    SessionProbe probe() const {
        return {
            .variable = [this](std::string_view name) -> std::optional<std::string> {
                auto found = variables.find(std::string(name));
                // A variable set to nothing reads like one that is not set, so the detection gets
                // no empty string from here.
                if (found == variables.end() || found->second.empty())
                    return std::nullopt;
                return found->second;
            },
            .waylandAnswers = [this](const std::string& socket) { return liveSockets.contains(socket); },
            .x11Answers = [this](const std::string& display) { return liveDisplays.contains(display); },
        };
    }
};

TEST(DesktopSession, KindAndCompositorFollowTheEnvironmentAndWhatAnswers) {
    struct Case {
        const char* name;
        FakeSession session;
        SessionKind kind;
        Compositor compositor;
        // The name as the variable gives it, not the resolved path: wayland-1 is expected although
        // the socket that answers is /run/user/1000/wayland-1. Empty when no Wayland socket was
        // found.
        std::string wayland;
        std::string x11;
    };
    // Some rows set a trap. The relative name without a runtime folder lists both wayland-0 and
    // /wayland-0 as answering, so a detection that tried the bare name, or joined it to an empty
    // folder, would find a session where none is expected.
    const std::vector<Case> cases = {
        {"plain X11 session",
         {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "XFCE"}}, {}, {":0"}},
         SessionKind::x11, Compositor::unknown, "", ":0"},
        {"GNOME on Xorg",
         {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, {}, {":0"}},
         SessionKind::x11, Compositor::gnome, "", ":0"},
        {"sway with XWayland",
         {{{"DISPLAY", ":1"}, {"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"},
           {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "sway"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}},
          {"/run/user/1000/wayland-1"}, {":1"}},
         SessionKind::waylandWithXWayland, Compositor::wlroots, "wayland-1", ":1"},
        {"sway without XWayland",
         {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}, {"SWAYSOCK", "/s.sock"}},
          {"/run/user/1000/wayland-1"}, {}},
         SessionKind::waylandOnly, Compositor::wlroots, "wayland-1", ""},
        {"a wlroots compositor named only by the desktop list",
         {{{"WAYLAND_DISPLAY", "/tmp/w/wl"}, {"XDG_CURRENT_DESKTOP", "river"}}, {"/tmp/w/wl"}, {}},
         SessionKind::waylandOnly, Compositor::wlroots, "/tmp/w/wl", ""},
        {"Hyprland, whose signature wins over the desktop list",
         {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/r"}, {"DISPLAY", ":0"},
           {"XDG_CURRENT_DESKTOP", "sway"}, {"HYPRLAND_INSTANCE_SIGNATURE", "abc_123"}},
          {"/r/wayland-0"}, {":0"}},
         SessionKind::waylandWithXWayland, Compositor::hyprland, "wayland-0", ":0"},
        {"GNOME on Wayland",
         {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/r"}, {"DISPLAY", ":0"},
           {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
          {"/r/wayland-0"}, {":0"}},
         SessionKind::waylandWithXWayland, Compositor::gnome, "wayland-0", ":0"},
        {"KDE Plasma on Wayland",
         {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_RUNTIME_DIR", "/r"}, {"XDG_CURRENT_DESKTOP", "KDE"}},
          {"/r/wayland-0"}, {}},
         SessionKind::waylandOnly, Compositor::kde, "wayland-0", ""},
        {"a Wayland session whose WAYLAND_DISPLAY was dropped: the X display is XWayland",
         {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}, {}, {":0"}},
         SessionKind::waylandWithXWayland, Compositor::gnome, "", ":0"},
        {"a WAYLAND_DISPLAY that nobody serves counts as none",
         {{{"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", "/r"}}, {}, {}},
         SessionKind::none, Compositor::unknown, "", ""},
        {"a relative WAYLAND_DISPLAY without a runtime folder cannot be resolved",
         {{{"WAYLAND_DISPLAY", "wayland-0"}}, {"wayland-0", "/wayland-0"}, {}},
         SessionKind::none, Compositor::unknown, "", ""},
        {"a DISPLAY left over from a session that is gone",
         {{{"DISPLAY", ":7"}}, {}, {}},
         SessionKind::none, Compositor::unknown, "", ""},
        {"nothing at all", {}, SessionKind::none, Compositor::unknown, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = detectDesktopSession(c.session.probe());
        // Names are compared rather than the enum values, so that a failure prints words.
        EXPECT_EQ(sessionKindName(session.kind), sessionKindName(c.kind));
        EXPECT_EQ(compositorName(session.compositor), compositorName(c.compositor));
        EXPECT_EQ(session.waylandDisplay, c.wayland);
        EXPECT_EQ(session.x11Display, c.x11);
        EXPECT_FALSE(session.globalShortcutsPortal) << "the portal is asked on the bus, not read from variables";
        // Wayland is told by the kind, not by the display name: the row whose WAYLAND_DISPLAY was
        // dropped has an empty name and still counts as on Wayland.
        EXPECT_EQ(onWayland(session),
                  c.kind == SessionKind::waylandWithXWayland || c.kind == SessionKind::waylandOnly);
    }
}

// sway's IPC socket is kept for its binding events; another compositor's
// session that inherited SWAYSOCK (Hyprland started from sway) has none.
TEST(DesktopSession, TheSwaySocketIsKeptOnlyWhenTheCompositorIsSway) {
    // An absolute WAYLAND_DISPLAY such as /w is taken as it stands, which spares these rows a
    // runtime folder.
    const struct {
        const char* name;
        FakeSession session;
        std::string swaySocket;
    } cases[] = {
        {"sway", {{{"WAYLAND_DISPLAY", "/w"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.1000.7.sock"}}, {"/w"}, {}},
         "/run/user/1000/sway-ipc.1000.7.sock"},
        {"Hyprland started from sway", {{{"WAYLAND_DISPLAY", "/w"}, {"SWAYSOCK", "/s.sock"},
                                         {"HYPRLAND_INSTANCE_SIGNATURE", "abc"}}, {"/w"}, {}}, ""},
        {"another wlroots compositor", {{{"WAYLAND_DISPLAY", "/w"}, {"XDG_CURRENT_DESKTOP", "river"}}, {"/w"}, {}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Hyprland row has the same display and a SWAYSOCK too; its signature alone makes the
        // expected socket empty.
        EXPECT_EQ(detectDesktopSession(c.session.probe()).swaySocket, c.swaySocket);
    }
}

// The system probe really connects: a socket file with a listener answers, a
// stale file with none does not.
TEST(DesktopSession, AWaylandDisplayCountsOnlyWhileItsSocketListens) {
    ModelFixtures::TemporaryFolder folder;
    const auto path = (folder.path() / "wayland-test").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // Zeroed first, because the copy of the path below writes no terminator: the zero after the
    // path is the one set here, so the path has to be shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // No accept is needed: the kernel completes a connection while the backlog has room, and that
    // is all the probe can see.
    ASSERT_EQ(::listen(fd, 4), 0);

    // The same probe is asked before and after the close, so an answer remembered from the first
    // call would fail the second check.
    const auto probe = systemSessionProbe();
    EXPECT_TRUE(probe.waylandAnswers(path));
    ::close(fd);
    // Closing the descriptor leaves the socket file in the folder. A probe that only looked for
    // the file would still say yes here; a connection is refused.
    EXPECT_FALSE(probe.waylandAnswers(path)) << "a socket file nobody listens on";
    EXPECT_FALSE(probe.waylandAnswers((folder.path() / "missing").string()));
}

} // namespace
