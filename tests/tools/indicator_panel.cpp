// The recording indicator's panel in a process of its own, for the desktop
// tests: a diagnostic source whose state the commands set.
//
// Command line:  indicator_panel     (with DISPLAY and QT_QPA_PLATFORM=xcb)
// Standard input, one command a line:
//   "show <state>"   state: recording, recording-toggle, completed, failed
//   "hide"
//   "quit"
// Standard output, one line each, flushed:
//   "ready"
//   "shown <x> <y> <width> <height> <views built> <window id>"   once a frame of the show is on screen
//   "stop-button <x> <y>"     the stop button's centre on the screen, when it shows
//   "hidden"
//   "stop"                    whenever the stop button calls stopRecording()

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>

#include "Hushwright/UI/FakeIndicatorSource.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/RecordingHUD.h"
#include "StdinCommands.h"

namespace {

using namespace Hushwright::UI;

void setState(qmltest::FakeIndicatorSource& source, const QString& name) {
    source.toggleMode_ = name == "recording-toggle";
    source.busy_ = name.startsWith("recording");
    source.hudText_ = "聞いています";
    if (name.startsWith("recording")) source.state_ = DictationState::recording;
    if (name == "completed") {
        source.state_ = DictationState::completed;
        source.hudText_ = "入力を確認しました";
    }
    if (name == "failed") {
        source.state_ = DictationState::failed;
        source.hudText_ = "マイクを使用できませんでした";
    }
    source.publish();
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    PamuliDesign::registerFonts();
    QtMainQueue queue;
    qmltest::FakeIndicatorSource source;
    source.diagnostic_ = false;
    source.onStop = [] { say("stop"); };
    RecordingHUD hud(queue);

    auto report = [&] {
        QQuickView* window = hud.window();
        say(QString("shown %1 %2 %3 %4 %5 %6")
                .arg(window->x())
                .arg(window->y())
                .arg(window->width())
                .arg(window->height())
                .arg(hud.viewsBuilt())
                .arg(window->winId()));
        QQuickItem* stop = hud.hudView() ? hud.hudView()->findChild<QQuickItem*>("stop") : nullptr;
        if (stop && stop->isVisible()) {
            const QPointF centre = stop->mapToGlobal(QPointF(stop->width() / 2, stop->height() / 2));
            say(QString("stop-button %1 %2").arg(qRound(centre.x())).arg(qRound(centre.y())));
        }
    };

    StdinCommands commands([&](const QString& command) {
        if (command == "hide") {
            hud.hide();
            say("hidden");
        }
        if (command.startsWith("show ")) {
            setState(source, command.mid(5));
            const bool first = !hud.window();
            hud.show(source);
            // The report waits for a frame of this show, so positions are final.
            auto* window = hud.window();
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = QObject::connect(window, &QQuickWindow::frameSwapped, window, [&, connection] {
                QObject::disconnect(*connection);
                QMetaObject::invokeMethod(qApp, report, Qt::QueuedConnection);
            });
            if (!first) window->update();
        }
    });
    say("ready");
    return app.exec();
}
