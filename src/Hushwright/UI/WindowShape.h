#pragma once
// Shapes for our frameless windows with transparent areas (the popover's
// rounded card, the indicator's pill). Without a compositor the X server has
// nothing to show through a transparent pixel and paints it black, so such a
// window takes the outline of what it draws instead.
//
//   if (!desktopComposites()) window.setMask(roundedRegion(pillRect, 18));
//
// Main thread.

#include <QRect>
#include <QRegion>

namespace Hushwright::UI {

// `rect` with its four corners rounded to `radius` (a square-cornered region
// when the rect is too small for them).
QRegion roundedRegion(QRect rect, int radius);

// Whether the desktop composites our windows: on X11 when a compositing
// manager runs; always on other platforms (Wayland composites, the offscreen
// platform draws into images).
bool desktopComposites();

}  // namespace Hushwright::UI
