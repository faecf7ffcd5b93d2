/*
 * Pins down what the dictation indicator shows by handing plain values to the rule functions and
 * comparing their answers, with no window or controller involved. The waveform and clock tests
 * pass raw numbers; the Indicator tests pass a DictationState with a few flags and check symbol,
 * control, tint, text layout and reaction. The tests share no state, so their order does not
 * matter. Several table rows set competing inputs at once to show which one wins.
 */
#include "Hushwright/UI/IndicatorRules.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace Hushwright::UI;
using S = DictationState;

// The array starts at zero while the lowest expected height is 4, so a bar that waveformBars
// failed to write would show up as a 0 in the comparison.
std::array<double, 9> bars(std::vector<float> levels) {
    std::array<double, 9> out{};
    waveformBars(levels, out);
    return out;
}

TEST(Waveform, BarHeightsFromTheLatestLevels) {
    const std::array<double, 9> silent{4, 4, 4, 4, 4, 4, 4, 4, 4};
    // Over the resting height of 4 the middle bar has 26 to grow, and each step outward has 3
    // less, down to 14 at the edges: 4 + 14 = 18.
    const std::array<double, 9> full{18, 21, 24, 27, 30, 27, 24, 21, 18};
    EXPECT_EQ(bars(std::vector<float>(7, 0.f)), silent);
    EXPECT_EQ(bars(std::vector<float>(7, 1.f)), full);
    EXPECT_EQ(bars(std::vector<float>(7, 0.625f)), full) << "0.625 and up fill the bar";
    EXPECT_EQ(bars(std::vector<float>(7, 7.f)), full) << "above 1 counts as 1";
    // Oldest first: the middle bar shows the newest level, the edges the oldest of the seven.
    const auto ramp = bars({0.f, 0.f, 0.f, 0.1f, 0.2f, 0.3f, 0.5f});
    // A level fills its bar at 0.625, so 0.5 gives 0.5 / 0.625 = 0.8 and a height of 24.8. The
    // neighbour takes the level before it, 0.3, for 0.48 and 15.04. The tolerance is needed
    // because the levels are floats and 0.3f is not exactly 0.3.
    EXPECT_NEAR(ramp[4], 4 + 26 * 0.8, 1e-5);
    EXPECT_NEAR(ramp[3], 4 + 23 * 0.48, 1e-5);
    // The bars mirror around the middle: both neighbours read the same level.
    EXPECT_DOUBLE_EQ(ramp[5], ramp[3]);
    EXPECT_DOUBLE_EQ(ramp[0], 4);
}

TEST(Waveform, FewOrBadLevelsNeverReadOutside) {
    // Five values: indices 5 and 6 are missing, so the middle bar and its two neighbours stay at 4.
    const auto five = bars({1.f, 1.f, 1.f, 1.f, 1.f});
    EXPECT_EQ(five, (std::array<double, 9>{18, 21, 24, 4, 4, 4, 24, 21, 18}));
    EXPECT_EQ(bars({}), (std::array<double, 9>{4, 4, 4, 4, 4, 4, 4, 4, 4}));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // An infinite level counts as silence, unlike the finite 7 above, which is clamped to 1 and
    // fills the bar. Negative levels and NaN also leave the resting height.
    EXPECT_EQ(bars({nan, -inf, inf, -1.f, nan, -0.5f, inf}), (std::array<double, 9>{4, 4, 4, 4, 4, 4, 4, 4, 4}));
    EXPECT_DOUBLE_EQ(waveformBarOpacity(4), 0.95);
    // The edge bar is fainter than the middle one: 0.47 against 0.95.
    EXPECT_DOUBLE_EQ(waveformBarOpacity(0), 0.95 - 0.48);
}

TEST(ElapsedTime, MinutesAndSeconds) {
    // Fractions are cut, not rounded, so 59.9 is still 00:59. Minutes run past 59 without an hours
    // field: 3600 gives 60:00. Negative and non-finite times read as zero.
    const std::pair<double, const char*> cases[] = {
        {0, "00:00"},      {0.9, "00:00"},   {59, "00:59"},  {59.9, "00:59"}, {61, "01:01"}, {125, "02:05"},
        {-3, "00:00"},     {NAN, "00:00"},   {INFINITY, "00:00"}, {3600, "60:00"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(elapsedText(seconds), text) << seconds;
}

// The inputs and looks are filled by position. Several neighbouring fields are bools, so swapping
// two of them in the header would still compile but change what the rows test.
struct LookCase {
    const char* name;
    IndicatorInput in;
    IndicatorLook look;
};

TEST(Indicator, TablePerStateAndMotion) {
    using K = IndicatorKind;
    using C = IndicatorColor;
    using M = IndicatorMotion;
    // The typed row passes no symbol of its own and gets the green checkmark; the other completed
    // rows get back the symbol they pass in.
    const IndicatorLook bounceTyped{K::symbol, "checkmark.circle.fill", 20, true, C::successGreen, M::popIn, true};
    // The fourth input is reduced motion. It swaps the moving waveform and ellipsis for a still
    // hourglass or microphone, while the ready flash keeps its checkmark and loses only the pop.
    // Trailing fields left out take the defaults of their struct.
    const LookCase cases[] = {
        {"warming up", {S::idle, true}, {K::symbol, "waveform", 16, true, C::white, M::variableColor}},
        {"warming up, reduced", {S::idle, true, false, true}, {K::symbol, "hourglass", 0, false, C::white}},
        {"ready flash", {S::idle, false, true}, {K::symbol, "checkmark.circle.fill", 20, true, C::successGreen, M::popIn}},
        {"ready flash, reduced", {S::idle, false, true, true}, {K::symbol, "checkmark.circle.fill", 20, true, C::successGreen}},
        {"idle", {S::idle}, {K::symbol, "mic", 0, false, C::white}},
        {"recording", {S::recording}, {K::waveform, "", 0, false, C::white}},
        {"recording, reduced", {S::recording, false, false, true}, {K::symbol, "mic.fill", 0, false, C::tint}},
        {"loading", {S::loading}, {K::symbol, "waveform", 16, true, C::white, M::variableColor}},
        {"transcribing", {S::transcribing}, {K::symbol, "ellipsis", 16, true, C::white, M::variableColor}},
        {"cancelling", {S::cancelling}, {K::symbol, "ellipsis", 16, true, C::white, M::variableColor}},
        {"busy, reduced", {S::transcribing, false, false, true}, {K::symbol, "hourglass", 0, false, C::white}},
        {"typed", {S::completed, false, false, false, true}, bounceTyped},
        {"copy-only", {S::completed, false, false, false, false, "doc.text"},
         {K::symbol, "doc.text", 20, true, C::white, M::popIn, true}},
        {"inserted, not requested", {S::completed, false, false, true, false, "checkmark.circle"},
         {K::symbol, "checkmark.circle", 20, true, C::white, M::none, true}},
        {"failed", {S::failed, false, false, true}, {K::symbol, "exclamationmark.triangle.fill", 18, true, C::failureRed}},
    };
    for (const auto& c : cases) EXPECT_EQ(indicatorFor(c.in), c.look) << c.name;
}

TEST(Indicator, TrailingControlPrecedence) {
    struct Case {
        S state;
        bool toggle;
        std::optional<int> tab;
        bool busy, text;
        TrailingControl control;
    };
    using T = TrailingControl;
    // Stop wins over busy and text while recording in toggle mode. After a failure a settings tab
    // wins over copying, and without a tab copying needs some text. Busy hides the copy button of
    // a completed result, and a tab means nothing while idle.
    const Case cases[] = {
        {S::recording, true, std::nullopt, true, true, T::stop},
        {S::recording, false, std::nullopt, true, true, T::none},
        {S::failed, false, 2, false, true, T::settings},
        {S::failed, true, std::nullopt, false, true, T::copy},
        {S::failed, false, std::nullopt, false, false, T::none},
        {S::completed, false, std::nullopt, false, true, T::copy},
        {S::completed, false, std::nullopt, true, true, T::none},
        {S::idle, false, 3, false, false, T::none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trailingControl(c.state, c.toggle, c.tab, c.busy, c.text), c.control) << int(c.state);
}

TEST(Indicator, TintAndStatusLayout) {
    EXPECT_EQ(tintFor(S::idle, false, false), (Rgb{255, 255, 255}));
    EXPECT_EQ(tintFor(S::idle, true, false), (Rgb{72, 168, 118}));
    EXPECT_EQ(tintFor(S::recording, false, false), (Rgb{175, 208, 186}));
    EXPECT_EQ(tintFor(S::completed, false, true), (Rgb{72, 168, 118}));
    EXPECT_EQ(tintFor(S::completed, false, false), (Rgb{255, 255, 255}));
    EXPECT_EQ(tintFor(S::failed, false, false), (Rgb{214, 92, 84}));
    // Both flags are set and the tint stays white: loading reacts to neither the flag that turns
    // idle green nor the one that turns completed green.
    EXPECT_EQ(tintFor(S::loading, true, true), (Rgb{255, 255, 255}));
    // The pill (32, 43, 36) is dark in both desktop appearances: the recording
    // tint is the accent that reads on it (at least 3:1 for an icon).
    auto luminance = [](Rgb c) {
        // The sRGB curve is undone per channel before weighting, since contrast is defined on
        // linear light. The small linear branch covers values near black.
        auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    const double pill = luminance({32, 43, 36});
    EXPECT_EQ(tintFor(S::recording, false, false), resolve(ColorToken::accent, Appearance::dark));
    // The lighter colour has to be the numerator. Here the tint has a luminance of about 0.578 and
    // the pill about 0.022, so the ratio is roughly 0.628 / 0.072, or 8.8.
    EXPECT_GE((luminance(tintFor(S::recording, false, false)) + 0.05) / (pill + 0.05), 3.0);

    EXPECT_EQ(statusLayout(S::failed, false).maxLines, 5);
    EXPECT_FALSE(statusLayout(S::failed, false).mayShrink);
    // With the flag set, recording text gets two lines and loses its beginning when too long, so
    // its end stays readable. Without it, the text keeps to one line and may shrink.
    EXPECT_EQ(statusLayout(S::recording, true).maxLines, 2);
    EXPECT_TRUE(statusLayout(S::recording, true).elideHead);
    EXPECT_EQ(statusLayout(S::recording, false).maxLines, 1);
    EXPECT_TRUE(statusLayout(S::recording, false).mayShrink);
}

TEST(Indicator, OneReactionPerState) {
    EXPECT_EQ(reactionTo(S::failed, false).shake, 1);
    EXPECT_EQ(reactionTo(S::failed, false).haptic, HapticPattern::generic);
    EXPECT_EQ(reactionTo(S::completed, true).celebration, 1);
    EXPECT_EQ(reactionTo(S::completed, true).haptic, HapticPattern::levelChange);
    // The flag decides only the celebration; the haptic comes with a completed state either way.
    EXPECT_EQ(reactionTo(S::completed, false).celebration, 0);
    EXPECT_EQ(reactionTo(S::completed, false).haptic, HapticPattern::levelChange);
    // The flag is passed as true on purpose: outside a completed state it must not start a
    // celebration.
    for (S s : {S::idle, S::recording, S::loading, S::transcribing, S::cancelling}) {
        EXPECT_FALSE(reactionTo(s, true).haptic) << int(s);
        EXPECT_EQ(reactionTo(s, true).shake + reactionTo(s, true).celebration, 0);
    }
}

}  // namespace
