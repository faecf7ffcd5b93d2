#pragma once
// The motion curves as QEasingCurve values for QML's `easing` property:
// springs (sampled from the oscillator of Motion.h) and the two fixed eases.
// Each distinct spring gets one of a fixed number of custom-curve slots; past
// that, springs share the closest slot.
//
//   NumberAnimation { duration: PamuliDesign.springDuration(0.18, 0.6); easing: PamuliDesign.springEasing(0.18, 0.6) }

#include <QEasingCurve>

#include "Hushwright/UI/Motion.h"

namespace Hushwright::UI {

QEasingCurve springEasing(Spring spring);
QEasingCurve easeOutEasing();
QEasingCurve easeInOutEasing();

}  // namespace Hushwright::UI
