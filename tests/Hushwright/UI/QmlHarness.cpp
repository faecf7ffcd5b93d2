/*
 * Builds scenes from inline QML and renders them so that tests can measure pixels or keep PNGs. A
 * scene makes sure the application exists, then creates its engine, window and root item in that
 * order, and leaves an error text instead of a root when the QML fails. Grabbing runs the event
 * loop through settle() first, so pending changes reach the window before it is read.
 */
#include "QmlHarness.h"

#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlContext>

#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"

namespace Hushwright::UI::qmltest {

void ensureApplication() {
    if (QGuiApplication::instance()) return;
    // Qt picks its platform plugin while the application is constructed, so the environment has to
    // be set first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("GSETTINGS_BACKEND", "memory");
    qputenv("QSG_RENDER_LOOP", "basic");
    // QGuiApplication goes on using argc and argv after its constructor returns, so they are
    // static.
    static int argc = 1;
    static char name[] = "HushwrightTests";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);
    PamuliDesign::registerFonts();
}

QmlScene::QmlScene(const QString& qml, QSize size) {
    ensureApplication();
    engine_ = std::make_unique<QQmlEngine>();
    prepareEngine(*engine_);
    window_ = std::make_unique<QQuickWindow>();
    window_->resize(size);
    window_->setColor(Qt::white);
    QQmlComponent component(engine_.get());
    component.setData(("import QtQuick\nimport Hushwright.UI\n" + qml).toUtf8(), QUrl("qrc:/test/Scene.qml"));
    QObject* object = component.create();
    if (!object) {
        errors_ = component.errorString();
        return;
    }
    root_ = qobject_cast<QQuickItem*>(object);
    if (!root_) {
        errors_ = "root is not an item";
        delete object;
        return;
    }
    root_->setParentItem(window_->contentItem());
    window_->show();
    settle(30);
}

QmlScene::~QmlScene() {
    // The item goes before the window that shows it and the engine that created it.
    delete root_;
    window_.reset();
    engine_.reset();
}

QQuickItem* QmlScene::item(const QString& name) const {
    if (!root_) return nullptr;
    if (root_->objectName() == name) return root_;
    return root_->findChild<QQuickItem*>(name);
}

QImage QmlScene::grab() {
    settle(30);
    return window_->grabWindow();
}

QImage QmlScene::keep(const QString& name) { return keepWindow(*window_, name); }

QImage keepWindow(QQuickWindow& window, const QString& name, int ms) {
    settle(ms);
    QImage image = window.grabWindow();
    QDir().mkpath(artifactDir());
    image.save(artifactDir() + "/" + name + ".png");
    return image;
}

QString artifactDir() {
    const QByteArray dir = qgetenv("HUSHWRIGHT_ARTIFACT_DIR");
    return dir.isEmpty() ? QDir::currentPath() + "/ui-artifacts" : QString::fromLocal8Bit(dir);
}

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    } while (timer.elapsed() < ms);
}

double inkCoverage(const QImage& image, QRect area) {
    area = area.intersected(image.rect());
    if (area.isEmpty()) return 0;
    // The ground is the top-left pixel of the clipped area: a 10 x 10 area with 25 pixels of
    // another colour gives 0.25.
    const QRgb ground = image.pixel(area.topLeft());
    int differing = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixel(x, y) != ground) ++differing;
    return double(differing) / double(area.width() * area.height());
}

QString shownText(const QQuickItem* item) {
    return item ? item->property("text").toString().remove(QChar(0x2060)) : QString();
}

}  // namespace Hushwright::UI::qmltest
