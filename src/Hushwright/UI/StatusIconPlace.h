#pragma once
// The status icon's place on the screen, once a tray host has embedded it.
//
//   PopoverWindow popover([&tray] { return UI::statusIconPlace(tray); });
//
// Main thread only.

#include <optional>
#include <vector>

#include <QRect>

class QSystemTrayIcon;

namespace Hushwright::UI {

// In Qt's device-independent coordinates, as windows are placed.
std::optional<QRect> statusIconPlace(const QSystemTrayIcon& tray);

// A screen as Qt shows it: its geometry and its device pixel ratio (the
// desktop's scale times QT_SCALE_FACTOR).
struct ScaledScreen {
    QRect geometry;
    double ratio = 1;
};
// A rectangle in the X server's pixels in Qt's coordinates: Qt keeps each
// screen's origin and divides the distances from it by the screen's ratio.
QRect fromNativePixels(QRect native, const std::vector<ScaledScreen>& screens);

}  // namespace Hushwright::UI
