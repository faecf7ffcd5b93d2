/*
 * Checks how pointer, press, focus and enabled states become the look of a control, and how a tab
 * strip picks its hovered tab and label colours. The pure functions controlLook and tabLabelRole
 * are tested with tables, while HoverTracker, TabHover and ControlResponseModel keep state and are
 * tested as sequences of events. In those sequences the order matters, because each expectation
 * builds on the calls before it.
 */
#include "Hushwright/UI/ControlResponse.h"

#include <gtest/gtest.h>

namespace {

using namespace Hushwright::UI;

TEST(ControlResponse, LookPerState) {
    struct Case {
        const char* name;
        ControlInput in;
        ControlLook look;
    };
    // The look lists hover fill, opacity, scale and focus ring strength. A press beats hover for
    // the scale, 0.96 instead of 1.02, but leaves the fill at 0.55. Reduced motion holds the scale
    // at 1 and keeps the dimming to 0.84. A disabled control returns to the resting look whatever
    // else is set.
    const Case cases[] = {
        {"resting", {}, {0, 1, 1, 0}},
        {"hovered", {.hovered = true}, {0.55, 1, 1.02, 0}},
        {"pressed while hovered", {.pressed = true, .hovered = true}, {0.55, 0.84, 0.96, 0}},
        {"focused", {.focused = true}, {0, 1, 1, 0.7}},
        {"reduced and pressed", {.pressed = true, .reduced = true, .hovered = true}, {0.55, 0.84, 1, 0}},
        {"disabled", {.pressed = true, .enabled = false, .focused = true, .hovered = true}, {0, 1, 1, 0}},
        {"no decoration", {.focused = true, .hovered = true, .focusRing = false, .hoverFill = false}, {0, 1, 1.02, 0}},
        {"no decoration pressed", {.pressed = true, .focusRing = false, .hoverFill = false}, {0, 0.84, 0.96, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(controlLook(c.in), c.look) << c.name;
}

TEST(ControlResponse, HoverFollowsThePointerAndTheEnabledFlag) {
    HoverTracker hover;
    hover.enter(false);
    EXPECT_FALSE(hover.hovered()) << "a disabled control never hovers";
    hover.enter(true);
    EXPECT_TRUE(hover.hovered());
    // Disabling must drop the hover at once, since the pointer may stay where it is and send no
    // exit event.
    hover.enabledChanged(false);
    EXPECT_FALSE(hover.hovered());
    hover.enabledChanged(true);
    EXPECT_FALSE(hover.hovered()) << "re-enabled: no fill until the pointer enters again";
    hover.enter(true);
    hover.disappeared();
    EXPECT_FALSE(hover.hovered());
}

TEST(ControlResponse, ModelPublishesCursorCurveAndDuration) {
    ControlResponseModel model;
    model.setPointerInside(true);
    EXPECT_TRUE(model.pointingHand());
    EXPECT_DOUBLE_EQ(model.scale(), 1.02);
    EXPECT_EQ(model.duration(), 100);  // hover: ease-out 0.10 s
    model.setPressed(true);
    EXPECT_DOUBLE_EQ(model.scale(), 0.96);
    // The press uses a spring, so its duration is computed from the spring's two parameters
    // instead of being a fixed number like the 100 ms of the hover.
    EXPECT_EQ(model.duration(), springDurationMs({0.22, 0.55}));
    // A cubic spline segment takes six numbers, two control points and an end point with x and y
    // each. The size is the full maxSplineSegments.
    EXPECT_EQ(model.curve().size(), maxSplineSegments * 6);
    // The control is still pressed here. Reduced motion alone brings the duration to 0 and the
    // scale from 0.96 back to 1.
    model.setReduced(true);
    EXPECT_EQ(model.duration(), 0);
    EXPECT_DOUBLE_EQ(model.scale(), 1);
    model.setEnabled(false);
    EXPECT_FALSE(model.pointingHand());
    EXPECT_FALSE(model.hovered());
    model.setEnabled(true);
    EXPECT_FALSE(model.hovered());
}

TEST(TabStrip, LateExitOfThePreviousTabKeepsTheNextOne) {
    TabHover hover;
    hover.enter(2);
    hover.enter(3);
    // The exit of tab 2 arrives after the entry of tab 3. A leave may clear the hover only if it
    // names the tab that is hovered now; otherwise the highlight would vanish under the pointer.
    hover.leave(2);
    EXPECT_EQ(hover.hovered(), 3);
    hover.leave(3);
    EXPECT_FALSE(hover.hovered());
}

TEST(TabStrip, LabelColourPerTab) {
    struct Case {
        int index, selection;
        std::optional<int> hovered;
        TabLabelRole role;
    };
    // Selection is tested before hover: tab 0 stays accent when selected and hovered. A selection
    // of 7 or -1 matches no tab, so the label falls through to ink when hovered and secondary when
    // not.
    const Case cases[] = {
        {0, 0, std::nullopt, TabLabelRole::accent}, {0, 0, 0, TabLabelRole::accent},
        {1, 0, 1, TabLabelRole::ink},               {1, 0, std::nullopt, TabLabelRole::secondary},
        {1, 0, 2, TabLabelRole::secondary},         {0, 7, std::nullopt, TabLabelRole::secondary},
        {0, -1, 0, TabLabelRole::ink},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tabLabelRole(c.index, c.selection, c.hovered), c.role) << c.index << " " << c.selection;
}

}  // namespace
