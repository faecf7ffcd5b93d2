#include "Hushwright/App/Application.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QWidget>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ApplicationShell.h"
#include "Hushwright/App/ApplicationViews.h"
#include "Hushwright/App/ControllerUpdates.h"
#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/App/DisplayChoice.h"
#include "Hushwright/App/FirstWindow.h"
#include "Hushwright/App/FnInputFixture.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/App/OrderlyExit.h"
#include "Hushwright/App/PortalShortcut.h"
#include "Hushwright/App/RunningInstance.h"
#include "Hushwright/App/SwayKeyRoute.h"
#include "Hushwright/Diagnostics/Diagnostics.h"
#include "Hushwright/Diagnostics/MenuPopoverDiagnostics.h"
#include "Hushwright/Diagnostics/PreviewDiagnostics.h"
#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/CloudTimingLog.h"
#include "Hushwright/Recognition/CorrectionAI.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/Recognition/SonioxLiveSession.h"
#include "Hushwright/UI/ApplicationObservers.h"
#include "Hushwright/UI/ApplicationWindows.h"
#include "Hushwright/UI/ControllerIndicator.h"
#include "Hushwright/UI/Images.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/UI/StatusIconPlace.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateSelfTest.h"
#include "Platform/Linux/DesktopSession.h"
#include "Platform/Linux/GlobalShortcutsPortal.h"
#include "Platform/Linux/GnomeCustomShortcut.h"
#include "Platform/Linux/LibsecretStore.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Paths.h"
#include "Platform/SerialExecutor.h"
#include "Platform/SleepWatcher.h"
#include "VoiceCore/CloudRecognition.h"

namespace Hushwright::Application {

namespace {

// SIGTERM, SIGINT and SIGHUP (a logout, `kill`, Ctrl+C) end the event loop
// the way the quit item does, so the orderly stop runs: the user's clipboard
// goes back and is handed to the clipboard manager before the process ends.
class QuitOnSignals {
public:
    QuitOnSignals() {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        write_ = pipe_[1];
        notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] {
            char buffer[16];
            while (::read(pipe_[0], buffer, sizeof buffer) > 0) {
            }
            QApplication::quit();
        });
        struct sigaction wanted {};
        wanted.sa_handler = [](int) {
            const char byte = 1;
            [[maybe_unused]] auto n = ::write(write_, &byte, 1);
        };
        sigemptyset(&wanted.sa_mask);
        wanted.sa_flags = SA_RESTART;
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals_[i], &wanted, &previous_[i]);
    }
    ~QuitOnSignals() {
        if (write_ < 0)
            return;
        for (int i = 0; i < 3; ++i)
            ::sigaction(signals_[i], &previous_[i], nullptr);
        notifier_.reset();
        write_ = -1;
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    QuitOnSignals(const QuitOnSignals&) = delete;
    QuitOnSignals& operator=(const QuitOnSignals&) = delete;

private:
    static inline volatile sig_atomic_t write_ = -1;
    static constexpr int signals_[3] = {SIGTERM, SIGINT, SIGHUP};
    int pipe_[2] = {-1, -1};
    struct sigaction previous_[3] {};
    std::unique_ptr<QSocketNotifier> notifier_;
};

// How long the clipboard manager may take to copy our clipboard at exit.
constexpr double clipboardHandOffSeconds = 3.0;

std::atomic<bool> otherDisplayLost{false};

// Said when the process ends because the X server went first (Xvfb stopped,
// XWayland ended with its session): Qt's connection, or another not ours.
std::optional<std::string> displayGoneFarewell() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (otherDisplayLost || (x11 && Platform::Linux::X11Connection::socketClosed(x11->display())))
        return std::string("Hushwright: 画面との接続が切れたため終了します");
    return std::nullopt;
}

std::optional<std::filesystem::path> chooseModelPath(VoiceCore::EngineID engine) {
    const bool folder = engine == VoiceCore::EngineID::qwen06 || engine == VoiceCore::EngineID::qwen17;
    QFileDialog panel;
    panel.setFileMode(folder ? QFileDialog::Directory : QFileDialog::ExistingFile);
    if (folder)
        panel.setOption(QFileDialog::ShowDirsOnly);
    panel.setWindowTitle(folder ? "取得済みの対応Qwenモデルフォルダを選択" : "取得済みのWhisper GGMLモデルを選択");
    panel.setLabelText(QFileDialog::LookIn,
                       folder ? "取得済みの対応Qwenモデルフォルダを選択" : "取得済みのWhisper GGMLモデルを選択");
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty())
        return std::nullopt;
    return std::filesystem::path(panel.selectedFiles().first().toStdString());
}

// The status-area application with its one controller, as the only running copy.
int runApplication(QApplication& app, Platform::MainQueue& queue, RunningInstance& instance,
                   const Platform::Linux::DesktopSession& session, const ApplicationViewsFactory& makeViews) {
    std::unique_ptr<Platform::UserDefaults> defaults;
    if (auto file = Platform::FileUserDefaults::defaultFile())
        defaults = std::make_unique<Platform::FileUserDefaults>(*file);
    else
        defaults = std::make_unique<Platform::MemoryUserDefaults>();
    Platform::Linux::LibsecretStore secrets;
    CloudKeychain keys(secrets);
    auto probes = Platform::makePermissionProbes();
    // The session found at the start: detecting it again would ask every display once more.
    DesktopServices desktop(queue, {}, session);
    Platform::SerialExecutor network{"pamuli.cloud"};
    auto http = Platform::makeHttpClient();
    CloudServices cloud{queue, network, *http, keys,
                        std::string(VoiceCore::defaultBaseURL(VoiceCore::CloudProvider::openAICompatible))};
    CloudTimingLog timing;
    CorrectionAI correctionAI(queue);
    ModelDownloadManager& downloads = ModelDownloadManager::shared(queue);
    ApplicationShell shell;
    shell.setDownloads(downloads);

    ServiceFactory factory = desktop.factory(true);
    factory.makeIndicator = [&] { return std::make_unique<UI::ControllerIndicator>(queue); };

    ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
    services.probes = probes.get();
    services.shell = &shell;
    // An update applied from the settings quits through the event loop, like the popover's quit.
    services.updates = std::make_shared<SystemUpdateServices>([] { QApplication::quit(); });
    services.defaults = defaults.get();
    services.loadSettings = [&] {
        return AppSettings::load({.defaults = *defaults,
                                  .modelLocations = std::nullopt,
                                  .removeRetiredKeys = [&] { keys.removeRetiredKeys(); },
                                  .whisperModelIsValid = {}});
    };
    services.cloudKey = [&](VoiceCore::CloudProvider provider) { return keys.key(provider); };
    services.correctionAvailability = [&] { return correctionAI.availability(); };
    services.installation = InstallationFacts::current();
    services.inputProbe = [&](std::function<std::uint64_t()> epoch, DiagnosticCallback diagnose, std::stop_token stop) {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        CrossAppInputProbe::Services probe{
            .queue = queue,
            .input = desktop.inputServices,
            .environment = [&] { return desktop.insertionEnvironment(); },
            .receiverBundle = CrossAppInputProbe::bundledReceiver(),
            .folderParent = runtime && *runtime == '/' ? std::filesystem::path(runtime) : std::filesystem::path(),
            .beforeSend = {}};
        return CrossAppInputProbe::run(std::move(probe), std::move(epoch), /*delayedDictation=*/true,
                                       std::move(diagnose), std::move(stop));
    };
    services.lastCloudTiming = [&] { return timing.last(); };
    services.handOffClipboard = [&] { return desktop.board.handOffToManager(clipboardHandOffSeconds); };
    services.routes.session = session;
    services.dictation.input = &desktop.inputServices;
    services.dictation.cloud = &cloud;
    services.dictation.openLiveSession = [&](const std::string& key, const std::string& model,
                                             const VoiceCore::RecognitionLanguagePreferences& languages,
                                             const std::vector<std::string>& terms) {
        return std::make_shared<SonioxLiveSession>(key, model, languages, terms, queue);
    };
    services.dictation.recordCloudTiming = [&](const SonioxTiming& t, bool fallback) { timing.record(t, fallback); };
    services.dictation.copyText = [&](const std::string& text) {
        Platform::PasteboardItem item;
        item.entries.push_back({std::string(Platform::plainTextPasteboardType), text, nullptr});
        desktop.board.clearContents();
        return desktop.board.writeItems({item});
    };
    services.dictation.defaultInputName = []() -> std::optional<std::string> {
        Platform::Linux::PulseAudioEngine probe;
        auto device = probe.activeInputID();
        return device ? probe.deviceName(*device) : std::nullopt;
    };
    services.dictation.chooseModel = chooseModelPath;
    services.dictation.downloadWhisper = [&](std::function<void(const std::filesystem::path&)> ready) {
        downloads.start(std::move(ready));
    };
    services.dictation.assessCorrection = [&](const std::string& reading, const std::string& replacement,
                                              std::stop_token stop) {
        return correctionAI.assess(reading, replacement, std::move(stop));
    };

    AppController controller(std::move(services), false);
    QuitOnSignals signalsQuit;
    UI::ApplicationObservers observers(controller, app);
    auto sleep = Platform::SleepWatcher::start([&queue, &controller] {
        queue.post([&controller] { controller.systemWillSleep(); });
    });

    // The popover's quit: shutdown now, and once more when the loop ends (harmless).
    auto quit = [&controller] {
        controller.shutdown();
        QApplication::quit();
    };
    // Linux trays open a menu on the right button; the left one toggles the popover.
    QMenu trayMenu;
    QObject::connect(trayMenu.addAction("履歴"), &QAction::triggered, &app,
                     [&controller] { controller.openWindow(AppController::Page::history); });
    QObject::connect(trayMenu.addAction("辞書"), &QAction::triggered, &app,
                     [&controller] { controller.openWindow(AppController::Page::dictionary); });
    QObject::connect(trayMenu.addAction("設定"), &QAction::triggered, &app,
                     [&controller] { controller.openWindow(AppController::Page::settings); });
    trayMenu.addSeparator();
    QObject::connect(trayMenu.addAction("終了"), &QAction::triggered, &app, quit);
    QSystemTrayIcon tray(UI::statusIcon());
    tray.setObjectName("statusItem");
    tray.setToolTip("Hushwright");
    tray.setContextMenu(&trayMenu);
    const bool statusArea = QSystemTrayIcon::isSystemTrayAvailable();
    ViewContext context{.controller = controller,
                        .queue = queue,
                        .quit = quit,
                        .input = &desktop.inputServices,
                        .iconGeometry = [&tray] { return UI::statusIconPlace(tray); },
                        .statusItem = statusArea,
                        .desktopSettings = true};
    auto views = makeViews(context);
    shell.attach(*views);

    QObject::connect(&tray, &QSystemTrayIcon::activated, &app, [&](QSystemTrayIcon::ActivationReason reason) {
        // Every press is one toggle: the second press of a quick pair arrives as a double click only.
        if (reason != QSystemTrayIcon::Unknown && reason != QSystemTrayIcon::Context)
            views->togglePopover();
    });
    tray.show();

    auto trigger = [&controller](RunningInstance::Trigger t) {
        using Signal = AppController::KeySignal;
        controller.recordingKeySignal(ShortcutMonitor::Route::command, t == RunningInstance::Trigger::press     ? Signal::press
                                                                       : t == RunningInstance::Trigger::release ? Signal::release
                                                                                                                : Signal::toggle);
    };
    if (!instance.listen([&controller] { controller.openWindow(AppController::Page::history); }, trigger))
        std::cerr << "Hushwright: " << instance.error() << "\n";
    auto portal = bindPortalShortcut(session, queue, controller);
    auto swayBindings = listenToSwayBindings(session, queue, controller);
    // Our GNOME custom shortcut, set up earlier from the settings, toggles the recording.
    if (Platform::Linux::onWayland(session) && session.compositor == Platform::Linux::Compositor::gnome &&
        Platform::Linux::GnomeCustomShortcut::installed())
        controller.setDesktopToggleShortcut(true);

    openFirstWindow(controller, *defaults, statusArea);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] {
        views->closePopover();
        controller.shutdown();
    });
    std::cout << "Hushwright: 起動しました\n" << std::flush;
    // Qt ends the process with exit() from inside the loop once its display
    // connection breaks: the controller stops here then, and no static
    // destructor runs while our threads still work.
    Platform::Linux::X11Connection::putHandlersFirst();
    // A broken connection of Qt's found on another thread (its render thread's)
    // would go on to exit() there: the main thread takes over first.
    Platform::Linux::X11Connection::watchOtherLosses([] {
        otherDisplayLost = true;
        OrderlyExit::endingElsewhere();
    });
    OrderlyExit::Armed armed({.stop = [&controller] { controller.shutdown(); },
                              .farewell = displayGoneFarewell,
                              .post = [&queue](std::function<void()> work) { queue.post(std::move(work)); }});
    return app.exec();
}

// `hushwright --recording-key press|release|toggle`, which bindings made
// before `hushwright-key` still run: it only tells the running copy and ends.
int sendRecordingKey(const std::vector<std::string>& arguments, std::string_view identity) {
    return InstanceChannel::tellRecordingKey({arguments.begin() + 2, arguments.end()}, identity, recordingKeyUsage);
}

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? std::optional<std::string>(value) : std::nullopt;
}

// The display for `session`, honouring the platform chosen for this application.
DisplayChoice displayChoice(const Platform::Linux::DesktopSession& session) {
    return chooseDisplay(session, variable("QT_QPA_PLATFORM"), variable(ownPlatformVariable));
}

int normalStart(int argc, char** argv, std::string_view identity, const ApplicationViewsFactory& makeViews) {
    const auto session = Platform::Linux::detectDesktopSession();
    const auto display = displayChoice(session);
    if (!display.canShow) {
        std::cerr << display.refusal << "\n";
        return 1;
    }
    const auto userPlatform = variable("QT_QPA_PLATFORM");
    if (display.qtPlatform)
        ::setenv("QT_QPA_PLATFORM", display.qtPlatform->c_str(), 1);
    QApplication app(argc, argv);
    // Programs we start (receivers, the desktop's settings) get the user's own platform back.
    if (display.qtPlatform) {
        if (userPlatform)
            ::setenv("QT_QPA_PLATFORM", userPlatform->c_str(), 1);
        else
            ::unsetenv("QT_QPA_PLATFORM");
    }
    app.setQuitOnLastWindowClosed(false);
    app.setApplicationName("Hushwright");
    // The menu entry the install makes: its icon and name for the windows too.
    QGuiApplication::setDesktopFileName("hushwright");
    app.setWindowIcon(UI::applicationIcon());
    // Each change of the clipboard's owner makes every Qt Quick text field ask the new
    // owner, on this thread and for seconds, whether it holds text; an owner that never
    // answers held the recording key and the windows. The application reads the
    // clipboard only through its own pasteboard thread, so the fields are not told: a
    // paste the user asks for still reads the clipboard as it is then.
    QGuiApplication::clipboard()->blockSignals(true);

    // A second launch hands over to the running process and ends.
    RunningInstance instance(RunningInstance::socketPath(identity));
    if (instance.reachedRunning()) {
        std::cout << "Hushwright: 起動中のアプリのウィンドウを開きます\n";
        return 0;
    }
    // Two copies side by side would both watch the same recording key.
    if (LaunchMode::isDiagnosticCopy(identity) &&
        RunningInstance(RunningInstance::socketPath(LaunchMode::normalIdentity)).running()) {
        std::cerr << diagnosticBesideNormalMessage << "\n";
        return 2;
    }
    if (!LaunchMode::isDiagnosticCopy(identity) &&
        RunningInstance(RunningInstance::socketPath(LaunchMode::diagnosticIdentity)).running()) {
        std::cerr << normalBesideDiagnosticMessage << "\n";
        return 2;
    }
    return UI::runWithViews(
        app, [&](Platform::MainQueue& queue) { return runApplication(app, queue, instance, session, makeViews); });
}

} // namespace

int run(int argc, char** argv, std::string_view identity, const ApplicationViewsFactory& makeViews) {
    const std::vector<std::string> arguments(argv, argv + argc);
    // The diagnostic copy's settings, history and models are its own, whatever mode it runs.
    Platform::Paths::useDiagnosticFolders(LaunchMode::isDiagnosticCopy(identity));
    using LaunchMode::Mode;
    switch (LaunchMode::decide(LaunchMode::isDiagnosticCopy(identity), arguments).mode) {
    case Mode::refused:
        return 2;
    case Mode::applyLocalUpdate:
        return LocalAppUpdate::runHelper(arguments[2]);
    case Mode::updateSelfTest:
        return UpdateSelfTest::run(arguments);
    case Mode::renderUI:
        return VisualDiagnostics::renderMode(argc, argv, identity);
    case Mode::verifyMenuPopover:
        return MenuPopoverDiagnostics::mode(argc, argv, identity, [](Platform::MainQueue& queue) {
            return VisualDiagnostics::makeController(
                {.queue = queue, .modelLocations = VisualDiagnostics::bundledModelLocations()});
        });
    case Mode::previewUI:
        return VisualDiagnostics::previewMode(argc, argv);
    case Mode::diagnose:
        return Diagnostics::runToEnd(arguments);
    case Mode::diagnosePreview:
        return PreviewDiagnostics::runToEnd(arguments);
    case Mode::verifyFnInput:
        return FnInputFixture::mode(argc, argv, identity);
    case Mode::recordingKey:
        return sendRecordingKey(arguments, identity);
    case Mode::normal:
        break;
    }
    return normalStart(argc, argv, identity, makeViews ? makeViews : ApplicationViewsFactory(UI::makeApplicationWindows));
}

// Qt ends the process when the display it is told of cannot be reached, so
// a DISPLAY left over from a session that is gone counts as none.
bool hasDisplay() { return displayChoice(Platform::Linux::detectDesktopSession()).canShow; }

} // namespace Hushwright::Application
