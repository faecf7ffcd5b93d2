/*
 * Computes animation curves and poses as pure functions of their arguments, with no state between
 * calls. The spring functions share one set of derived terms and describe a move from 0 to 1;
 * springBezier samples value and velocity over the settle time to form an easing spline. The
 * easing, shake and confetti functions stand apart from the spring.
 */
#include "Hushwright/UI/Motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Hushwright::UI {
namespace {

constexpr double pi = std::numbers::pi;

struct SpringTerms {
    double omega;   // undamped angular frequency
    double zeta;    // damping fraction, clamped to (0, 1]
    double omegaD;  // damped angular frequency (0 when critical)
};

SpringTerms terms(Spring s) {
    // The lower bounds keep later divisions finite. Damping of 1 or more yields omegaD of exactly
    // 0, which callers test to pick the critical formula. Response 0.5 with damping 0.6 gives
    // omega 12.57 and omegaD 10.05.
    const double response = s.response > 1e-4 ? s.response : 1e-4;
    const double zeta = std::clamp(s.damping, 1e-3, 1.0);
    const double omega = 2 * pi / response;
    return {omega, zeta, zeta < 1 ? omega * std::sqrt(1 - zeta * zeta) : 0};
}

}  // namespace

double springValue(Spring s, double t) {
    if (t <= 0) return 0;
    const auto [w, z, wd] = terms(s);
    const double decay = std::exp(-z * w * t);
    if (wd == 0) return 1 - decay * (1 + w * t);
    return 1 - decay * (std::cos(wd * t) + z * w / wd * std::sin(wd * t));
}

double springVelocity(Spring s, double t) {
    if (t <= 0) return 0;
    const auto [w, z, wd] = terms(s);
    const double decay = std::exp(-z * w * t);
    if (wd == 0) return w * w * t * decay;
    return decay * w * w / wd * std::sin(wd * t);
}

double springSettleSeconds(Spring s) {
    const auto [w, z, wd] = terms(s);
    // The envelope of the deviation is e^(-zwt)/sqrt(1-z^2) (times (1+wt) when critical).
    if (wd == 0) {
        // This form has no simple inverse, so time advances in quarter steps of 1/w until the
        // deviation is within 0.001, at 9.25/w.
        double t = 1 / w;
        while ((1 + w * t) * std::exp(-w * t) > 1e-3) t += 0.25 / w;
        return t;
    }
    // Solves envelope = 0.001 for t: with damping 0.6 and w = 12.57 that is ln(1250) / 7.54, about
    // 0.95 s.
    return std::log(1e3 / std::sqrt(1 - z * z)) / (z * w);
}

int springDurationMs(Spring s) { return std::max(1, int(std::lround(springSettleSeconds(s) * 1000))); }

std::vector<double> springBezier(Spring s, int segments) {
    segments = std::clamp(segments, 1, maxSplineSegments);
    const double total = springSettleSeconds(s);
    std::vector<double> out;
    out.reserve(std::size_t(segments) * 6);
    // Hermite segments with exact slopes, written as Bezier control points.
    for (int k = 0; k < segments; ++k) {
        const double u0 = double(k) / segments, u1 = double(k + 1) / segments, h = u1 - u0;
        const double x0 = springValue(s, u0 * total);
        // At the settle time the spring is only near its target, so the last point is pinned to 1
        // with zero slope to end exactly at rest.
        const double x1 = k + 1 == segments ? 1.0 : springValue(s, u1 * total);
        // Multiplying by total converts the slope from per second to per unit of normalised time.
        const double d0 = springVelocity(s, u0 * total) * total;
        const double d1 = k + 1 == segments ? 0.0 : springVelocity(s, u1 * total) * total;
        out.insert(out.end(), {u0 + h / 3, x0 + d0 * h / 3, u1 - h / 3, x1 - d1 * h / 3, u1, x1});
    }
    return out;
}

double cubicBezierEase(double x1, double y1, double x2, double y2, double progress) {
    // Written as a negation so that NaN also returns 0.
    if (!(progress > 0)) return 0;
    if (progress >= 1) return 1;
    auto bez = [](double a, double b, double t) { return 3 * a * t * (1 - t) * (1 - t) + 3 * b * t * t * (1 - t) + t * t * t; };
    double lo = 0, hi = 1, t = progress;
    for (int i = 0; i < 40; ++i) {  // x(t) rises monotonically for control x in [0, 1]
        t = (lo + hi) / 2;
        if (bez(x1, x2, t) < progress) lo = t;
        else hi = t;
    }
    return bez(y1, y2, t);
}

double shakeOffset(double phase) {
    if (!std::isfinite(phase)) return 0;
    const double t = phase - std::floor(phase);
    if (t == 0) return 0;
    // Two sine cycles fade out over each unit of phase: 0.125 gives 0.875 * 6 * 1 = 5.25.
    return (1 - t) * 6 * std::sin(4 * pi * t);
}

Flake confettiFlake(int i, int count, double spread) {
    static constexpr std::uint32_t palette[4] = {0xAFD0BA, 0xFFFFFF, 0xFFD66E, 0x78BEE6};
    Flake f;
    if (i < 0 || count <= 0) return f;
    // Index arithmetic replaces random numbers, so a flake keeps its shape when recomputed for
    // every frame.
    f.angle = double((37 * i) % 10) / 20 + double(i) / count * 2 * pi;
    f.distance = spread * ((53 * i) % 60 + 70);
    f.size = std::max(spread * 0.6, 1.0) * ((7 * i) % 4 + 4);
    f.color = palette[i % 4];
    f.spin = (91 * i) % 360;
    return f;
}

std::vector<Flake> confettiFlakes(int count, double spread) {
    std::vector<Flake> flakes;
    for (int i = 0; i < count; ++i) flakes.push_back(confettiFlake(i, count, spread));
    return flakes;
}

FlakePose flakePose(const Flake& f, double p) {
    FlakePose pose;
    pose.rotation = f.spin + p * 240;
    pose.x = std::cos(f.angle) * f.distance * p;
    pose.y = std::sin(f.angle) * f.distance * p * 0.6 - p * 10;
    // Opacity reaches 1 at p = 0.15, holds until 0.5 thanks to the clamp below, then falls to 0 at
    // p = 1.
    pose.opacity = p < 0.15 ? p / 0.15 : std::max(2 - 2 * p, 0.0);
    pose.opacity = std::clamp(pose.opacity, 0.0, 1.0);
    return pose;
}

}  // namespace Hushwright::UI
