/*
 * Computes a rounded window outline by plain region arithmetic and asks the platform whether a
 * window needs one.
 */
#include "Hushwright/UI/WindowShape.h"

#include <QGuiApplication>

#include "Platform/Linux/X11WindowPlace.h"

namespace Hushwright::UI {

QRegion roundedRegion(QRect rect, int radius) {
    QRegion region(rect);
    const int d = 2 * radius;
    // With radius 18, `d` is 36: a 200 by 30 rect stays square, a 36 by 36 one becomes a circle.
    if (rect.width() < d || rect.height() < d) return region;
    const int l = rect.left(), t = rect.top(), r = rect.left() + rect.width(), b = rect.top() + rect.height();
    const QRect corners[] = {{l, t, radius, radius},
                             {r - radius, t, radius, radius},
                             {l, b - radius, radius, radius},
                             {r - radius, b - radius, radius, radius}};
    const QRect circles[] = {{l, t, d, d}, {r - d, t, d, d}, {l, b - d, d, d}, {r - d, b - d, d, d}};
    // Each corner square loses only the part outside its circle.
    for (int i = 0; i < 4; ++i)
        region -= QRegion(corners[i]).subtracted(QRegion(circles[i], QRegion::Ellipse));
    return region;
}

bool desktopComposites() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Without an X11 interface the answer is true, so no mask is applied.
    return !x11 || Platform::Linux::X11WindowPlace::compositing(x11->display());
}

}  // namespace Hushwright::UI
