/*
 * Turns a control's pressed, hovered, focused and enabled flags into opacity, scale and focus ring
 * values, and picks the animation that leads to them. ControlResponseModel stores only flags and
 * computes the look at each read, so a setter has just to change its flag and emit changed(). The
 * press and pointer setters also record which of them came last, and that selects the spring or
 * the ease-out. TabStripModel does similar work for tab labels.
 */
#include "Hushwright/UI/ControlResponse.h"

#include "Hushwright/UI/Easing.h"

namespace Hushwright::UI {

ControlLook controlLook(const ControlInput& in) {
    ControlLook look;
    look.hoverFillOpacity = in.enabled && in.hoverFill && in.hovered ? 0.55 : 0;
    look.opacity = in.enabled && in.pressed ? 0.84 : 1;
    // The order decides: a control both pressed and hovered gets 0.96, not 1.02. Reduced motion
    // stops only the scaling, so a press still dims to 0.84.
    if (in.reduced || !in.enabled) look.scale = 1;
    else if (in.pressed) look.scale = 0.96;
    else if (in.hovered) look.scale = 1.02;
    look.focusRingOpacity = in.enabled && in.focusRing && in.focused ? 0.7 : 0;
    return look;
}

TabLabelRole tabLabelRole(int index, int selection, std::optional<int> hovered) {
    if (index == selection) return TabLabelRole::accent;
    // An empty optional never equals an index, so with no tab hovered this gives secondary.
    return hovered == index ? TabLabelRole::ink : TabLabelRole::secondary;
}

QVariantList toVariantList(const std::vector<double>& values) {
    QVariantList list;
    list.reserve(qsizetype(values.size()));
    for (double v : values) list.append(v);
    return list;
}

ControlResponseModel::~ControlResponseModel() = default;

void ControlResponseModel::assign(bool& field, bool value) {
    if (field == value) return;
    field = value;
    Q_EMIT changed();
}

ControlLook ControlResponseModel::look() const {
    ControlInput in = in_;
    // No setter writes in_.hovered; the tracker owns that state, and it is filled in on this copy.
    in.hovered = hover_.hovered();
    return controlLook(in);
}

void ControlResponseModel::setPressed(bool v) {
    if (in_.pressed == v) return;
    in_.pressed = v;
    // Releasing passes here too, so the way back from a press also uses the spring.
    lastWasPress_ = true;
    Q_EMIT changed();
}

void ControlResponseModel::setEnabled(bool v) {
    if (in_.enabled == v) return;
    in_.enabled = v;
    // Disabling clears the hover. Enabling again does not restore it while the pointer rests
    // inside; that takes a new entry.
    hover_.enabledChanged(v);
    Q_EMIT changed();
}

void ControlResponseModel::setFocused(bool v) { assign(in_.focused, v); }

void ControlResponseModel::setReduced(bool v) { assign(in_.reduced, v); }

void ControlResponseModel::setFocusRing(bool v) { assign(in_.focusRing, v); }

void ControlResponseModel::setHoverFill(bool v) { assign(in_.hoverFill, v); }

void ControlResponseModel::setPointerInside(bool v) {
    if (pointerInside_ == v) return;
    pointerInside_ = v;
    if (v) hover_.enter(in_.enabled);
    else hover_.leave();
    // Set before the signal, because QML reads the curve and duration again in response to it.
    lastWasPress_ = false;
    Q_EMIT changed();
}

QVariantList ControlResponseModel::curve() const {
    if (lastWasPress_) return toVariantList(springBezier({0.22, 0.55}));
    return toVariantList({easeOutCurve.begin(), easeOutCurve.end()});
}

QEasingCurve ControlResponseModel::easing() const {
    return lastWasPress_ ? springEasing({0.22, 0.55}) : easeOutEasing();
}

int ControlResponseModel::duration() const {
    if (in_.reduced) return 0;
    return lastWasPress_ ? springDurationMs({0.22, 0.55}) : 100;
}

void TabStripModel::enter(int index) {
    const int before = hoveredIndex();
    hover_.enter(index);
    // Entering tab 2 and then getting the late exit of tab 1 leaves the index at 2, so no signal
    // is sent.
    if (before != hoveredIndex()) Q_EMIT hoveredChanged();
}

void TabStripModel::leave(int index) {
    const int before = hoveredIndex();
    hover_.leave(index);
    if (before != hoveredIndex()) Q_EMIT hoveredChanged();
}

QString TabStripModel::labelRole(int index, int selection) const {
    switch (tabLabelRole(index, selection, hover_.hovered())) {
    case TabLabelRole::accent: return QStringLiteral("accent");
    case TabLabelRole::ink: return QStringLiteral("ink");
    case TabLabelRole::secondary: return QStringLiteral("secondary");
    }
    return QStringLiteral("secondary");
}

}  // namespace Hushwright::UI
