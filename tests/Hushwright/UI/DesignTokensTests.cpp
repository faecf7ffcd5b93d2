// GLib first: its headers use a name Qt defines as a macro.
#include <gio/gio.h>

#include "Hushwright/UI/DesignTokens.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "Hushwright/UI/DesktopAppearance.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;

// One row per token with its expected colour in both appearances, so a token can't be checked in
// light and forgotten in dark.
struct TokenCase {
    ColorToken token;
    Rgb light;
    Rgb dark;
};

TEST(DesignTokens, EveryTokenResolvesPerAppearance) {
    const TokenCase cases[] = {
        {ColorToken::background, {255, 255, 255}, {30, 37, 32}},
        {ColorToken::rail, {246, 247, 246}, {25, 31, 27}},
        {ColorToken::subtle, {250, 251, 250}, {21, 26, 23}},
        {ColorToken::line, {227, 231, 228}, {51, 63, 55}},
        {ColorToken::ink, {34, 41, 37}, {241, 245, 242}},
        {ColorToken::secondary, {101, 113, 105}, {172, 186, 176}},
        {ColorToken::accent, {49, 93, 77}, {175, 208, 186}},
        {ColorToken::soft, {234, 242, 237}, {41, 60, 48}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.token, Appearance::light), c.light) << int(c.token);
        EXPECT_EQ(resolve(c.token, Appearance::dark), c.dark) << int(c.token);
    }
    // One-off pairs resolve the same way (the missing-permission mark).
    EXPECT_EQ(resolve(ColorPair{0xFFF4DD, 0x3C3020}, Appearance::dark), (Rgb{60, 48, 32}));
}

TEST(DesignTokens, OnlyPreferDarkIsDark) {
    // The comparison is exact and case-sensitive: "PREFER-DARK" and the empty string both give
    // light. nullopt stands for a desktop without the setting and is light too.
    const std::pair<std::optional<std::string>, Appearance> cases[] = {
        {"prefer-dark", Appearance::dark}, {"prefer-light", Appearance::light}, {"default", Appearance::light},
        {"", Appearance::light},           {"PREFER-DARK", Appearance::light},  {std::nullopt, Appearance::light},
    };
    for (const auto& [scheme, expected] : cases)
        EXPECT_EQ(appearanceForColorScheme(scheme), expected) << scheme.value_or("(no schema)");
}

TEST(DesignTokens, JapaneseFaceFollowsTheWeight) {
    // Medium is the threshold. Lighter weights use the regular family, while Medium and everything
    // heavier share the Medium one, so Bold doesn't ask for a family of its own.
    const std::pair<int, const char*> cases[] = {
        {QFont::Thin, "Noto Sans CJK JP"},          {QFont::Light, "Noto Sans CJK JP"},
        {QFont::Normal, "Noto Sans CJK JP"},        {QFont::Medium, "Noto Sans CJK JP Medium"},
        {QFont::DemiBold, "Noto Sans CJK JP Medium"}, {QFont::Bold, "Noto Sans CJK JP Medium"},
    };
    for (const auto& [weight, family] : cases) EXPECT_EQ(japaneseFamilyFor(weight), family) << weight;
}

TEST(DesignTokens, InterfaceFontPutsTheSystemFamilyFirst) {
    qmltest::ensureApplication();
    const QFont semibold = interfaceFont(13, QFont::DemiBold, "DejaVu Sans");
    // Order decides here: Qt tries the families from first to last, so Latin text takes the system
    // face and the Japanese face fills in the glyphs it lacks.
    EXPECT_EQ(semibold.families(), (QStringList{"DejaVu Sans", "Noto Sans CJK JP Medium"}));
    EXPECT_EQ(semibold.pixelSize(), 13);
    EXPECT_EQ(semibold.weight(), QFont::DemiBold);
    const QFont light = interfaceFont(12, QFont::Light, "DejaVu Sans");
    EXPECT_EQ(light.families().last(), "Noto Sans CJK JP");
    EXPECT_EQ(light.weight(), QFont::Light);
    // No system family known: the Japanese face alone, still at the asked size.
    EXPECT_EQ(interfaceFont(30, QFont::Normal, "").families(), QStringList{"Noto Sans CJK JP"});
    EXPECT_EQ(interfaceFont(30, QFont::Normal, "").pixelSize(), 30);
}

TEST(DesignTokens, MissingFontFilesAreSkippedSilently) {
    qmltest::ensureApplication();
    // The result counts the fonts registered. A path that doesn't exist and an empty one both add
    // nothing, and neither stops the call.
    EXPECT_EQ(registerFonts({"/nonexistent/NotoSansCJK-Regular.ttc", ""}), 0);
    const QFont font = interfaceFont(14, QFont::Medium, "Family That Does Not Exist");
    // QFontInfo describes the font that was really matched, not the one requested. The family is
    // replaced by a fallback, but the size must still be 14.
    EXPECT_EQ(QFontInfo(font).pixelSize(), 14);
}

TEST(DesignTokens, VersionStringsFallBackToADash) {
    EXPECT_EQ(versionOrDash(""), "—");
    EXPECT_EQ(versionOrDash("1.4.2"), "1.4.2");
    EXPECT_FALSE(appShortVersion().isEmpty());
    EXPECT_FALSE(appBuildVersion().isEmpty());
}

TEST(DesignTokens, TheBuildNumberComesFromTheCheckout) {
    // A number that grows with every commit, never the dash of a build without one.
    bool digits = false;
    // toULongLong sets the flag to false unless the whole string is a number, so the dash that
    // versionOrDash returns for an empty version would fail here.
    appBuildVersion().toULongLong(&digits);
    EXPECT_TRUE(digits) << appBuildVersion().toStdString();
}

TEST(PamuliDesign, FollowsTheDesktopLive) {
    qmltest::ensureApplication();
    auto& design = PamuliDesign::instance();
    // No colour scheme and no animation setting: the defaults must be the light appearance with
    // motion allowed.
    auto desktop = std::make_unique<FixedDesktopAppearance>(std::nullopt, std::nullopt);
    // Kept so the test can change the desktop after ownership has moved to the design. It stays
    // valid until the next setDesktop replaces the object.
    auto* fixed = desktop.get();
    design.setDesktop(std::move(desktop));
    // The diagnostic switch belongs to the shared instance and would force reduced motion by
    // itself, so it is cleared before the desktop's setting is examined.
    design.setDiagnosticReducedMotion(false);
    EXPECT_EQ(design.ink(), QColor(34, 41, 37));
    EXPECT_FALSE(design.reduceMotion());

    int appearanceChanges = 0;
    QObject::connect(&design, &PamuliDesign::appearanceChanged, [&] { ++appearanceChanges; });
    // Scheme and animations change in one call and must give one appearanceChanged, not one per
    // value. Turning animations off is what makes reduceMotion true.
    fixed->set("prefer-dark", false);
    EXPECT_EQ(appearanceChanges, 1);
    EXPECT_EQ(design.ink(), QColor(241, 245, 242));
    EXPECT_EQ(design.background(), QColor(30, 37, 32));
    EXPECT_TRUE(design.reduceMotion());
    fixed->set("default", true);
    EXPECT_EQ(design.background(), QColor(255, 255, 255));
    EXPECT_FALSE(design.reduceMotion());
    // The lambda refers to a local counter, while the design outlives this test. Without
    // disconnecting, the setDesktop below or a later test could call it after the counter is gone.
    // This drops all connections from the design's signals, not just this one.
    QObject::disconnect(&design, nullptr, nullptr, nullptr);
    design.setDesktop(std::make_unique<FixedDesktopAppearance>());
}

TEST(PamuliDesign, ReducedMotionIsTheSystemSettingOrTheDiagnosticOne) {
    struct Case {
        std::optional<bool> animations;
        bool diagnostic;
        bool reduced;
    };
    // Either source is enough: animations switched off, or the diagnostic flag. An unknown
    // animation setting counts as enabled, so nullopt alone doesn't reduce motion.
    const Case cases[] = {
        {true, false, false}, {false, false, true}, {true, true, true},
        {false, true, true},  {std::nullopt, false, false}, {std::nullopt, true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reduceMotionFor(c.animations, c.diagnostic), c.reduced)
            << c.animations.value_or(-1) << " " << c.diagnostic;
}

TEST(PamuliDesign, GSettingsChangesArriveWhileRunning) {
    qmltest::ensureApplication();  // in-memory GSettings backend
    auto desktop = makeGSettingsAppearance();
    // This check has to come before g_settings_new, which aborts the whole process when the schema
    // is not installed.
    if (!desktop->colorScheme()) GTEST_SKIP() << "org.gnome.desktop.interface has no color-scheme here";
    int changes = 0;
    desktop->setOnChange([&] { ++changes; });
    // A second handle on the same settings plays the part of the user changing them, so the
    // appearance object learns of it only through change notifications.
    auto* settings = g_settings_new("org.gnome.desktop.interface");
    g_settings_set_string(settings, "color-scheme", "prefer-dark");
    g_settings_set_boolean(settings, "enable-animations", FALSE);
    // Notifications are delivered by the main loop, so it has to run before the new values and the
    // count are checked. Two keys were written, hence at least two changes.
    qmltest::settle(50);
    EXPECT_EQ(desktop->colorScheme(), "prefer-dark");
    EXPECT_EQ(desktop->enableAnimations(), false);
    EXPECT_GE(changes, 2);
    // The in-memory backend is shared by the process, so the keys are put back for the tests that
    // follow. The short settle lets these changes be delivered while the counter still exists.
    g_settings_reset(settings, "color-scheme");
    g_settings_reset(settings, "enable-animations");
    qmltest::settle(20);
    g_object_unref(settings);
}

}  // namespace
