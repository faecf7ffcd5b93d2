#include "Hushwright/App/FnInputFixture.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <signal.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/App/ReceiverFiles.h"
#include "Hushwright/UI/ControllerIndicator.h"
#include "Hushwright/UI/QmlModule.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Platform/Linux/XTestKeys.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace Hushwright::FnInputFixture {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = AppController::State;

// Written in place: the harness may hold the file open.
void writeInPlace(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// The desktop stand-ins: _NET_ACTIVE_WINDOW for activation, and the keycode
// that XF86Fn is mapped to (a spare one mapped for the run when the keyboard
// has none), pressed through XTEST as another program's key so that it takes
// the same road through the XInput2 monitor as a real keyboard's.
class X11FixtureDesktop {
public:
    X11FixtureDesktop() : display_(XOpenDisplay(nullptr)) {
        if (!display_)
            return;
        const KeySym fn = 0x100811D0;  // XF86Fn
        keycode_ = XKeysymToKeycode(display_, fn);
        if (keycode_ == 0) {
            const auto spare = Platform::Linux::XTestKeys::spareKeycodes(display_, 1);
            if (spare.empty())
                return;
            keycode_ = spare.front();
            KeySym mapped = fn;
            XChangeKeyboardMapping(display_, int(keycode_), 1, &mapped, 1);
            XSync(display_, False);
            mappedSpare_ = true;
        }
    }
    ~X11FixtureDesktop() {
        if (!display_)
            return;
        if (mappedSpare_) {
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, int(keycode_), 1, &none, 1);
        }
        XCloseDisplay(display_);
    }
    X11FixtureDesktop(const X11FixtureDesktop&) = delete;
    X11FixtureDesktop& operator=(const X11FixtureDesktop&) = delete;

    void fn(bool down) {
        if (!display_ || keycode_ == 0)
            return;
        Platform::Linux::XTestKeys::fakeKey(display_, keycode_, down, /*own=*/false);
        XSync(display_, False);
    }

    void activate(std::int32_t pid) {
        if (!display_)
            return;
        const Window root = DefaultRootWindow(display_);
        for (Window window : clients()) {
            if (pidOf(window) != pid)
                continue;
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = window;
            event.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] = 2;  // from a pager: honoured without focus-stealing rules
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XRaiseWindow(display_, window);
        }
        XSync(display_, False);
    }

private:
    std::vector<Window> clients() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> windows;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False),
                               0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* list = reinterpret_cast<const Window*>(data);
            windows.assign(list, list + count);
        }
        if (data)
            XFree(data);
        return windows;
    }
    std::optional<std::int32_t> pidOf(Window window) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::optional<std::int32_t> pid;
        if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data && format == 32 && count == 1)
            pid = std::int32_t(*reinterpret_cast<const unsigned long*>(data));
        if (data)
            XFree(data);
        return pid;
    }

    Display* display_;
    unsigned keycode_ = 0;
    bool mappedSpare_ = false;
};

// Ended, or only a zombie its parent has not reaped yet.
bool processEnded(const Platform::RunningApplication& application) {
    const auto now = Platform::processFromProc(application.pid);
    if (!now || now->launchDate != application.launchDate)
        return true;
    std::ifstream stat("/proc/" + std::to_string(application.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

void eventLoopWait(std::chrono::milliseconds delay) {
    QEventLoop loop;
    QTimer::singleShot(int(delay.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

bool hasDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
}

} // namespace

void Context::save(const VoiceCore::TranscriptRecord& record) const {
    if (record.finalText != fixedText)
        throw ValidationError();
    UpdateFiles::writeAtomically(directory_ / "saved.json", R"({"fixedRecognitionSaved":true})");
}

std::optional<std::int32_t> parseProcessID(std::string_view text) {
    const bool plus = !text.empty() && text.front() == '+';
    const std::string_view number = plus ? text.substr(1) : text;
    const std::string_view digits = !plus && !number.empty() && number.front() == '-' ? number.substr(1) : number;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size())
        return std::nullopt;
    return value;
}

std::optional<Identified> identify(const std::vector<std::string>& arguments, std::string_view identity) {
    if (arguments.size() != 4 || identity != LaunchMode::normalIdentity)
        return std::nullopt;
    const auto pid = parseProcessID(arguments[3]);
    if (!pid || *pid < 2)
        return std::nullopt;
    const fs::path directory = UpdateFiles::standardized(arguments[2]);
    if (!directory.filename().string().starts_with(folderPrefix))
        return std::nullopt;
    if (UpdateFiles::resolved(directory) != directory)
        return std::nullopt;

    auto receiver = Platform::processFromProc(*pid);
    if (!receiver || !receiver->executablePath)
        return std::nullopt;
    const fs::path executable = *receiver->executablePath;
    const fs::path bundle = executable.parent_path().parent_path();
    if (executable.parent_path().filename() != "bin" || bundle.extension() != ".app" ||
        ReceiverFiles::bundleIdentifier(bundle) != std::string(receiverIdentifier))
        return std::nullopt;
    if (UpdateFiles::standardized(bundle) != directory / receiverBundleName)
        return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(executable, error) || executable.filename() != "Receiver")
        return std::nullopt;
    receiver->bundleID = std::string(receiverIdentifier);
    return Identified{directory, std::move(*receiver)};
}

int run(const Identified& identified, AppController& controller, const Desktop& desktop, std::ostream& out) {
    const fs::path& directory = identified.directory;
    const auto& receiver = identified.receiver;

    controller.setFnFixture(std::make_shared<Context>(directory, receiver));
    controller.configureRecordingKeyHandlers();
    ShortcutMonitor& monitor = controller.shortcut();
    monitor.key = ShortcutMonitor::Key::fn;
    AppSettings settings = controller.settings();
    settings.shortcut = RecordingKey::fn;  // whatever the default key is, this run follows Fn
    settings.recordingMode = VoiceCore::RecordingMode::hold;
    controller.setSettings(settings);
    settings.automaticPaste = true;
    controller.setSettings(settings);

    auto work = monitor.makeStartWork();
    auto preparing = std::async(std::launch::async, [work] {
        CheckCancellation neverCancelled;
        return work(neverCancelled);
    });
    monitor.applyPrepared(preparing.get());
    if (!monitor.tapEnabled()) {
        out << unavailableLine << "\n" << std::flush;
        desktop.terminate(receiver.pid);
        return 2;
    }

    desktop.activate(receiver.pid);
    desktop.wait(300ms);
    // Only a running, enabled Fn tap takes the synthetic key, as with the real one.
    auto transition = [&](bool down) {
        if (monitor.key == ShortcutMonitor::Key::fn && monitor.tapEnabled())
            desktop.fnTransition(down);
    };
    transition(true);
    desktop.wait(400ms);
    const State afterPress = controller.state();
    transition(false);

    for (int check = 0; check < 100; ++check) {
        if (controller.state() == State::completed || controller.state() == State::failed)
            break;
        desktop.wait(100ms);
    }

    nlohmann::json verdict = nlohmann::json::object();
    for (int read = 0; read < 20; ++read) {
        if (auto latest = ReceiverFiles::readReport(directory / "receiver.json"))
            verdict = std::move(*latest);
        if (ReceiverFiles::flag(verdict, "matched"))
            break;
        desktop.wait(100ms);
    }

    const std::string trace = controller.inputDiagnosticJSON();
    out << trace << "\n" << std::flush;
    try {
        UpdateFiles::writeAtomically(directory / "trace.json", trace);
    } catch (...) {
    }

    const bool matched = ReceiverFiles::flag(verdict, "matched");
    bool restoredAfterReceipt = false, restoredAfterClosed = false;
    SafeInsertion* insertion = controller.insertion();
    if (matched) {
        if (insertion)
            restoredAfterReceipt = insertion->clipboardTransaction().lastRestoredChangeCount.has_value() ||
                                   insertion->clipboardTransaction().restore();
    } else {
        desktop.terminate(receiver.pid);
        bool ended = desktop.terminated(receiver);
        for (int check = 0; check < 20 && !ended; ++check) {
            desktop.wait(100ms);
            ended = desktop.terminated(receiver);
        }
        if (ended && insertion)
            restoredAfterClosed = insertion->clipboardTransaction().restore() ||
                                  insertion->recoverAfterDedicatedTargetExited(receiver.pid);
    }

    std::error_code error;
    const nlohmann::json report = {
        {"fnDownStartedRecording", afterPress == State::recording},
        {"fnUpCompletedRecognition", controller.state() == State::completed},
        {"receiverMatched", matched},
        {"receiverInputEvent", ReceiverFiles::flag(verdict, "inputEvent")},
        {"receiverPasteEvent", ReceiverFiles::flag(verdict, "pasteEvent")},
        {"realKeyboardMonitorEnabled", monitor.tapEnabled()},
        {"fixedStorageReceipt", fs::exists(directory / "saved.json", error)},
        {"clipboardRestoredAfterReceipt", restoredAfterReceipt},
        {"clipboardRestoredAfterReceiverClosed", restoredAfterClosed},
    };

    if (controller.hud())
        controller.hud()->hide();
    monitor.stop();

    const std::string text = report.dump(2);
    try {
        writeInPlace(directory / "sender.json", text);
    } catch (...) {
    }
    out << text << "\n" << std::flush;

    const int status = afterPress == State::recording && controller.state() == State::completed && matched ? 0 : 2;
    desktop.terminate(receiver.pid);
    return status;
}

int mode(int argc, char** argv, std::string_view identity) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto identified = identify(arguments, identity);
    if (!identified)
        return 2;
    auto terminate = [](std::int32_t pid) { ::kill(pid, SIGTERM); };
    if (!hasDisplay()) {
        // No desktop, so no key monitor.
        std::cout << unavailableLine << "\n" << std::flush;
        terminate(identified->receiver.pid);
        return 2;
    }

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    return UI::runWithViews(app, [&](Platform::MainQueue& queue) {
        DesktopServices desktopServices(queue);
        X11FixtureDesktop desktop;

        // The desktop's recording key and insertion only: no capture, no engines.
        ServiceFactory all = desktopServices.factory(false);
        ServiceFactory factory;
        factory.makeShortcutMonitor = std::move(all.makeShortcutMonitor);
        factory.makeInsertion = std::move(all.makeInsertion);
        factory.makeIndicator = [&] { return std::make_unique<UI::ControllerIndicator>(queue); };
        ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.dictation.input = &desktopServices.inputServices;
        int status = 2;
        {
            AppController controller(std::move(services), true);
            status = run(*identified, controller,
                         {.activate = [&](std::int32_t pid) { desktop.activate(pid); },
                          .fnTransition = [&](bool down) { desktop.fn(down); },
                          .terminate = terminate,
                          .terminated = processEnded,
                          .wait = eventLoopWait},
                         std::cout);
        }
        return status;
    });
}

} // namespace Hushwright::FnInputFixture
