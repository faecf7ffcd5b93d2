/*
 * Checks the arithmetic behind the interface's animations against closed formulas and worked
 * numbers. Springs are sampled into cubic splines, loaded into a real Qt easing curve and compared
 * with the oscillator they came from. The shake and the confetti are plain functions of a phase or
 * an index, so they are compared with tables. The tests share no state, and no window or running
 * animation is involved.
 */
#include "Hushwright/UI/Motion.h"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include <QEasingCurve>
#include <QPointF>

namespace {

using namespace Hushwright::UI;

// Six numbers make one segment: two control points and an end point, each as x and y. The start of
// a segment is the end of the one before. The loop bound skips an incomplete group at the end and
// copes with an empty vector.
QEasingCurve toEasing(const std::vector<double>& spline) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    for (std::size_t i = 0; i + 5 < spline.size(); i += 6)
        curve.addCubicBezierSegment({spline[i], spline[i + 1]}, {spline[i + 2], spline[i + 3]},
                                    {spline[i + 4], spline[i + 5]});
    return curve;
}

TEST(Springs, SampledCurveFollowsTheOscillator) {
    const Spring springs[] = {{0.18, 0.6}, {0.22, 0.55}, {0.28, 0.85}, {0.32, 0.72}, {0.4, 1.0}};
    for (const Spring s : springs) {
        const auto spline = springBezier(s);
        ASSERT_EQ(spline.size(), std::size_t(maxSplineSegments) * 6);
        // The last two numbers are the end point. Qt expects a spline easing to end at (1, 1),
        // otherwise the animation would not land on its target.
        EXPECT_DOUBLE_EQ(spline[spline.size() - 2], 1.0);
        EXPECT_DOUBLE_EQ(spline.back(), 1.0);
        const QEasingCurve curve = toEasing(spline);
        // The curve runs over progress 0 to 1 and the oscillator over seconds, so progress u
        // corresponds to u times the settle time.
        const double total = springSettleSeconds(s);
        for (double u = 0.02; u < 1; u += 0.07)
            EXPECT_NEAR(curve.valueForProgress(u), springValue(s, u * total), 0.02)
                << s.response << "/" << s.damping << " at " << u;
    }
    // Qt's spline easing writes past its buffer beyond ten segments: never more, never none.
    EXPECT_EQ(springBezier({0.18, 0.6}, 16).size(), std::size_t(maxSplineSegments) * 6);
    // A request for 0 segments is raised to one, which is six numbers.
    EXPECT_EQ(springBezier({0.18, 0.6}, 0).size(), 6u);
}

TEST(Springs, OvershootMatchesTheDampingFraction) {
    for (const double zeta : {0.55, 0.6, 0.72, 0.85}) {
        const Spring s{0.25, zeta};
        double peak = 0;
        for (double t = 0; t < springSettleSeconds(s); t += 1e-4) peak = std::max(peak, springValue(s, t));
        // The textbook overshoot of a damped oscillator. For 0.6 it is exp(-pi * 0.75), about
        // 0.095, so the peak is near 1.095. The response does not enter, and the formula has no
        // value at 1.0.
        const double expected = 1 + std::exp(-std::numbers::pi * zeta / std::sqrt(1 - zeta * zeta));
        EXPECT_NEAR(peak, expected, 1e-3) << zeta;
    }
    // Critically damped: never past the target.
    const Spring critical{0.3, 1.0};
    for (double t = 0; t < 2; t += 0.01) EXPECT_LE(springValue(critical, t), 1.0);
}

TEST(Springs, SettleTimeAndDegenerateInput) {
    const Spring s{0.18, 0.6};
    const double settle = springSettleSeconds(s);
    // Settled means staying within 0.001 of the target from then on, not just crossing it once.
    for (double t = settle; t < settle * 3; t += 0.001) EXPECT_NEAR(springValue(s, t), 1, 1e-3);
    EXPECT_EQ(springDurationMs(s), int(std::lround(settle * 1000)));
    // Zero response, zero or negative damping: still a finite curve ending at (1, 1).
    for (const Spring odd : {Spring{0, 0.6}, Spring{0.2, 0}, Spring{0.2, -1}, Spring{0.2, 3}}) {
        const auto spline = springBezier(odd, 4);
        for (double v : spline) EXPECT_TRUE(std::isfinite(v));
        EXPECT_DOUBLE_EQ(spline.back(), 1.0);
        // At least 1 ms even with a response of 0, so an animation does not get a zero duration.
        EXPECT_GE(springDurationMs(odd), 1);
    }
}

TEST(Shake, DecaysAndRestsAtWholeNumbers) {
    // The values fit 6 * (1 - f) * sin(4 * pi * f), where f is the phase minus its floor. At 0.125
    // that is 6 * 0.875 * 1 = 5.25, and -0.875 has the same f.
    const std::pair<double, double> cases[] = {
        {0, 0},     {0.25, 0},     {0.5, 0},     {0.75, 0},     {1, 0},      {3, 0},
        {0.125, 5.25}, {0.375, -3.75}, {0.625, 2.25}, {0.875, -0.75}, {2.125, 5.25}, {-0.875, 5.25},
    };
    for (const auto& [phase, dx] : cases) EXPECT_NEAR(shakeOffset(phase), dx, 1e-9) << phase;
    EXPECT_EQ(shakeOffset(std::nan("")), 0);
    EXPECT_EQ(shakeOffset(INFINITY), 0);
    for (double t = 0; t < 1; t += 0.01) EXPECT_LE(std::abs(shakeOffset(t)), 6.0);
}

TEST(Confetti, FlakesFollowFromTheirIndex) {
    struct Case {
        int index;
        double angle, distance, size;
        std::uint32_t color;
        double spin;
    };
    // The numbers repeat from the index alone, with no random source. Distance fits 70 + (53 *
    // index mod 60): index 2 gives 70 + 46 = 116. Spin fits 91 * index mod 360: index 13 gives
    // 1183 - 1080 = 103.
    const Case cases[] = {
        {0, 0, 70, 4, 0xAFD0BA, 0},
        {1, 0.35 + 2 * std::numbers::pi / 14, 123, 7, 0xFFFFFF, 91},
        {2, 0.2 + 4 * std::numbers::pi / 14, 116, 6, 0xFFD66E, 182},
        {3, 0.05 + 6 * std::numbers::pi / 14, 109, 5, 0x78BEE6, 273},
        {13, 5.8844, 99, 7, 0xFFFFFF, 103},
    };
    for (const auto& c : cases) {
        const Flake f = confettiFlake(c.index, 14, 1);
        EXPECT_NEAR(f.angle, c.angle, 1e-4) << c.index;
        EXPECT_DOUBLE_EQ(f.distance, c.distance) << c.index;
        EXPECT_DOUBLE_EQ(f.size, c.size) << c.index;
        EXPECT_EQ(f.color, c.color) << c.index;
        EXPECT_DOUBLE_EQ(f.spin, c.spin) << c.index;
    }
    EXPECT_TRUE(confettiFlakes(0, 1).empty());
    EXPECT_EQ(confettiFlakes(14, 1).size(), 14u);
}

TEST(Confetti, SpreadScalesDistanceButNotSmallSizes) {
    double shortest = 1e9, longest = 0;
    // Sixty flakes run through every distance from 70 to 129 once, and the spread of 0.5 halves
    // them to 35 and 64.5.
    for (const Flake& f : confettiFlakes(60, 0.5)) {
        shortest = std::min(shortest, f.distance);
        longest = std::max(longest, f.distance);
        EXPECT_GE(f.size, 4);
        EXPECT_LE(f.size, 7);
    }
    EXPECT_DOUBLE_EQ(shortest, 35);
    EXPECT_DOUBLE_EQ(longest, 64.5);
    // A larger spread does enlarge the flakes, but less than the distance: 7 becomes 8.4 at spread
    // 2, not 14.
    EXPECT_DOUBLE_EQ(confettiFlake(1, 14, 2).size, 7 * 1.2);
}

TEST(Confetti, PoseOverTheFlight) {
    const Flake f = confettiFlake(0, 14, 1);  // angle 0, 70 points
    // With angle 0, x is 70 times the progress, y rises by 10 over the flight and the rotation
    // reaches 240. Opacity climbs to 1 by 0.15, holds until 0.5 and falls to 0 at 1, so 0.075 and
    // 0.75 both give 0.5.
    const std::tuple<double, double, double, double, double> cases[] = {
        // progress, x, y, rotation, opacity
        {0, 0, 0, 0, 0},          {0.075, 5.25, -0.75, 18, 0.5}, {0.15, 10.5, -1.5, 36, 1},
        {0.5, 35, -5, 120, 1},    {0.75, 52.5, -7.5, 180, 0.5}, {1, 70, -10, 240, 0},
    };
    for (const auto& [p, x, y, rotation, opacity] : cases) {
        const FlakePose pose = flakePose(f, p);
        EXPECT_NEAR(pose.x, x, 1e-9) << p;
        EXPECT_NEAR(pose.y, y, 1e-9) << p;
        EXPECT_NEAR(pose.rotation, rotation, 1e-9) << p;
        EXPECT_NEAR(pose.opacity, opacity, 1e-9) << p;
    }
}

}  // namespace
