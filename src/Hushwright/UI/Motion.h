#pragma once
// Motion rules shared by the views: springs (also as a sampled Bezier
// spline), the two fixed curves, the decaying shake and the confetti flakes.
// Pure functions. QML animations take their curves from Easing.h; the spline
// form is for `easing.bezierCurve`, which Qt 6.4 evaluates out of bounds (a
// heap overrun) once a spline has more than ten segments, so splines stop at ten.
//
//   auto curve = UI::springBezier({.response = 0.18, .damping = 0.6});   // [c1x, c1y, c2x, c2y, x, y, ...]
//   int ms = UI::springDurationMs({.response = 0.18, .damping = 0.6});
//   double dx = UI::shakeOffset(2.125);                                   // +5.25

#include <array>
#include <cstdint>
#include <vector>

namespace Hushwright::UI {

// A spring given as the time of one undamped oscillation (response, seconds)
// and the damping fraction (1 = critically damped).
struct Spring {
    double response = 0.5;
    double damping = 0.825;
};

// The spring's step response from 0 to 1 at t seconds, and its derivative.
double springValue(Spring spring, double t);
double springVelocity(Spring spring, double t);
// Time after which the spring stays within 0.1 % of its target.
double springSettleSeconds(Spring spring);
int springDurationMs(Spring spring);
// The step response over [0, settle] as a cubic Bezier spline in normalised
// time: `segments` segments (1 ... maxSplineSegments) of six numbers, ending
// exactly at (1, 1).
inline constexpr int maxSplineSegments = 10;
std::vector<double> springBezier(Spring spring, int segments = maxSplineSegments);

// The CSS-style cubic Bezier ease through (0, 0), (x1, y1), (x2, y2), (1, 1),
// evaluated at `progress` (solved for x, returns y).
double cubicBezierEase(double x1, double y1, double x2, double y2, double progress);

inline constexpr std::array<double, 6> easeOutCurve{0, 0, 0.58, 1, 1, 1};
inline constexpr std::array<double, 6> easeInOutCurve{0.42, 0, 0.58, 1, 1, 1};

// Horizontal displacement of the failure shake: two swings to each side per
// whole step of `phase`, at most 6 points, decaying to rest at whole numbers.
double shakeOffset(double phase);

struct Flake {
    double angle = 0;      // radians
    double distance = 0;   // points at progress 1
    double size = 0;       // width; height is 1.6 times this
    std::uint32_t color = 0;  // 0xRRGGBB
    double spin = 0;       // degrees at progress 0
};

// Flake `index` of a burst of `count`, fixed by its index alone.
Flake confettiFlake(int index, int count, double spread);
std::vector<Flake> confettiFlakes(int count, double spread);

// Where a flake is drawn at `progress` (0 = centre, 1 = end of the flight).
struct FlakePose {
    double x = 0, y = 0;
    double rotation = 0;  // degrees
    double opacity = 0;   // 0...1
};
FlakePose flakePose(const Flake& flake, double progress);

}  // namespace Hushwright::UI
