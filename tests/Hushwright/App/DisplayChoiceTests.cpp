/*
 * Runs one table of desktop sessions and platform variables through chooseDisplay and compares
 * three results: whether the interface can show, which Qt platform it gets, and which message
 * explains a refusal. The rows share four sessions, so rows with the same session differ just in
 * the two variables.
 */
#include "Hushwright/App/DisplayChoice.h"

#include <gtest/gtest.h>

using namespace Hushwright::Application;
using Platform::Linux::DesktopSession;
using Platform::Linux::SessionKind;

// The interface runs on X wherever there is one, whatever QT_QPA_PLATFORM
// says for other programs (natively on Wayland the indicator takes the
// focus); the application's own variable chooses otherwise.
TEST(DisplayChoice, WaylandSessionsRunOnXWaylandAndWithoutXTheStartIsRefused) {
    // These initialisers go by position: the Wayland display name stands before the X one, and
    // both are strings, so a swap would still compile.
    const DesktopSession x11{SessionKind::x11, {}, "", ":0", false, {}};
    const DesktopSession both{SessionKind::waylandWithXWayland, {}, "wayland-1", ":1", false, {}};
    const DesktopSession waylandOnly{SessionKind::waylandOnly, {}, "wayland-1", "", false, {}};
    const DesktopSession none{};
    struct Case {
        const char* name;
        DesktopSession session;
        // The value of QT_QPA_PLATFORM; nullopt stands for a variable that is not set.
        std::optional<std::string> user;
        std::optional<std::string> own;
        bool canShow;
        // nullopt does not by itself mean a refusal: the offscreen rows expect it together with
        // canShow true.
        std::optional<std::string> platform;
        std::string_view refusal;
    };
    // An own list comes back whole: "xcb;wayland" with only Wayland stays "xcb;wayland", though
    // just its second entry can start there. The user's "xcb:nomitshm" on X11 gives plain "xcb",
    // without the option.
    const std::vector<Case> cases = {
        {"X11", x11, std::nullopt, std::nullopt, true, "xcb", {}},
        {"Wayland with XWayland: the interface stays on X", both, std::nullopt, std::nullopt, true, "xcb", {}},
        {"Wayland alone", waylandOnly, std::nullopt, std::nullopt, false, std::nullopt, noXWaylandMessage},
        {"nothing", none, std::nullopt, std::nullopt, false, std::nullopt, noDisplayMessage},
        {"the user's Wayland for every program: still X", both, "wayland", std::nullopt, true, "xcb", {}},
        {"the user's Wayland on X11 too", x11, "wayland;xcb", std::nullopt, true, "xcb", {}},
        {"the user's Wayland with only Wayland", waylandOnly, "wayland-egl", std::nullopt, false, std::nullopt,
         noXWaylandMessage},
        {"the user's xcb without X", waylandOnly, "xcb", std::nullopt, false, std::nullopt, noXWaylandMessage},
        {"a list none of which can start", none, "wayland;xcb", std::nullopt, false, std::nullopt, noDisplayMessage},
        {"offscreen needs no desktop", none, "offscreen", std::nullopt, true, std::nullopt, {}},
        {"a list with offscreen later", none, "wayland;offscreen", std::nullopt, true, std::nullopt, {}},
        {"a plugin with options", x11, "xcb:nomitshm", std::nullopt, true, "xcb", {}},
        {"our own variable chooses Wayland", both, "xcb", "wayland", true, "wayland", {}},
        {"our own variable with only Wayland", waylandOnly, std::nullopt, "wayland", true, "wayland", {}},
        {"our own list whose later entry can start", waylandOnly, std::nullopt, "xcb;wayland", true, "xcb;wayland", {}},
        {"our own xcb without X", waylandOnly, "wayland", "xcb", false, std::nullopt, noXWaylandMessage},
    };
    // The checks are EXPECT, not ASSERT, so a failing row does not stop the later ones, and the
    // trace names the row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto choice = chooseDisplay(c.session, c.user, c.own);
        EXPECT_EQ(choice.canShow, c.canShow);
        EXPECT_EQ(choice.qtPlatform, c.platform);
        EXPECT_EQ(choice.refusal, c.refusal);
    }
}
