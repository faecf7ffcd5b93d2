/*
 * Checks how a session's state and a chosen recording key become text: route descriptions for the
 * settings, binding lines for sway and Hyprland, shortcut notations for the portal and GNOME, and
 * quoted shell commands. Each test builds its own inputs and shares nothing with the others, so
 * they can run in any order. The key is given as a name plus an optional binding, which is filled
 * in only for "custom". One test goes beyond comparing values and runs a real shell to confirm the
 * quoting.
 */
#include "Hushwright/App/SessionRoutes.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Hushwright;
using Platform::Linux::SessionKind;

TEST(SessionRoutes, TheKeyReachesEveryWindowOnX11OrThroughARouteOfTheCompositor) {
    struct Case {
        const char* name;
        SessionRoutes routes;
        bool everyWindow;
        // A fragment searched for in the route text, so the wording around it may change without
        // breaking the row.
        std::string_view saying;
    };
    // Sets only the session kind and the three route flags; everything else keeps its default.
    auto on = [](SessionKind kind, bool portal, bool command, bool toggle) {
        SessionRoutes r;
        r.session.kind = kind;
        r.portalBound = portal;
        r.commandSeen = command;
        r.desktopToggle = toggle;
        return r;
    };
    // The Wayland rows turn on at most one flag each, which shows that any single route is enough.
    // The X11 and "no session" rows have all three flags off, so only the session kind decides
    // between them.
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
        // Every state needs an insertion text, even having no session at all.
        EXPECT_FALSE(insertionRouteText(c.routes).empty());
    }
}

TEST(SessionRoutes, BindingLinesNameTheKeyForSwayAndHyprland) {
    struct Case {
        const char* key;
        std::optional<VoiceCore::RecordingKeyBinding> binding;
        // For right Alt the two Hyprland lines differ in their modifier column: empty on the
        // press, ALT on the release, because the key being released still counts as a held
        // modifier. A combination such as Control, Alt and space has the same modifiers on both
        // edges.
        std::vector<std::string> sway, hyprland;
    };
    // sway only reports its `nop` bindings to the running copy; Hyprland runs the sender.
    const std::vector<Case> cases = {
        {"rightOption", std::nullopt,
         {"bindsym --no-repeat Alt_R nop hushwright-key press", "bindsym --release Alt_R nop hushwright-key release"},
         {"bind = , Alt_R, exec, /opt/hw/bin/hushwright-key press",
          "bindr = ALT, Alt_R, exec, /opt/hw/bin/hushwright-key release"}},
        {"controlOptionSpace", std::nullopt,
         {"bindsym --no-repeat Control+Mod1+space nop hushwright-key press",
          "bindsym --release Control+Mod1+space nop hushwright-key release"},
         {"bind = CTRL ALT, space, exec, /opt/hw/bin/hushwright-key press",
          "bindr = CTRL ALT, space, exec, /opt/hw/bin/hushwright-key release"}},
        {"custom", VoiceCore::RecordingKeyBinding(0, true),
         {"bindsym --no-repeat Control+Mod1+Shift+a nop hushwright-key press",
          "bindsym --release Control+Mod1+Shift+a nop hushwright-key release"},
         {"bind = CTRL ALT SHIFT, a, exec, /opt/hw/bin/hushwright-key press",
          "bindr = CTRL ALT SHIFT, a, exec, /opt/hw/bin/hushwright-key release"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto lines = compositorBindingLines(c.key, c.binding, {"/opt/hw/bin/hushwright-key"});
        // Must stop the test on failure, since both entries are indexed below.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].compositor, "sway");
        EXPECT_EQ(lines[0].lines, c.sway);
        EXPECT_NE(lines[0].note.find("直接受け取ります"), std::string::npos) << lines[0].note;
        EXPECT_EQ(lines[1].compositor, "Hyprland");
        EXPECT_EQ(lines[1].lines, c.hyprland);
    }
    // The shell that runs exec lines sees the sender's path as one word.
    EXPECT_EQ(compositorBindingLines("rightOption", std::nullopt, {"/home/u/My Apps/hushwright-key"})[1].lines[0],
              "bind = , Alt_R, exec, '/home/u/My Apps/hushwright-key' press");
    // A sender may be a program with arguments: each word is quoted separately, so these two stay
    // two words and the edge follows as a third.
    EXPECT_EQ(compositorBindingLines("rightOption", std::nullopt, {"/opt/hw/hushwright", "--recording-key"})[1].lines[1],
              "bindr = ALT, Alt_R, exec, /opt/hw/hushwright --recording-key release");
    // Keys a compositor cannot bind: Fn, a custom key with no binding or an unsupported one.
    EXPECT_TRUE(compositorBindingLines("fn", std::nullopt, {"hw"}).empty());
    // No binding gives an empty list, not entries with empty lines, so a caller has to check
    // before taking the first entry.
    EXPECT_TRUE(compositorBindingLines("custom", std::nullopt, {"hw"}).empty());
    EXPECT_TRUE(compositorBindingLines("custom", VoiceCore::RecordingKeyBinding(200, false), {"hw"}).empty());
}

TEST(SessionRoutes, OnlyTheExactNopTextsAreTheKeysEdges) {
    const struct {
        std::string_view command;
        // True is the press, false the release, and nullopt a command that is not the key's.
        // Testing the optional alone would only tell that there is an edge, not which one.
        std::optional<bool> edge;
    } cases[] = {
        {"nop hushwright-key press", true},
        {"nop hushwright-key release", false},
        {"nop hushwright-key toggle", std::nullopt},
        {"nop hushwright-key press ", std::nullopt},
        {"nop hushwright-key  press", std::nullopt},
        {"NOP hushwright-key press", std::nullopt},
        {"exec hushwright-key press", std::nullopt},
        {"nop hushwright-key press; exec x", std::nullopt},
        {"", std::nullopt},
    };
    // The whole text has to match, including case and spacing. The two accepted texts are the ones
    // compositorBindingLines writes after the key, so a change to either side must be made to
    // both.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(swayBindingEdge(c.command), c.edge);
    }
}

// Each word reaches the program as itself when `sh -c` runs the line.
TEST(SessionRoutes, ShellCommandsQuoteWhatTheShellWouldSplitOrExpand) {
    const struct {
        std::vector<std::string> words;
        // Inside single quotes only the quote itself needs care: it's becomes 'it'\''s', which
        // closes the quotes, adds an escaped one and opens them again. An empty word becomes ''
        // because it would otherwise vanish from the command.
        const char* line;
    } cases[] = {
        {{"/opt/hw/bin/hushwright-key", "press"}, "/opt/hw/bin/hushwright-key press"},
        {{"/home/u/My Apps/hushwright-key", "toggle"}, "'/home/u/My Apps/hushwright-key' toggle"},
        {{"/home/u/it's/hw"}, R"('/home/u/it'\''s/hw')"},
        {{"/home/u/$HOME;rm -rf ~/`x`/\\\"*"}, R"('/home/u/$HOME;rm -rf ~/`x`/\"*')"},
        {{"/home/ユーザー/hw"}, "'/home/ユーザー/hw'"},
        {{"a", ""}, "a ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(shellCommand(c.words), c.line);
    }
    // And the shell itself agrees.
    const std::vector<std::string> words{"/tmp/a b/it's", "$x;`y`"};
    // printf reuses its format for each argument, so every word comes out on its own line and a
    // wrongly split word would add a line.
    const std::string script = "printf '%s\\n' " + shellCommand(words);
    // popen already passes its line to a shell, which starts a second one here. The script is
    // therefore quoted twice, and shellCommand has to cope with quotes it produced itself.
    FILE* shell = ::popen(("sh -c " + shellCommand({script})).c_str(), "r");
    ASSERT_TRUE(shell);
    std::string output;
    char buffer[256];
    // A line longer than the buffer arrives in pieces, which the appending joins again.
    while (std::fgets(buffer, sizeof buffer, shell))
        output += buffer;
    ::pclose(shell);
    EXPECT_EQ(output, "/tmp/a b/it's\n$x;`y`\n");
}

TEST(SessionRoutes, ThePortalIsOfferedTheUsersKeyInTheShortcutsNotation) {
    EXPECT_EQ(portalTrigger("controlOptionSpace", std::nullopt), "CTRL+ALT+space");
    EXPECT_EQ(portalTrigger("custom", VoiceCore::RecordingKeyBinding(0, true)), "CTRL+ALT+SHIFT+a");
    EXPECT_EQ(portalTrigger("rightOption", std::nullopt), std::nullopt) << "a lone modifier is no shortcut";
    EXPECT_EQ(portalTrigger("fn", std::nullopt), std::nullopt) << "the desktop chooses";
}

// The settings show the key the desktop bound and where it is changed, and
// for a key the portal cannot bind they say so and offer Ctrl+Alt+Space.
TEST(SessionRoutes, ThePortalsBoundKeyIsShownAndAKeyItCannotBindIsSaidSo) {
    using Platform::Linux::Compositor;
    // The session is filled by position, so a new member in its middle would shift these values.
    auto on = [](Compositor compositor, bool bound, std::string keys) {
        SessionRoutes routes;
        routes.session = {SessionKind::waylandWithXWayland, compositor, "wayland-0", ":1", false, {}};
        routes.portalBound = bound;
        routes.portalKeys = std::move(keys);
        return routes;
    };
    EXPECT_EQ(keyRouteText(on(Compositor::kde, true, "Ctrl+Alt+Space")),
              "Wayland：デスクトップのショートカット（ポータル）で検出します。キー：Ctrl+Alt+Space"
              "（システム設定の「ショートカット」で変更できます）");
    EXPECT_EQ(keyRouteText(on(Compositor::gnome, true, "Meta+R")),
              "Wayland：デスクトップのショートカット（ポータル）で検出します。キー：Meta+R"
              "（デスクトップのショートカットの設定で変更できます）");
    // Bound with no keys means the shortcut is registered but nothing triggers it, so the text
    // asks the user to assign a key.
    EXPECT_EQ(keyRouteText(on(Compositor::kde, true, "")),
              "Wayland：デスクトップのショートカット（ポータル）に登録しましたが、キーが割り当てられていません。"
              "システム設定の「ショートカット」で Hushwright の録音キーにキーを割り当ててください");

    const struct {
        const char* name;
        SessionRoutes routes;
        const char* key;
        bool noted;
    } cases[] = {
        {"right Alt on Plasma", on(Compositor::kde, false, ""), "rightOption", true},
        {"Fn where the portal bound", on(Compositor::gnome, true, ""), "fn", true},
        {"Ctrl+Alt+Space on Plasma", on(Compositor::kde, true, "Ctrl+Alt+Space"), "controlOptionSpace", false},
        {"right Alt in sway, which has no portal", on(Compositor::wlroots, false, ""), "rightOption", false},
        {"right Alt on X11", SessionRoutes{}, "rightOption", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto note = portalKeyNote(c.routes, c.key, std::nullopt);
        ASSERT_EQ(note.has_value(), c.noted);
        if (note) {
            // The note spells the key with spaces around each plus, unlike the portal's own
            // "Ctrl+Alt+Space".
            EXPECT_NE(note->find("Ctrl + Alt + Space"), std::string::npos) << *note;
        }
    }
    // Safe to dereference: the first row above has the same inputs, and its assertion ends the
    // test if there is no note.
    EXPECT_EQ(*portalKeyNote(on(Compositor::kde, false, ""), "rightOption", std::nullopt),
              "右 Alt はデスクトップのショートカットに登録できないため、Wayland のウィンドウでは録音キーが届きません。"
              "Ctrl + Alt + Space にすると、どのウィンドウでも使えます");
}

TEST(SessionRoutes, GnomesCustomShortcutTakesOnlyKeysWithAModifier) {
    EXPECT_EQ(gnomeBinding("controlOptionSpace", std::nullopt), "<Control><Alt>space");
    // The shifted digit is written as Shift plus 1, not as the character Shift would produce.
    EXPECT_EQ(gnomeBinding("custom", VoiceCore::RecordingKeyBinding(18, true)), "<Control><Alt><Shift>1");
    EXPECT_EQ(gnomeBinding("rightOption", std::nullopt), std::nullopt);
    EXPECT_EQ(gnomeBinding("fn", std::nullopt), std::nullopt);
}
