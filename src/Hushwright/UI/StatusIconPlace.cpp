#include "Hushwright/UI/StatusIconPlace.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include "Platform/Linux/X11WindowPlace.h"

namespace Hushwright::UI {

// The status icon's place on the screen. Qt places an icon embedded by the
// tray host at the host's origin, so on X11 the server is asked where our
// embedded window is (the only one of our windows another client embeds).
std::optional<QRect> statusIconPlace(const QSystemTrayIcon& tray) {
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible() || !widget->testAttribute(Qt::WA_WState_Created))
                continue;
            if (auto place = Platform::Linux::X11WindowPlace::embeddedOnRoot(x11->display(), widget->winId())) {
                std::vector<ScaledScreen> screens;
                for (const QScreen* screen : QGuiApplication::screens())
                    screens.push_back({screen->geometry(), screen->devicePixelRatio()});
                return fromNativePixels(QRect(place->x, place->y, place->width, place->height), screens);
            }
        }
        return std::nullopt;
    }
    const QRect geometry = tray.geometry();
    return geometry.isEmpty() ? std::nullopt : std::optional(geometry);
}

QRect fromNativePixels(QRect native, const std::vector<ScaledScreen>& screens) {
    for (const auto& screen : screens) {
        const QPoint origin = screen.geometry.topLeft();
        const double ratio = screen.ratio > 0 ? screen.ratio : 1;
        const QRect nativeArea(origin, (QSizeF(screen.geometry.size()) * ratio).toSize());
        if (!nativeArea.contains(native.center())) continue;
        const QPointF place = QPointF(native.topLeft() - origin) / ratio + QPointF(origin);
        return QRectF(place, QSizeF(native.size()) / ratio).toAlignedRect();
    }
    return native;
}

}  // namespace Hushwright::UI
