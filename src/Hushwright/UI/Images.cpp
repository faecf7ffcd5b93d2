/*
 * Loads SVG artwork from the resources and draws it for QML. A request is split into name and tint
 * by parseImageId(), the cache gives the shared renderer for that name, and renderArtwork() paints
 * a fresh image at the size worked out. Only the parsed SVGs are kept, not the drawn images. The
 * theme icon provider and the two icon functions at the end go through QIcon and leave the cache
 * alone.
 */
#include "Hushwright/UI/Images.h"

#include <QIcon>

#include <map>
#include <mutex>

#include <QFile>
#include <QPainter>

namespace Hushwright::UI {
namespace {

// Built on first use, so it does not depend on the order in which static objects are set up. Both
// callers hold cacheMutex while they use the map.
std::map<QString, std::shared_ptr<QSvgRenderer>>& cache() {
    static std::map<QString, std::shared_ptr<QSvgRenderer>> images;
    return images;
}

// Accepts 1 to 64 ASCII letters, digits, dots, hyphens and underscores, with no dot in front. As a
// slash is refused, the name stays a single path segment: "status-icon" passes, "../mic" does not.
// The test against 127 is needed because isLetterOrNumber() also accepts letters of other scripts.
bool plainName(const QString& name) {
    if (name.isEmpty() || name.size() > 64) return false;
    for (QChar c : name)
        if (!(c.isLetterOrNumber() || c == u'.' || c == u'-' || c == u'_') || c.unicode() > 127) return false;
    return !name.startsWith(u'.');
}

}  // namespace

std::mutex cacheMutex;

// The lock covers the load as well as the lookup, so two threads asking for a new name do not both
// parse it. The lookup can come before the name check because only checked names are ever stored.
std::shared_ptr<QSvgRenderer> PamuliImageCache::image(const QString& name) {
    std::lock_guard lock(cacheMutex);
    auto& images = cache();
    if (auto it = images.find(name); it != images.end()) return it->second;
    if (!plainName(name)) return nullptr;
    QFile file(QStringLiteral(":/Hushwright/UI/images/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) return nullptr;
    auto renderer = std::make_shared<QSvgRenderer>(file.readAll());
    if (!renderer->isValid()) return nullptr;
    images.emplace(name, renderer);
    return renderer;
}

std::size_t PamuliImageCache::count() {
    std::lock_guard lock(cacheMutex);
    return cache().size();
}

QImage renderArtwork(QSvgRenderer& artwork, QSize size, std::optional<QColor> tint) {
    if (size.width() <= 0 || size.height() <= 0) size = artwork.defaultSize();
    // Each side is limited on its own to 1 to 4096, so an oversized request can lose its
    // proportions: 8192 by 2048 becomes 4096 by 2048.
    size = size.boundedTo(QSize(4096, 4096)).expandedTo(QSize(1, 1));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    artwork.render(&painter, QRectF(QPointF(0, 0), QSizeF(size)));
    if (tint) {
        // SourceIn keeps the alpha already drawn and replaces the colour, so antialiased edges
        // stay soft and empty areas stay transparent.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), *tint);
    }
    painter.end();
    return image;
}

// A tint that is not exactly six characters or does not parse as hex is skipped and the name still
// counts; of several valid ones the last wins. "mic?tint=ff8000" gives the name "mic" and an
// opaque orange.
ImageRequest parseImageId(const QString& id) {
    ImageRequest request;
    const qsizetype q = id.indexOf(u'?');
    request.name = q < 0 ? id : id.left(q);
    if (q >= 0) {
        for (const QString& part : id.mid(q + 1).split(u'&')) {
            if (!part.startsWith(QStringLiteral("tint="))) continue;
            const QString hex = part.mid(5);
            if (hex.size() != 6) continue;
            bool ok = false;
            const uint value = hex.toUInt(&ok, 16);
            if (ok) request.tint = QColor::fromRgb(QRgb(0xFF000000u | value));
        }
    }
    return request;
}

QString imageSource(const QString& name, const QColor& tint) {
    // The mask drops the alpha, and the zero padding keeps the six digits that parseImageId()
    // insists on: red 0, green 128, blue 255 becomes "0080ff".
    const QString hex = QStringLiteral("%1").arg(tint.rgb() & 0xFFFFFFu, 6, 16, QChar(u'0'));
    return QStringLiteral("image://pamuli/%1?tint=%2").arg(name, hex);
}

QImage PamuliImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const ImageRequest request = parseImageId(id);
    auto artwork = PamuliImageCache::image(request.name);
    if (!artwork) {
        if (size) *size = QSize();
        return {};
    }
    // With only a width of 48 asked for and artwork of 24 by 12, the height becomes 48 * 12 / 24 =
    // 24. The lower limit of 1 catches a division that rounds down to 0. With neither side given,
    // renderArtwork() falls back to the artwork's own size.
    QSize target = requestedSize;
    const QSize natural = artwork->defaultSize();
    // One given side keeps the artwork's aspect ratio.
    if (target.width() > 0 && target.height() <= 0 && natural.width() > 0)
        target.setHeight(std::max(1, target.width() * natural.height() / natural.width()));
    else if (target.height() > 0 && target.width() <= 0 && natural.height() > 0)
        target.setWidth(std::max(1, target.height() * natural.width() / natural.height()));
    QImage image = renderArtwork(*artwork, target, request.tint);
    if (size) *size = image.size();
    return image;
}

QPixmap ThemeIconProvider::requestPixmap(const QString& id, QSize* size, const QSize& requestedSize) {
    const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(44, 44);
    QPixmap pixmap = QIcon::fromTheme(id).pixmap(wanted);
    // QIcon may return a pixmap smaller than asked for, so the size reported is that of the pixmap
    // and not the wanted one.
    if (size) *size = pixmap.size();
    return pixmap;
}

}  // namespace Hushwright::UI

namespace Hushwright::UI {

QIcon statusIcon() {
    // A filled badge with a light rim: the badge reads on light panels, the rim
    // and the bars on dark ones.
    return QIcon(":/Hushwright/UI/images/status-icon.svg");
}

QIcon applicationIcon() { return QIcon(":/Hushwright/UI/images/app-icon.svg"); }

}  // namespace Hushwright::UI
