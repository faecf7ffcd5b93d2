// Where the dark appearance comes from: the settings portal on a private bus,
// GSettings (a fixed stand-in) and the X desktop's GTK theme from an
// XSETTINGS manager on a private display, each alone and in their order,
// followed while the application runs.
#include "Hushwright/UI/DesktopAppearance.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <thread>

#include "Hushwright/UI/PamuliDesign.h"
#include "QmlHarness.h"
#include "support/FakeSettingsPortal.h"
#include "support/PrivateBus.h"
#include "support/VirtualDisplay.h"
#include "support/XSettingsManager.h"

namespace {

using namespace Hushwright::UI;
using namespace std::chrono_literals;

// Runs the main loop (Qt's, GLib's under it) until `done`, for up to ten seconds.
bool runUntil(const std::function<bool()>& done) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        // Handles pending events for up to 20 ms. The condition is tested after each round, so a
        // caller sees the change soon after it arrives instead of waiting out the full limit.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (done())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last look after the deadline, for a condition that became true during the final sleep.
    return done();
}

TEST(DesktopColorScheme, TheFirstSourceWithAPreferenceWins) {
    // For the portal, 1 is dark, 2 is light and 0 is no preference, which passes the question on
    // just as a missing portal does. A GSettings value of "default" passes it on too, so
    // Adwaita-dark then decides. A theme counts as dark if its name ends in "-dark" in either
    // case, so "darkness" does not. The result is nullopt only when all three are missing.
    const struct {
        std::optional<std::uint32_t> portal;
        std::optional<std::string> gsettings, theme;
        std::optional<std::string> scheme;
    } cases[] = {
        {1u, "prefer-light", "Adwaita", "prefer-dark"},
        {2u, "prefer-dark", "Adwaita-dark", "prefer-light"},
        {0u, "prefer-dark", std::nullopt, "prefer-dark"},
        {0u, "default", "Adwaita-dark", "prefer-dark"},
        {std::nullopt, std::nullopt, "Greybird-dark", "prefer-dark"},
        {std::nullopt, std::nullopt, "Arc-Dark", "prefer-dark"},
        {std::nullopt, std::nullopt, "Adwaita", "default"},
        {std::nullopt, std::nullopt, "darkness", "default"},
        {std::nullopt, "default", std::nullopt, "default"},
        {0u, std::nullopt, std::nullopt, "default"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(desktopColorScheme(c.portal, c.gsettings, c.theme), c.scheme)
            << c.portal.value_or(9) << " " << c.gsettings.value_or("-") << " " << c.theme.value_or("-");
}

TEST(PortalColorScheme, ReadsThePortalAndFollowsItsChanges) {
    qmltest::ensureApplication();
    // Covers portals that offer the ReadOne method and those that have only Read, where the reader
    // must fall back. Each pass has its own bus, so nothing carries over.
    for (bool readOne : {true, false}) {
        SCOPED_TRACE(readOne ? "ReadOne" : "Read only");
        TestSupport::PrivateBus bus;
        ASSERT_FALSE(bus.address().empty());
        TestSupport::FakeSettingsPortal portal(bus.address(), 1, readOne);
        ASSERT_TRUE(portal.ready()) << portal.error();
        PortalColorScheme scheme(bus.address());
        int changes = 0;
        scheme.setOnChange([&] { ++changes; });
        // The first value arrives through the main loop, not in the constructor, and counts as a
        // change. That is why the count is already 1 before the portal is altered.
        ASSERT_TRUE(runUntil([&] { return scheme.value() == 1u; }));
        EXPECT_EQ(changes, 1);
        portal.setColorScheme(2);
        ASSERT_TRUE(runUntil([&] { return scheme.value() == 2u; }));
        EXPECT_EQ(changes, 2);
    }
}

TEST(DesktopAppearance, EachSourceAloneMakesTheApplicationDark) {
    qmltest::ensureApplication();
    // The bus and the display serve all three blocks, while each fake portal or settings manager
    // lives in one block. Leaving a block removes its source, so the next one is tested alone.
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    auto& design = PamuliDesign::instance();

    {
        // The portal (KDE, GNOME): GSettings says nothing, the theme is light.
        TestSupport::FakeSettingsPortal portal(bus.address(), 1);
        ASSERT_TRUE(portal.ready()) << portal.error();
        TestSupport::XSettingsManager manager(display.name());
        manager.set({{"Net/ThemeName", "Adwaita"}});
        design.setDesktop(makeDesktopAppearance(bus.address(), display.name(),
                                                std::make_unique<FixedDesktopAppearance>("default")));
        EXPECT_TRUE(runUntil([&] { return design.dark(); })) << "portal";
        // Without a portal preference the decision falls to GSettings, which says "default", and
        // then to the light Adwaita theme, so the application turns light.
        portal.setColorScheme(0);
        EXPECT_TRUE(runUntil([&] { return !design.dark(); })) << "portal without a preference";
    }
    {
        // GSettings (GNOME without a portal).
        auto gsettings = std::make_unique<FixedDesktopAppearance>("default");
        auto* fixed = gsettings.get();
        design.setDesktop(makeDesktopAppearance(bus.address(), display.name(), std::move(gsettings)));
        EXPECT_FALSE(design.dark());
        fixed->set("prefer-dark", std::nullopt);
        EXPECT_TRUE(design.dark()) << "GSettings";
    }
    {
        // The GTK theme of the X desktop (Xfce): no portal, no GSettings preference.
        TestSupport::XSettingsManager manager(display.name());
        manager.set({{"Net/ThemeName", "Adwaita-dark"}});
        design.setDesktop(makeDesktopAppearance(bus.address(), display.name(),
                                                std::make_unique<FixedDesktopAppearance>()));
        // The theme name is already known when the appearance has been made, so no waiting is
        // needed here. Later changes come as X events and do need the main loop.
        EXPECT_TRUE(design.dark()) << "theme name";
        manager.set({{"Net/ThemeName", "Adwaita"}});
        EXPECT_TRUE(runUntil([&] { return !design.dark(); })) << "the theme changed while running";
        manager.set({{"Net/ThemeName", "Greybird-dark"}});
        EXPECT_TRUE(runUntil([&] { return design.dark(); })) << "and back";
    }
    // Replaces the appearance while the private bus and display still exist. Both are destroyed
    // when the test returns, and the shared design must not go on using them.
    design.setDesktop(std::make_unique<FixedDesktopAppearance>());
    EXPECT_FALSE(design.dark());
}

} // namespace
