#pragma once
// Hands the running program's file to whatever takes a dropped file (file
// managers, terminals): a press followed by 4 points of movement starts one
// drag of its file URL per press, copy only, with a 48-point icon centred
// under the pointer. Return, Space and the screen reader's press action reveal
// the file instead (QML wires `revealRequested`).
//
//   AppDragSource { anchors.fill: parent; appURL: recovery.appURL; onRevealRequested: recovery.reveal() }
//
// Main thread only.

#include <optional>

#include <QPointF>
#include <QQuickItem>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace Hushwright::UI {

class AppDragSource : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QUrl appURL READ appURL WRITE setAppURL NOTIFY appURLChanged)

public:
    static constexpr double dragThreshold = 4;
    static constexpr int iconPoints = 48;

    explicit AppDragSource(QQuickItem* parent = nullptr);

    // The payload: the URL itself when it is a local file URL naming an existing
    // regular file that may be executed; none otherwise (the drag does nothing).
    static std::optional<QUrl> payload(const QUrl& url);

    QUrl appURL() const { return appURL_; }
    void setAppURL(const QUrl& url);
    bool pressPending() const { return mouseOrigin_.has_value(); }

Q_SIGNALS:
    void appURLChanged();
    void revealRequested();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    // Runs the drag session (a QDrag of `url`); tests record it instead.
    virtual void beginDrag(const QUrl& url, QPointF at);

private:
    QUrl appURL_;
    std::optional<QPointF> mouseOrigin_;
};

}  // namespace Hushwright::UI
