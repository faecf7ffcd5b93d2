// Which toolkit facts count as GTK 3, whose paste from the Wayland clipboard
// fails: GTK 3's accessibility layer by its name and the major version only.

#include <gtest/gtest.h>

#include "Platform/Linux/AtspiWorkspace.h"

namespace {

TEST(AtspiToolkit, Gtk3IsTheGtkLayerAtMajorVersionThree) {
    struct Case {
        const char* name;
        const char* version;
        bool gtk3;
    };
    const Case cases[] = {
        {"gtk", "3.24.38", true}, {"GTK", "3.24.38", true}, {"GAIL", "3.24.5", true}, {"gtk", "3", true},
        {"GTK", "4.8.3", false},  {"GTK", "30.1", false},   {"Qt", "3.3.8", false},  {"gtk", "", false},
        {"", "3.24", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Platform::isGtk3({c.name, c.version}), c.gtk3) << c.name << " " << c.version;
}

} // namespace
