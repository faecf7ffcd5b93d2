#pragma once
// The application's own artwork: monochrome SVGs in the resource
// (qrc:/Hushwright/UI/images/<name>.svg), loaded once per name and drawn by
// the "pamuli" image provider at the size QML asks for. Template images are
// tinted with the foreground colour.
//
//   Image { source: "image://pamuli/mic?tint=ffffff"; sourceSize: Qt.size(16, 16) }

#include <memory>
#include <optional>

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QQuickImageProvider>
#include <QSvgRenderer>

namespace Hushwright::UI {

// Name → loaded artwork. Starts empty and only grows; an absent or unreadable
// name returns null and stores nothing, so a later call looks again.
class PamuliImageCache {
public:
    static std::shared_ptr<QSvgRenderer> image(const QString& name);
    static std::size_t count();
};

// Renders `artwork` at `size` (its own size when empty), tinted when a colour
// is given: the colour drawn wherever the artwork has ink (SourceIn).
QImage renderArtwork(QSvgRenderer& artwork, QSize size, std::optional<QColor> tint);

// The image id "<name>" or "<name>?tint=rrggbb".
struct ImageRequest {
    QString name;
    std::optional<QColor> tint;
};
ImageRequest parseImageId(const QString& id);
QString imageSource(const QString& name, const QColor& tint);

class PamuliImageProvider final : public QQuickImageProvider {
public:
    PamuliImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The status-area icon, outlined so that it reads on light and dark panels
// alike (trays do not tell us their colour).
QIcon statusIcon();
// The application's own icon (windows, menu entry): the artwork installed as
// share/icons/hicolor/scalable/apps/hushwright.svg.
QIcon applicationIcon();

// Installed applications' icons from the desktop's icon theme: "image://appicon/<theme name>".
class ThemeIconProvider final : public QQuickImageProvider {
public:
    ThemeIconProvider() : QQuickImageProvider(QQuickImageProvider::Pixmap) {}
    QPixmap requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace Hushwright::UI
