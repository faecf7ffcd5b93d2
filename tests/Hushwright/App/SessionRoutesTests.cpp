#include "Hushwright/App/SessionRoutes.h"

#include <gtest/gtest.h>

using namespace Hushwright;
using Platform::Linux::SessionKind;

TEST(SessionRoutes, TheKeyReachesEveryWindowOnX11OrThroughARouteOfTheCompositor) {
    struct Case {
        const char* name;
        SessionRoutes routes;
        bool everyWindow;
        std::string_view saying;
    };
    auto on = [](SessionKind kind, bool portal, bool command, bool toggle) {
        SessionRoutes r;
        r.session.kind = kind;
        r.portalBound = portal;
        r.commandSeen = command;
        r.desktopToggle = toggle;
        return r;
    };
    const std::vector<Case> cases = {
        {"X11", on(SessionKind::x11, false, false, false), true, "X11"},
        {"Wayland, XWayland windows only", on(SessionKind::waylandWithXWayland, false, false, false), false,
         "XWayland のウィンドウでだけ"},
        {"Wayland with the portal", on(SessionKind::waylandWithXWayland, true, false, false), true, "ポータル"},
        {"Wayland with a binding", on(SessionKind::waylandWithXWayland, false, true, false), true, "キー割り当て"},
        {"GNOME's custom shortcut, a toggle", on(SessionKind::waylandWithXWayland, false, false, true), true,
         "押している間だけの録音はできません"},
        {"no session", on(SessionKind::none, false, false, false), false, "接続していない"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyReachesEveryWindow(c.routes), c.everyWindow);
        EXPECT_NE(keyRouteText(c.routes).find(c.saying), std::string::npos) << keyRouteText(c.routes);
        EXPECT_FALSE(insertionRouteText(c.routes).empty());
    }
}

TEST(SessionRoutes, BindingLinesNameTheKeyForSwayAndHyprland) {
    struct Case {
        const char* key;
        std::optional<VoiceCore::RecordingKeyBinding> binding;
        std::vector<std::string> sway, hyprland;
    };
    const std::vector<Case> cases = {
        {"rightOption", std::nullopt,
         {"bindsym --no-repeat Alt_R exec /opt/hw/bin/hushwright-key press",
          "bindsym --release Alt_R exec /opt/hw/bin/hushwright-key release"},
         {"bind = , Alt_R, exec, /opt/hw/bin/hushwright-key press",
          "bindr = ALT, Alt_R, exec, /opt/hw/bin/hushwright-key release"}},
        {"controlOptionSpace", std::nullopt,
         {"bindsym --no-repeat Control+Mod1+space exec /opt/hw/bin/hushwright-key press",
          "bindsym --release Control+Mod1+space exec /opt/hw/bin/hushwright-key release"},
         {"bind = CTRL ALT, space, exec, /opt/hw/bin/hushwright-key press",
          "bindr = CTRL ALT, space, exec, /opt/hw/bin/hushwright-key release"}},
        {"custom", VoiceCore::RecordingKeyBinding(0, true),
         {"bindsym --no-repeat Control+Mod1+Shift+a exec /opt/hw/bin/hushwright-key press",
          "bindsym --release Control+Mod1+Shift+a exec /opt/hw/bin/hushwright-key release"},
         {"bind = CTRL ALT SHIFT, a, exec, /opt/hw/bin/hushwright-key press",
          "bindr = CTRL ALT SHIFT, a, exec, /opt/hw/bin/hushwright-key release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto lines = compositorBindingLines(c.key, c.binding, "/opt/hw/bin/hushwright-key");
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].compositor, "sway");
        EXPECT_EQ(lines[0].lines, c.sway);
        EXPECT_EQ(lines[1].compositor, "Hyprland");
        EXPECT_EQ(lines[1].lines, c.hyprland);
    }
    // Keys a compositor cannot bind: Fn, a custom key with no binding or an unsupported one.
    EXPECT_TRUE(compositorBindingLines("fn", std::nullopt, "hw").empty());
    EXPECT_TRUE(compositorBindingLines("custom", std::nullopt, "hw").empty());
    EXPECT_TRUE(compositorBindingLines("custom", VoiceCore::RecordingKeyBinding(200, false), "hw").empty());
}

TEST(SessionRoutes, ThePortalIsOfferedTheUsersKeyInTheShortcutsNotation) {
    EXPECT_EQ(portalTrigger("rightOption", std::nullopt), "Alt_R");
    EXPECT_EQ(portalTrigger("controlOptionSpace", std::nullopt), "CTRL+ALT+space");
    EXPECT_EQ(portalTrigger("custom", VoiceCore::RecordingKeyBinding(0, true)), "CTRL+ALT+SHIFT+a");
    EXPECT_EQ(portalTrigger("fn", std::nullopt), std::nullopt) << "the desktop chooses";
}

TEST(SessionRoutes, GnomesCustomShortcutTakesOnlyKeysWithAModifier) {
    EXPECT_EQ(gnomeBinding("controlOptionSpace", std::nullopt), "<Control><Alt>space");
    EXPECT_EQ(gnomeBinding("custom", VoiceCore::RecordingKeyBinding(18, true)), "<Control><Alt><Shift>1");
    EXPECT_EQ(gnomeBinding("rightOption", std::nullopt), std::nullopt);
    EXPECT_EQ(gnomeBinding("fn", std::nullopt), std::nullopt);
}
