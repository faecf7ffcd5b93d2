// The XSETTINGS property as the desktop's settings manager writes it, in
// either byte order, read by the parser and from a manager window of the
// test's own on a private display.
#include "Platform/Linux/XSettings.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/VirtualDisplay.h"
#include "support/XSettingsManager.h"

namespace {

using Platform::Linux::xsettingsStrings;
using TestSupport::xsettingsProperty;

TEST(XSettings, StringsAreReadInEitherByteOrderAndOtherTypesSkipped) {
    for (bool bigEndian : {false, true}) {
        SCOPED_TRACE(bigEndian ? "MSB first" : "LSB first");
        // The names go in as Net then Gtk, while the expected map sorts by key, so the comparison
        // below doesn't depend on the order in the property. Being an exact match, it also fails
        // if an entry of another type shows up among the strings.
        const auto data = xsettingsProperty({{"Net/ThemeName", "Adwaita-dark"}, {"Gtk/FontName", "Noto Sans 10"}},
                                            bigEndian, /*withOtherTypes=*/true);
        const auto strings = xsettingsStrings(data);
        EXPECT_EQ(strings, (std::map<std::string, std::string>{{"Gtk/FontName", "Noto Sans 10"},
                                                               {"Net/ThemeName", "Adwaita-dark"}}));
    }
}

TEST(XSettings, MalformedPropertiesGiveNothing) {
    // One well-formed, LSB-first property is the base of the damaged cases, so each of those
    // differs from valid data by a single defect.
    const auto good = xsettingsProperty({{"Net/ThemeName", "Adwaita-dark"}}, false, false);
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"unknown byte order", std::string(1, '\x07') + good.substr(1)},
        {"cut in the value", good.substr(0, good.size() - 6)},
        {"cut in the header", good.substr(0, 6)},
        {"more settings than bytes", [&] {
             auto d = good;
             // Byte 8 is the low byte of the setting count in LSB-first data, after the byte
             // order, three unused bytes and the four-byte serial. The count becomes 5 while the
             // data still holds one setting, so a parser trusting it would run past the end.
             d[8] = '\x05';
             return d;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(xsettingsStrings(c.data).empty()) << c.name;
}

// Waits on the reader's socket until it reports a change.
bool changeArrives(Platform::Linux::XSettingsReader& reader) {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline;) {
        // Asked before polling, because Xlib may already have taken the event off the socket into
        // its own queue, where poll can't see it.
        if (reader.changed())
            return true;
        // The 100 ms limit makes the loop ask again even when the socket stays silent; poll's
        // result is ignored since changed() decides.
        pollfd p{reader.fd(), POLLIN, 0};
        ::poll(&p, 1, 100);
    }
    return false;
}

TEST(XSettings, TheManagersThemeIsReadAndFollowedAcrossChangesAndANewManager) {
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    auto reader = Platform::Linux::XSettingsReader::open(display.name());
    ASSERT_TRUE(reader);
    EXPECT_FALSE(reader->string("Net/ThemeName")) << "no manager yet";

    // A manager that starts later is found through its announcement.
    auto manager = std::make_unique<TestSupport::XSettingsManager>(display.name());
    ASSERT_TRUE(manager->ready());
    manager->set({{"Net/ThemeName", "Adwaita-dark"}});
    ASSERT_TRUE(changeArrives(*reader));
    EXPECT_EQ(reader->string("Net/ThemeName"), "Adwaita-dark");

    manager->set({{"Net/ThemeName", "Greybird"}});
    ASSERT_TRUE(changeArrives(*reader));
    EXPECT_EQ(reader->string("Net/ThemeName"), "Greybird");

    // Destroying the manager must clear the value: the reader may not go on answering "Greybird".
    manager.reset();
    ASSERT_TRUE(changeArrives(*reader));
    EXPECT_FALSE(reader->string("Net/ThemeName")) << "the manager went";
}

} // namespace
