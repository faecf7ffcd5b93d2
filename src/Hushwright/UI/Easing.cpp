/*
 * Turns springs and two fixed eases into QEasingCurve values. A custom curve holds only a bare
 * function pointer, so every slot gets its own compiled function, which reads its spring from a
 * shared table that springEasing fills in.
 */
#include "Hushwright/UI/Easing.h"

#include <array>
#include <cmath>
#include <utility>

namespace Hushwright::UI {
namespace {

constexpr std::size_t slotCount = 12;
std::array<Spring, slotCount> springSlots{};
std::size_t slotsUsed = 0;

template <std::size_t N>
qreal springSlot(qreal progress) {
    const Spring s = springSlots[N];
    return springValue(s, progress * springSettleSeconds(s));
}

template <std::size_t... N>
constexpr std::array<QEasingCurve::EasingFunction, slotCount> makeSlots(std::index_sequence<N...>) {
    return {&springSlot<N>...};
}
constexpr auto slotFunctions = makeSlots(std::make_index_sequence<slotCount>{});

qreal easeOut(qreal p) { return cubicBezierEase(0, 0, 0.58, 1, p); }
qreal easeInOut(qreal p) { return cubicBezierEase(0.42, 0, 0.58, 1, p); }

QEasingCurve custom(QEasingCurve::EasingFunction f) {
    QEasingCurve curve;
    curve.setCustomType(f);
    return curve;
}

}  // namespace

QEasingCurve springEasing(Spring spring) {
    std::size_t best = 0;
    double distance = 1e300;
    for (std::size_t i = 0; i < slotsUsed; ++i) {
        const double d = std::abs(springSlots[i].response - spring.response) + std::abs(springSlots[i].damping - spring.damping);
        // A repeated spring uses up no further slot.
        if (d == 0) return custom(slotFunctions[i]);
        if (d < distance) distance = d, best = i;
    }
    // Slots are filled once and not rewritten, since curves already handed out go on reading them;
    // a thirteenth distinct spring gets the closest slot by summed difference of response and
    // damping.
    if (slotsUsed < slotCount) {
        springSlots[slotsUsed] = spring;
        return custom(slotFunctions[slotsUsed++]);
    }
    return custom(slotFunctions[best]);
}

QEasingCurve easeOutEasing() { return custom(&easeOut); }
QEasingCurve easeInOutEasing() { return custom(&easeInOut); }

}  // namespace Hushwright::UI
