// The main window on a real controller in a process of its own, for the
// keyboard tests of its sheets and alerts: a store in a folder holding one
// dictionary word, the window on the test's display, and what holds the
// keyboard reported as it moves.
//
// Command line:  main_window <folder> [diagnostic]     (with DISPLAY and QT_QPA_PLATFORM=xcb)
// Standard input, one command a line:
//   "where <objectName>"   prints "at <objectName> <x> <y>", the visible item's centre on the screen, or "at <objectName> none"
//   "page <raw>"           the sidebar's page (history, dictionary, settings)
//   "close"                closes the window as its close button does; prints "closed"
//   "quit"
// Standard output, one line each, flushed:
//   "ready"                the window is shown and active
//   "focus <name> <where>" the keyboard moved: the objectName of the focused item or its nearest named
//                          ancestor, and "sheet" when it is inside a sheet or alert, else "window"
//   "page <raw>"           the page changed
//   "sheets <n>"           the number of open sheets and alerts changed
//   "recording-sheet <0|1>" the recording-key sheet opened or closed

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/LocalStore.h"
#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/MainWindow.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Hushwright/UI/ShortcutRecorder.h"
#include "Platform/UserDefaults.h"
#include "StdinCommands.h"
#include "ToolController.h"
#include "support/FakeKeyEventSource.h"

namespace {

using namespace Hushwright;

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root || !root->isVisible()) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

// "<name> sheet" inside a sheet or alert (the window's overlay), "<name> window" elsewhere.
QString focusName(QQuickItem* item) {
    QString name;
    bool inSheet = false;
    for (QQuickItem* i = item; i; i = i->parentItem()) {
        if (name.isEmpty() && !i->objectName().isEmpty()) name = i->objectName();
        if (QByteArray(i->metaObject()->className()) == "QQuickOverlay") inSheet = true;
    }
    if (name.isEmpty()) name = item ? QString::fromUtf8(item->metaObject()->className()) : QString("none");
    return name + (inSheet ? " sheet" : " window");
}

class Probes final : public Platform::PermissionProbes {
public:
    bool microphoneAuthorized() override { return false; }
    bool accessibilityTrusted() override { return true; }
    bool listenPreflight() override { return true; }
    bool postingAvailable() override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (argc < 2) return 2;
    const std::filesystem::path folder = argv[1];
    const bool diagnostic = argc > 2 && std::string(argv[2]) == "diagnostic";

    UI::PamuliDesign::registerFonts();
    UI::QtMainQueue queue;
    UI::setViewQueue(&queue);
    Platform::FileUserDefaults defaults{folder / "user-defaults.json"};
    TestSupport::FakeKeyEventSource keys;
    Probes probes;
    ToolShell shell;
    ServiceFactory factory;
    factory.makeShortcutMonitor = [&] { return std::make_unique<ShortcutMonitor>(queue, keys); };
    auto services = toolControllerServices(queue, std::move(factory), probes, shell, defaults);
    services.openStore = [&] { return std::make_unique<LocalStore>(folder / "store"); };
    AppController controller(std::move(services), diagnostic);
    if (!diagnostic) {
        VoiceCore::DictionaryEntry word;
        word.id = VoiceCore::UUID::random();
        word.reading = "ぱむり";
        word.replacement = "Pamuli";
        controller.saveEntry(word);
    }

    UI::SettingsServices pageServices{.mainQueue = queue};
    pageServices.defaults = &defaults;
    UI::MainWindow window(controller, UI::pageActionsOf(controller), pageServices);
    window.open();
    QQuickView* view = window.window();
    if (!view) return 1;

    QObject::connect(view, &QQuickWindow::activeFocusItemChanged, view,
                     [view] { say("focus " + focusName(view->activeFocusItem())); });
    QObject::connect(&window.model(), &UI::MainViewModel::pageChanged, &window.model(),
                     [&] { say("page " + window.model().page()); });
    QMetaObject::Connection recorderWatch;
    auto watchRecorder = [&] {
        QObject::disconnect(recorderWatch);
        if (UI::SettingsViewModel* settings = window.model().settings())
            recorderWatch = QObject::connect(settings->recorder(), &UI::ShortcutRecorderModel::presentingChanged,
                                             settings->recorder(), [recorder = settings->recorder()] {
                                                 say(QString("recording-sheet %1").arg(recorder->presenting() ? 1 : 0));
                                             });
    };
    QObject::connect(&window.model(), &UI::MainViewModel::pageChanged, &window.model(), watchRecorder);
    QObject::connect(&window.model(), &UI::MainViewModel::sheetsChanged, &window.model(),
                     [&] { say(QString("sheets %1").arg(window.model().openSheets())); });

    auto announce = [&] {
        static bool announced = false;
        if (announced || !view->isActive()) return;
        announced = true;
        say("ready");
    };
    QObject::connect(view, &QWindow::activeChanged, view, announce);
    announce();

    StdinCommands commands([&](const QString& command) {
        if (command.startsWith("where ")) {
            const QString name = command.mid(6);
            QQuickItem* item = findItem(view->contentItem(), name);
            if (!item) {
                say("at " + name + " none");
                return;
            }
            const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
            say(QString("at %1 %2 %3").arg(name).arg(int(centre.x())).arg(int(centre.y())));
        } else if (command.startsWith("page ")) {
            window.model().setPage(command.mid(5));
        } else if (command == "close") {
            view->close();
            say("closed");
        }
    });
    const int status = app.exec();
    controller.shutdown();
    UI::setViewQueue(nullptr);
    return status;
}
