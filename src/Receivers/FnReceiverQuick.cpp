// The Qt Quick Fn receiver: one focused TextField in its front window. It
// runs from PamuliFnReceiver.app inside the fixture folder and writes its
// verdict to "receiver.json" there: "matched" once the field holds the
// dictated text, "inputEvent" for typed keys, "pasteEvent" for the paste
// shortcut. The window class carries the bundle identifier, so the
// dictation's captured target names this application. Quits on SIGTERM.

#include <QDir>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QKeySequence>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSaveFile>
#include <QTimer>

#include <xcb/xcb.h>

namespace {

constexpr auto identifier = "local.personal.Hushwright.fnreceiver";
constexpr auto dictated = "pamuli Fn pipeline test";

constexpr auto view = R"(
import QtQuick
import QtQuick.Controls
Window {
    objectName: "receiverWindow"
    width: 420; height: 90; visible: true
    title: "Pamuli Fn Receiver"
    TextField {
        objectName: "field"
        anchors.fill: parent; anchors.margins: 16
        focus: true
        Accessible.name: "pamuli.synthetic.input"
    }
}
)";

class Verdict : public QObject {
public:
    explicit Verdict(QString folder) : folder_(std::move(folder)) {}
    void textChanged(const QString& text) {
        if (text == dictated) set("matched");
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            if (key->matches(QKeySequence::Paste))
                set("pasteEvent");
            else if (!key->text().isEmpty() && key->text().at(0).isPrint())
                set("inputEvent");
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void set(const char* key) {
        if (report_.value(key).toBool()) return;
        report_[key] = true;
        QSaveFile file(QDir(folder_).filePath("receiver.json"));
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QJsonDocument(report_).toJson(QJsonDocument::Compact));
        file.commit();
    }

    QString folder_;
    QJsonObject report_;
};

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    // bin/Receiver inside PamuliFnReceiver.app inside the fixture folder.
    QDir folder(QCoreApplication::applicationDirPath());
    folder.cdUp();
    folder.cdUp();
    Verdict verdict(folder.absolutePath());
    app.installEventFilter(&verdict);

    QQmlApplicationEngine engine;
    engine.loadData(view);
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    auto* field = window->findChild<QObject*>("field");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &verdict,
                     [field, &verdict] { verdict.textChanged(field->property("text").toString()); });
    poll.start(50);
    // Qt capitalises the class it derives from the application name: the exact identifier goes in here.
    if (auto* x11 = app.nativeInterface<QNativeInterface::QX11Application>()) {
        const QByteArray wmClass = QByteArray("Receiver") + '\0' + identifier + '\0';
        xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()),
                            XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, uint32_t(wmClass.size()), wmClass.constData());
        xcb_flush(x11->connection());
    }
    window->requestActivate();
    return app.exec();
}
