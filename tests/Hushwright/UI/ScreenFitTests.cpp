// The windows' sizes and places on screens with less room than they were
// drawn for: a 1080-pixel screen at scale 2 (960 x 540 points, a panel
// taking some), and screens with room to spare.
#include "Hushwright/UI/ScreenFit.h"

#include <gtest/gtest.h>

#include "Hushwright/UI/SetupView.h"

namespace {

using namespace Hushwright::UI;

TEST(ScreenFit, WindowsShrinkToTheFreeAreaAndStayInsideIt) {
    const struct {
        const char* name;
        QSize wanted;
        QRect area;
        QSize size;
        QPoint place;
    } cases[] = {
        {"room to spare", {960, 600}, {0, 0, 1920, 1200}, {960, 600}, {480, 300}},
        {"scale 2 on 1080 pixels", {960, 600}, {0, 0, 960, 540}, {912, 492}, {24, 24}},
        {"the minimum there", {720, 600}, {0, 0, 960, 540}, {720, 492}, {120, 24}},
        {"a panel on top", {960, 600}, {0, 30, 960, 510}, {912, 462}, {24, 54}},
        {"a second screen to the right", {960, 600}, {1920, 0, 960, 540}, {912, 492}, {1944, 24}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QSize size = fitted(c.wanted, c.area.size());
        EXPECT_EQ(size, c.size);
        const QPoint place = centred(size, c.area);
        EXPECT_EQ(place, c.place);
        EXPECT_TRUE(c.area.contains(QRect(place, size))) << "inside the free area";
    }
}

TEST(ScreenFit, TheSetupSheetShrinksAsAWhole) {
    EXPECT_EQ(setupWindowSize({1920, 1080}), QSize(840, 610));
    EXPECT_EQ(setupWindowSize({}), QSize(840, 610)) << "no screen known";
    const QSize small = setupWindowSize({960, 540});
    EXPECT_LE(small.height(), 540 - frameAllowance);
    EXPECT_LE(small.width(), 960 - frameAllowance);
    EXPECT_NEAR(double(small.width()) / small.height(), 840.0 / 610.0, 0.01) << "drawn as before, smaller";
}

} // namespace
