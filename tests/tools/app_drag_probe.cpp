// The recovery section's drag source and a drop window of our own in one
// process on the test's display, for the desktop drag test.
//
// Command line:  app_drag_probe <file>     (with DISPLAY and QT_QPA_PLATFORM=xcb)
// Standard output, one line each, flushed:
//   "ready <sx> <sy> <dx> <dy>"   the centres of the drag source and of the drop window on the screen
//   "dropped <uri-list>"          what the drop window received as text/uri-list
//   "reveal"                      Return or Space on the drag source

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"

namespace {

void say(const QString& line) {
    std::fputs((line + "\n").toUtf8().constData(), stdout);
    std::fflush(stdout);
}

// The windows report through console.info; those lines go to standard output.
void report(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtInfoMsg) say(message);
    else std::fputs((message + "\n").toUtf8().constData(), stderr);
}

const char* sourceQml = R"(
import QtQuick
import Hushwright.UI
Window {
    property url file
    x: 40; y: 40; width: 240; height: 80; visible: true; color: "white"
    AppDragSource {
        anchors.fill: parent
        appURL: file
        focus: true
        onRevealRequested: console.info("reveal")
    }
}
)";

const char* dropQml = R"(
import QtQuick
Window {
    x: 600; y: 300; width: 300; height: 200; visible: true; color: "lightgray"
    DropArea {
        anchors.fill: parent
        onDropped: (drop) => {
            console.info("dropped " + drop.getDataAsString("text/uri-list").trim())
            drop.accept(Qt.CopyAction)
        }
    }
}
)";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    qInstallMessageHandler(report);
    QGuiApplication app(argc, argv);
    Hushwright::UI::PamuliDesign::registerFonts();
    Hushwright::UI::registerQmlModule();
    QQmlEngine engine;
    Hushwright::UI::prepareEngine(engine);
    QQmlComponent sourceComponent(&engine);
    sourceComponent.setData(sourceQml, QUrl("qrc:/probe/Source.qml"));
    auto* source = qobject_cast<QQuickWindow*>(sourceComponent.createWithInitialProperties(
        {{"file", QUrl::fromLocalFile(QString::fromLocal8Bit(argv[1]))}}));
    QQmlComponent dropComponent(&engine);
    dropComponent.setData(dropQml, QUrl("qrc:/probe/Drop.qml"));
    auto* drop = qobject_cast<QQuickWindow*>(dropComponent.create());
    if (!source || !drop) {
        std::fputs((sourceComponent.errorString() + dropComponent.errorString()).toUtf8().constData(), stderr);
        return 1;
    }
    QTimer::singleShot(500, [&] {
        const QPoint s = source->mapToGlobal(QPoint(source->width() / 2, source->height() / 2));
        const QPoint d = drop->mapToGlobal(QPoint(drop->width() / 2, drop->height() / 2));
        say(QString("ready %1 %2 %3 %4").arg(s.x()).arg(s.y()).arg(d.x()).arg(d.y()));
    });
    return app.exec();
}
