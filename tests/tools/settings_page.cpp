// The settings page on a real controller in a process of its own, for the
// desktop tests: the recording key watched by the XInput tap, the settings in
// a user-defaults file, the page in a window on the test's display.
//
// Command line:  settings_page <user-defaults file> [gnome-wayland]     (with DISPLAY and QT_QPA_PLATFORM=xcb)
//   "gnome-wayland": the controller is told it runs in a GNOME Wayland session (the GNOME shortcut is offered)
// Standard input, one command a line:
//   "clear-status"   the status line becomes empty (so the next message shows)
//   "keytest"        the reaction test's button
//   "tab <n>"        selects a tab
//   "quit"
// Standard output, one line each, flushed:
//   "ready"
//   "button <x> <y>"         the recording-key button's centre on the screen
//   "shortcut <0|1>"         the recording key's tap runs
//   "sheet open" / "sheet closed"
//   "candidate <text>"       the registration sheet's candidate display
//   "status <text>"          a new non-empty status message (a recording attempt is refused)
//   "diagnostic <text>"      the recording-key diagnostic line
//   "gnome-status <text>"    the GNOME shortcut row's status after its button ran

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <cstdio>

#include "Hushwright/App/AppController.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/SettingsView.h"
#include "Hushwright/UI/ShortcutDiagnostics.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Platform/Linux/X11KeyboardState.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/UserDefaults.h"
#include "StdinCommands.h"
#include "ToolController.h"

namespace {

using namespace Hushwright;

// Key monitoring from the XInput tap; no sound server, so no microphone.
class Probes final : public Platform::PermissionProbes {
public:
    explicit Probes(Platform::KeyEventSource& keys) : keys_(keys) {}
    bool microphoneAuthorized() override { return false; }
    bool accessibilityTrusted() override { return true; }
    bool listenPreflight() override { return keys_.listenPreflight(); }
    bool postingAvailable() override { return true; }

private:
    Platform::KeyEventSource& keys_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc < 2) return 2;
    UI::PamuliDesign::registerFonts();
    UI::QtMainQueue queue;
    UI::setViewQueue(&queue);
    Platform::FileUserDefaults defaults{std::filesystem::path(argv[1])};
    Platform::Linux::XInputKeyEventSource keys;
    Platform::Linux::X11KeyboardState keyboard;
    Probes probes(keys);
    ToolShell shell;

    ServiceFactory factory;
    factory.makeShortcutMonitor = [&] { return std::make_unique<ShortcutMonitor>(queue, keys); };
    auto services = toolControllerServices(queue, std::move(factory), probes, shell, defaults);
    if (argc > 2 && std::string(argv[2]) == "gnome-wayland") {
        services.routes.session.kind = Platform::Linux::SessionKind::waylandWithXWayland;
        services.routes.session.compositor = Platform::Linux::Compositor::gnome;
    }
    AppController controller(std::move(services), false);

    UI::SettingsServices pageServices{.mainQueue = queue};
    pageServices.defaults = &defaults;
    pageServices.keyboard = &keyboard;
    UI::SettingsViewModel page(controller, pageServices, {.initialTab = 0});

    QObject::connect(&controller, &AppController::shortcutAvailableChanged,
                     [&] { say(QString("shortcut %1").arg(controller.shortcutAvailable() ? 1 : 0)); });
    QObject::connect(&controller, &AppController::statusMessageChanged, [&] {
        if (!controller.statusMessage().empty()) say("status " + controller.qStatusMessage());
    });
    QObject::connect(&controller, &AppController::shortcutDiagnosticChanged,
                     [&] { say("diagnostic " + controller.qShortcutDiagnostic()); });
    QObject::connect(page.recorder(), &UI::ShortcutRecorderModel::presentingChanged,
                     [&] { say(page.recorder()->presenting() ? "sheet open" : "sheet closed"); });
    QObject::connect(page.general(), &UI::GeneralTabModel::changed, [&] {
        if (!page.general()->gnomeShortcutStatus().isEmpty()) say("gnome-status " + page.general()->gnomeShortcutStatus());
    });
    QObject::connect(page.recorder(), &UI::ShortcutRecorderModel::registrationChanged,
                     [&] { say("candidate " + page.recorder()->candidate()); });

    QQmlEngine engine;
    UI::prepareEngine(engine);
    QQuickWindow window;
    window.setTitle("設定");
    window.resize(760, 720);
    QQmlComponent component(&engine, UI::moduleUrl("SettingsView.qml"));
    auto* view = qobject_cast<QQuickItem*>(
        component.createWithInitialProperties({{"model", QVariant::fromValue(&page)}}));
    if (!view) {
        std::fputs(component.errorString().toUtf8().constData(), stderr);
        return 1;
    }
    view->setParentItem(window.contentItem());
    view->setSize(window.size());
    window.show();

    bool announced = false;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
        if (announced) return;
        QQuickItem* button = view->findChild<QQuickItem*>("recordingKeyButton");
        if (!button || button->width() <= 0) return;
        announced = true;
        const QPointF centre = button->mapToGlobal(QPointF(button->width() / 2, button->height() / 2));
        say(QString("button %1 %2").arg(int(centre.x())).arg(int(centre.y())));
        say("ready");
    });

    StdinCommands commands([&](const QString& command) {
        if (command == "clear-status") controller.setStatusMessage("");
        if (command == "keytest") page.diagnostics()->pressTest();
        if (command.startsWith("tab ")) page.setTab(command.mid(4).toInt());
    });
    const int status = app.exec();
    delete view;
    controller.shutdown();
    return status;
}
