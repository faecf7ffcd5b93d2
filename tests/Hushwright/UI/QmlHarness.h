#pragma once
// One QGuiApplication per test process on the offscreen platform, an engine
// prepared for the views' module, and helpers to build a scene from inline
// QML, render it and keep the PNG for a person to look at.

#include <memory>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace Hushwright::UI::qmltest {

// Creates the application once (offscreen, in-memory GSettings).
void ensureApplication();

// A window holding one root item built from `qml` (imports are added).
class QmlScene {
public:
    explicit QmlScene(const QString& qml, QSize size = {480, 320});
    ~QmlScene();
    QQuickItem* root() const { return root_; }
    QQuickWindow* window() const { return window_.get(); }
    QQmlEngine& engine() { return *engine_; }
    QString errors() const { return errors_; }
    // The first descendant whose objectName is `name`.
    QQuickItem* item(const QString& name) const;
    QImage grab();
    // Renders and writes <artifact dir>/<name>.png; returns the image.
    QImage keep(const QString& name);

private:
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
    QQuickItem* root_ = nullptr;
    QString errors_;
};

QString artifactDir();
// Renders `window` after `ms` of events and writes <artifact dir>/<name>.png; returns the image.
QImage keepWindow(QQuickWindow& window, const QString& name, int ms = 30);
// Processes events for `ms` of real time (animations, image loading).
void settle(int ms = 50);
// Share of pixels that differ from the colour at (0, 0).
double inkCoverage(const QImage& image, QRect area);

// An item's text as a person reads it: without the word joiners that keep
// Japanese words on one line.
QString shownText(const QQuickItem* item);

}  // namespace Hushwright::UI::qmltest
