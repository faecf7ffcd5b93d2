#pragma once
// Our windows on a screen smaller than they were drawn for (a 1080-pixel
// screen at scale 2 leaves 960 x 540 points): sizes no larger than the
// screen's free area leaves room for the desktop's frame, and places inside
// that area with the title bar on the screen.
//
//   const QRect area = screen->availableGeometry();
//   window.setMinimumSize(UI::fitted({720, 600}, area.size()));
//   window.setPosition(UI::centred(window.size(), area));
//
// Pure; any thread.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace Hushwright::UI {

// What the desktop's frame and title bar take at most, in points, kept free around a window.
inline constexpr int frameAllowance = 48;

// `wanted`, each side at most what `available` leaves beside the frame.
QSize fitted(QSize wanted, QSize available);
// The top-left point that centres `size` in `available`, never so far up or
// left that the frame would leave the area.
QPoint centred(QSize size, const QRect& available);

} // namespace Hushwright::UI
