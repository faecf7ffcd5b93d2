/*
 * Turns a mouse press and movement into a file drag, and an activation key into a reveal signal. A
 * press stores its position, movement is measured from there, and beginDrag runs once the
 * threshold is reached and payload accepts the URL. The stored position is the whole drag state:
 * while it is empty, movement does nothing.
 */
#include "Hushwright/UI/AppDragSource.h"

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <system_error>

#include <QCursor>
#include <QDrag>
#include <QIcon>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QQuickWindow>

namespace Hushwright::UI {

AppDragSource::AppDragSource(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::LeftButton);
    setCursor(Qt::OpenHandCursor);
    setActiveFocusOnTab(true);
    setFlag(ItemAcceptsInputMethod, false);
}

std::optional<QUrl> AppDragSource::payload(const QUrl& url) {
    if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
    const std::filesystem::path path = url.toLocalFile().toStdString();
    std::error_code error;
    // The error_code overload reports a failed lookup, such as a missing file, without throwing
    // into the event handler.
    if (!std::filesystem::is_regular_file(path, error) || error) return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return url;
}

void AppDragSource::setAppURL(const QUrl& url) {
    if (url == appURL_) return;
    appURL_ = url;
    Q_EMIT appURLChanged();
}

void AppDragSource::mousePressEvent(QMouseEvent* event) {
    mouseOrigin_ = event->position();
    forceActiveFocus(Qt::MouseFocusReason);
    event->accept();
}

void AppDragSource::mouseReleaseEvent(QMouseEvent* event) {
    mouseOrigin_.reset();
    event->accept();
}

void AppDragSource::mouseMoveEvent(QMouseEvent* event) {
    event->accept();
    if (!mouseOrigin_) return;
    const QPointF at = event->position();
    // Straight-line distance counts: moving 3 by 3 points gives about 4.24 and starts a drag, 3 by
    // 2 gives about 3.6 and does not.
    if (std::hypot(at.x() - mouseOrigin_->x(), at.y() - mouseOrigin_->y()) < dragThreshold) return;
    // Checked when the drag would start, so a file deleted meanwhile starts nothing.
    const auto url = payload(appURL_);
    // The press stays pending here, so further movement checks the file again.
    if (!url) return;
    // Cleared before beginDrag, because QDrag::exec runs its own event loop and may return without
    // this item having seen the release.
    mouseOrigin_.reset();  // one drag per press
    beginDrag(*url, at);
}

void AppDragSource::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space) {
        event->accept();
        Q_EMIT revealRequested();
        return;
    }
    QQuickItem::keyPressEvent(event);
}

void AppDragSource::beginDrag(const QUrl& url, QPointF at) {
    // Qt deletes the drag object after the session, and the drag owns its mime data, so neither is
    // deleted here.
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls({url});
    drag->setMimeData(data);
    // Rendering at the window's pixel ratio keeps the icon sharp; the hot spot stays in logical
    // points, 24 by 24.
    const qreal scale = window() ? window()->devicePixelRatio() : 1.0;
    QPixmap icon = QIcon(":/Hushwright/UI/images/app-icon.svg").pixmap(QSize(iconPoints, iconPoints), scale);
    if (!icon.isNull()) {
        drag->setPixmap(icon);
        drag->setHotSpot(QPoint(iconPoints / 2, iconPoints / 2));
    }
    (void)at;
    // Copy only, whatever modifiers are held.
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

}  // namespace Hushwright::UI
