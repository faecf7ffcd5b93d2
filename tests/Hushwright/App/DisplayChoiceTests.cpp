#include "Hushwright/App/DisplayChoice.h"

#include <gtest/gtest.h>

using namespace Hushwright::Application;
using Platform::Linux::DesktopSession;
using Platform::Linux::SessionKind;

TEST(DisplayChoice, WaylandSessionsRunOnXWaylandAndWithoutXTheStartIsRefused) {
    const DesktopSession x11{SessionKind::x11, {}, "", ":0", false, {}};
    const DesktopSession both{SessionKind::waylandWithXWayland, {}, "wayland-1", ":1", false, {}};
    const DesktopSession waylandOnly{SessionKind::waylandOnly, {}, "wayland-1", "", false, {}};
    const DesktopSession none{};
    struct Case {
        const char* name;
        DesktopSession session;
        std::optional<std::string> user;
        bool canShow;
        std::optional<std::string> platform;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {"X11", x11, std::nullopt, true, "xcb", {}},
        {"Wayland with XWayland: the interface stays on X", both, std::nullopt, true, "xcb", {}},
        {"Wayland alone", waylandOnly, std::nullopt, false, std::nullopt, noXWaylandMessage},
        {"nothing", none, std::nullopt, false, std::nullopt, noDisplayMessage},
        {"the user's own choice of Wayland is kept", both, "wayland", true, std::nullopt, {}},
        {"the user's Wayland with only Wayland", waylandOnly, "wayland-egl", true, std::nullopt, {}},
        {"the user's xcb without X", waylandOnly, "xcb", false, std::nullopt, noXWaylandMessage},
        {"a list whose later entry can start", waylandOnly, "xcb;wayland", true, std::nullopt, {}},
        {"a list none of which can start", none, "wayland;xcb", false, std::nullopt, noDisplayMessage},
        {"offscreen needs no desktop", none, "offscreen", true, std::nullopt, {}},
        {"a plugin with options", x11, "xcb:nomitshm", true, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseDisplay(c.session, c.user);
        EXPECT_EQ(choice.canShow, c.canShow);
        EXPECT_EQ(choice.qtPlatform, c.platform);
        EXPECT_EQ(choice.refusal, c.refusal);
    }
}
