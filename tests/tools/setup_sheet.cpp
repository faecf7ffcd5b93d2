// The first launch's main window with the setup sheet, on a real controller
// in a process of its own, for the onboarding's desktop test: the desktop's
// own permission checks (PulseAudio, AT-SPI, XInput), the recording key from
// the XInput tap, the microphone from the test's PulseAudio server, the
// Whisper download and the OpenAI-compatible service from the test's loopback
// server, the completion flag in a user-defaults file.
//
// Command line:
//   setup_sheet <folder> <CA bundle> <model URL> <model size> <model SHA-256> <service base URL> <pulse server>
// Standard input, one command a line:
//   "where <objectName>"   prints "at <objectName> <x> <y>", the item's centre on the screen, or "at <objectName> none"
//   "use-openai"           the OpenAI-compatible engine is chosen (its key is stored already)
//   "quit"
// Standard output, one line each, flushed:
//   "ready", "permissions <mic><input><ax>" (0/1 each), "sheet shown", "sheet active" (it has the keyboard),
//   "sheet hidden", "page <n>",
//   "problem <0|1>", "download <phase>", "typed <text>" (the bubble shows all of the text),
//   "flag <0|1>" (after every close), "state <raw>"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/App/FirstWindow.h"
#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Platform/HttpClient.h"
#include "Platform/PermissionProbes.h"
#include "Platform/SerialExecutor.h"
#include "Platform/UserDefaults.h"
#include "StdinCommands.h"
#include "ToolController.h"
#include "support/FakeSecretStore.h"

namespace {

using namespace Hushwright;

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name && root->isVisible()) return root;
    for (QQuickItem* child : root->childItems())
        if (QQuickItem* found = findItem(child, name)) return found;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    if (argc < 8) return 2;
    const std::filesystem::path folder = argv[1];
    const std::string caBundle = argv[2];
    const ModelDownloadSettings model{argv[3], std::stoll(argv[4]), argv[5]};
    const std::string serviceURL = argv[6];
    const std::string pulse = argv[7];

    UI::PamuliDesign::registerFonts();
    UI::QtMainQueue queue;
    UI::setViewQueue(&queue);
    Platform::FileUserDefaults defaults{folder / "user-defaults.json"};
    TestSupport::FakeSecretStore secrets;
    CloudKeychain keys(secrets);
    (void)keys.setKey(std::string("sk-test"), VoiceCore::CloudProvider::openAICompatible);
    auto probes = Platform::makePermissionProbes();
    DesktopServices desktop(queue, pulse);
    Platform::SerialExecutor network{"test.network"};
    auto http = Platform::makeHttpClient({.caBundle = caBundle});
    CloudServices cloud{queue, network, *http, keys, serviceURL, nullptr};
    ModelDownloadManager downloads(queue, folder / "Models", Platform::makeHttpClient({.caBundle = caBundle}), model);
    ToolShell shell;
    shell.opensPrivacyPanes = true;

    auto services = toolControllerServices(queue, desktop.factory(false), *probes, shell, defaults);
    services.loadSettings = [&, stored = std::move(services.loadSettings)] {
        AppSettings settings = stored();
        settings.shortcut = RecordingKey::rightOption;
        settings.engine = VoiceCore::EngineID::whisperTurbo;
        settings.recordingPreviewEnabled = false;
        settings.cloudBaseURL = serviceURL;
        settings.languagePreferences = VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::japanese);
        return settings;
    };
    services.cloudKey = [&](VoiceCore::CloudProvider provider) { return keys.key(provider); };
    services.dictation.input = &desktop.inputServices;
    services.dictation.cloud = &cloud;
    services.dictation.downloadWhisper = [&](std::function<void(const std::filesystem::path&)> ready) {
        downloads.start(std::move(ready));
    };
    AppController controller(std::move(services), false);

    UI::SettingsServices pageServices{.mainQueue = queue};
    pageServices.defaults = &defaults;
    pageServices.downloads = &downloads;
    pageServices.keys = &keys;
    UI::MainWindow window(controller, UI::pageActionsOf(controller), pageServices);
    shell.open = [&] { window.open(); };

    UI::SetupSheet& sheet = window.setupSheet();
    QMetaObject::Connection pageWatch, typedWatch;
    auto watchSheet = [&] {
        UI::SetupViewModel* setup = sheet.model();
        if (!setup) return;
        QObject::disconnect(pageWatch);
        QObject::disconnect(typedWatch);
        pageWatch = QObject::connect(setup, &UI::SetupViewModel::pageChanged, setup,
                                     [setup] { say(QString("page %1").arg(setup->page())); });
        typedWatch = QObject::connect(setup, &UI::SetupViewModel::typedChanged, setup, [setup] {
            if (!setup->heard().isEmpty() && setup->typedText() == setup->heard()) say("typed " + setup->heard());
        });
    };
    QObject::connect(&controller, &AppController::setupPresentedChanged, &controller, [&] {
        // The sheet follows the flag first (it was connected before this).
        if (controller.setupPresented()) {
            say("sheet shown");
            if (QQuickView* view = sheet.window()) {
                QObject::connect(view, &QWindow::activeChanged, view, [view] {
                    if (view->isActive()) say("sheet active");
                });
                if (view->isActive()) say("sheet active");
            }
            watchSheet();
            say(QString("page %1").arg(sheet.model() ? sheet.model()->page() : -1));
        } else {
            say("sheet hidden");
            say(QString("flag %1").arg(defaults.boolean(setupCompletedKey).value_or(false) ? 1 : 0));
        }
    });
    auto permissions = [&] {
        say(QString("permissions %1%2%3")
                .arg(controller.microphoneAllowed() ? 1 : 0)
                .arg(controller.shortcutAvailable() ? 1 : 0)
                .arg(controller.accessibilityAllowed() ? 1 : 0));
    };
    for (auto signal : {&AppController::microphoneAllowedChanged, &AppController::shortcutAvailableChanged,
                        &AppController::accessibilityAllowedChanged})
        QObject::connect(&controller, signal, &controller, permissions);
    QObject::connect(&controller, &AppController::settingsChanged, &controller,
                     [&] { say(QString("problem %1").arg(controller.recognizerProblem() ? 1 : 0)); });
    QObject::connect(&controller, &AppController::stateChanged, &controller, [&] {
        say("state " + QString::fromStdString(std::to_string(int(controller.state()))) + " " + controller.qStatusMessage());
    });
    auto lastPhase = downloads.progress().phase;
    downloads.addObserver([&] {
        if (downloads.progress().phase == lastPhase) return;
        lastPhase = downloads.progress().phase;
        say("download " + QString::fromUtf8(VoiceCore::rawValue(lastPhase).data()));
    });

    StdinCommands commands([&](const QString& command) {
        if (command.startsWith("where ")) {
            const QString name = command.mid(6);
            QQuickView* view = sheet.window();
            QQuickItem* item = view ? findItem(view->rootObject(), name) : nullptr;
            if (!item) {
                say("at " + name + " none");
                return;
            }
            const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
            say(QString("at %1 %2 %3").arg(name).arg(int(centre.x())).arg(int(centre.y())));
        } else if (command == "use-openai") {
            UI::editSettings(controller, [](AppSettings& s) { s.engine = VoiceCore::EngineID::openAICompatible; });
        }
    });

    openFirstWindow(controller, defaults, false);
    say("ready");
    const int status = app.exec();
    controller.shutdown();
    UI::setViewQueue(nullptr);
    return status;
}
