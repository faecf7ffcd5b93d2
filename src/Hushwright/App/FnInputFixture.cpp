/*
 * Tests the recording key from end to end: a synthetic Fn press starts a recording, a fixed
 * recogniser supplies the text, and a separate receiver program reports whether it arrived. mode
 * checks the arguments and the receiver, builds the services and calls run, which presses the key,
 * polls for the outcome and returns 0 or 2. The two processes share one directory: receiver.json
 * is read from it, while saved.json, trace.json and sender.json are written there. The run's timed
 * waits spin the event loop, because the controller needs it to make progress.
 */
#include "Hushwright/App/FnInputFixture.h"

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/Application.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/App/ReceiverFiles.h"
#include "Hushwright/Recognition/SpeechEngine.h"
#include "Platform/Cancellation.h"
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
        // Without a display the object stays empty and its public methods do nothing.
        if (!display_)
            return;
        const KeySym fn = 0x100811D0;  // XF86Fn
        keycode_ = XKeysymToKeycode(display_, fn);
        // Zero means that no key carries the symbol. If no spare key code is found either,
        // keycode_ stays 0 and fn() does nothing.
        if (keycode_ == 0) {
            const auto spare = Platform::Linux::XTestKeys::spareKeycodes(display_, 1);
            if (spare.empty())
                return;
            keycode_ = spare.front();
            KeySym mapped = fn;
            XChangeKeyboardMapping(display_, int(keycode_), 1, &mapped, 1);
            // Waits until the server has taken the new mapping, so that a key press sent later
            // already finds it.
            XSync(display_, False);
            mappedSpare_ = true;
        }
    }
    ~X11FixtureDesktop() {
        if (!display_)
            return;
        // The mapping belongs to the server and would outlast this client, so it is undone while
        // the connection is still open.
        unmapSpare();
        XCloseDisplay(display_);
    }
    // Gives the spare key code back, once.
    void unmapSpare() {
        // Both the SIGTERM clean-up and the destructor may come here; only a mapping made by this
        // object is removed, and a second call does nothing.
        if (!display_ || !mappedSpare_)
            return;
        KeySym none = NoSymbol;
        XChangeKeyboardMapping(display_, int(keycode_), 1, &none, 1);
        XSync(display_, False);
        mappedSpare_ = false;
    }
    X11FixtureDesktop(const X11FixtureDesktop&) = delete;
    X11FixtureDesktop& operator=(const X11FixtureDesktop&) = delete;

    void fn(bool down) {
        if (!display_ || keycode_ == 0)
            return;
        Platform::Linux::XTestKeys::fakeKey(display_, keycode_, down, /*own=*/false);
        XSync(display_, False);
    }

    // Asks the window manager to activate each listed window of the process; windows without a
    // process id are passed over.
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
            // Sent to the root window with these masks because that is where a window manager
            // listens for such requests; sent to the window itself it would reach only that
            // window's program.
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
            XRaiseWindow(display_, window);
        }
        XSync(display_, False);
    }

private:
    // The top-level windows as the window manager lists them; empty when it keeps no such list or
    // the property has another format.
    std::vector<Window> clients() {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<Window> windows;
        if (XGetWindowProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False),
                               0, 4096, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            // Xlib delivers items of format 32 as C longs, also where a long has 64 bits, so the
            // data can be read as an array of Window.
            const auto* list = reinterpret_cast<const Window*>(data);
            windows.assign(list, list + count);
        }
        if (data)
            XFree(data);
        return windows;
    }
    // None when the window does not state exactly one number; activate then skips it.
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
    // 0 while no key code stands for Fn.
    unsigned keycode_ = 0;
    bool mappedSpare_ = false;
};

// The fixture's recogniser: loads anything, hears nothing, and answers the
// fixed text after the pause a model would take.
class FixedTextEngine final : public SpeechRecognitionEngine {
public:
    void load(const std::string&, VoiceCore::EngineID) override {}
    std::string transcribe(std::span<const float>, const VoiceCore::RecognitionLanguagePreferences&, bool,
                           CancellationFlag& cancellation, std::stop_token stop) override {
        // The pause is cut into 10 ms sleeps, so a cancellation ends it after about that long and
        // not at its full length. The steady clock keeps it independent of changes to the system
        // time.
        const auto end = std::chrono::steady_clock::now() + recognitionPause;
        while (std::chrono::steady_clock::now() < end) {
            if (cancellation.isCancelled() || stop.stop_requested())
                Platform::throwCancellation();
            std::this_thread::sleep_for(10ms);
        }
        return std::string(fixedText);
    }
    void unload() override {}
};

// The fixture's microphone: whatever is held, the capture ends with half a
// second of a soft tone, enough for the capture to count it as speech. There
// is no device and no permission to ask for.
class FixedInput final : public Platform::AudioEngine {
public:
    Platform::AudioFormat inputFormat() override { return Platform::speechFormat; }
    void installTap(std::uint32_t, const Platform::AudioFormat& format, TapBlock block) override {
        format_ = format;
        tap_ = std::move(block);
    }
    void removeTap() override { tap_ = nullptr; }
    void prepare() override {}
    void start() override { running_ = true; }
    // The sound is delivered here and not in start(), so its length does not depend on how long
    // the key was held. Before start() or without a tap nothing is sent, not even the end mark.
    void drain() override {
        if (!running_ || !tap_)
            return;
        // In buffers of the tap's size, as a device delivers them.
        std::vector<float> buffer(AudioCapture::tapBufferFrames);
        // `frame` runs on across the buffers, so the 440 Hz wave continues without a jump from one
        // to the next.
        for (std::size_t part = 0, frame = 0; part < toneBuffers; ++part) {
            for (float& sample : buffer)
                sample = 0.1f * float(std::sin(2 * 3.14159265358979 * 440 * double(frame++) / 16'000));
            // The same buffer is refilled for the next part, so its data holds only for the
            // duration of this call.
            tap_({.format = format_, .data = buffer.data(), .frameLength = std::uint32_t(buffer.size())});
        }
        // The end mark is a call of its own, without samples.
        tap_({.format = format_, .endOfStream = true});
    }
    void stop() override { running_ = false; }
    bool isRunning() override { return running_; }
    std::optional<std::uint32_t> activeInputID() override { return 1; }
    std::optional<std::string> deviceName(std::uint32_t) override { return std::string(inputName); }
    void setConfigurationChangeHandler(std::function<void()>) override {}

private:
    static constexpr std::size_t toneBuffers = 4;  // 0.5 s at 16 kHz
    Platform::AudioFormat format_ = Platform::speechFormat;
    TapBlock tap_;
    bool running_ = false;
};

struct AlwaysAuthorized final : Platform::MicrophoneAuthorization {
    bool isAuthorized() override { return true; }
};

// Ended, or only a zombie its parent has not reaped yet.
bool processEnded(const Platform::RunningApplication& application) {
    // A process id can be given to a new process, so a different launch date also means that the
    // receiver has ended.
    const auto now = Platform::processFromProc(application.pid);
    if (!now || now->launchDate != application.launchDate)
        return true;
    std::ifstream stat("/proc/" + std::to_string(application.pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The line reads "pid (name) state …", and the name may itself contain a parenthesis. In "12
    // (a) b) Z 1" the last ')' is the one that closes the name, and two characters on stands the
    // state, Z.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// A SIGTERM reaches the main loop through this pipe (the handler only writes to it).
int terminationPipe[2] = {-1, -1};

// A signal handler may use only async-signal-safe calls, and write is one. It can interrupt any
// code, so errno is put back as it was.
void noteTermination(int) {
    const int saved = errno;
    const char byte = 1;
    // The pipe does not block, so a full one cannot hang the handler. The result can be ignored: a
    // single waiting byte is enough to wake the notifier.
    [[maybe_unused]] const auto written = ::write(terminationPipe[1], &byte, 1);
    errno = saved;
}

// While it lives, a SIGTERM runs `cleanUp` on the main loop (every wait of the
// run serves it) and then ends the process as terminated.
class TerminationCleanup {
public:
    // The handler is installed last, when the pipe and its notifier are ready to serve it. If the
    // pipe cannot be made, SIGTERM keeps its former effect and the destructor has nothing to undo.
    explicit TerminationCleanup(std::function<void()> cleanUp) : cleanUp_(std::move(cleanUp)) {
        if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        notifier_ = std::make_unique<QSocketNotifier>(terminationPipe[0], QSocketNotifier::Read);
        // Runs in the main loop, outside the signal handler, so `cleanUp_` may call Xlib and
        // allocate. The byte stays unread because the raised signal ends the process here.
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
            cleanUp_();
            ::signal(SIGTERM, SIG_DFL);
            ::raise(SIGTERM);
        });
        struct sigaction wanted {};
        wanted.sa_handler = noteTermination;
        sigemptyset(&wanted.sa_mask);
        // System calls interrupted by the signal are resumed where the system allows it, so code
        // elsewhere sees fewer EINTR failures.
        wanted.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &wanted, &previous_);
    }
    // Undone in reverse: the former handler returns first, so that no signal can write to a pipe
    // already closed.
    ~TerminationCleanup() {
        if (!notifier_)
            return;
        ::sigaction(SIGTERM, &previous_, nullptr);
        notifier_.reset();
        ::close(terminationPipe[0]);
        ::close(terminationPipe[1]);
        terminationPipe[0] = terminationPipe[1] = -1;
    }
    TerminationCleanup(const TerminationCleanup&) = delete;
    TerminationCleanup& operator=(const TerminationCleanup&) = delete;

private:
    std::function<void()> cleanUp_;
    std::unique_ptr<QSocketNotifier> notifier_;
    struct sigaction previous_ {};
};
// How long the clipboard manager may take to copy the restored clipboard.
constexpr double clipboardHandOffSeconds = 3.0;

// A plain sleep would block the main thread, and with it the key events, the controller's queue
// and the SIGTERM notifier. The nested loop keeps serving them until the timer ends it.
void eventLoopWait(std::chrono::milliseconds delay) {
    QEventLoop loop;
    QTimer::singleShot(int(delay.count()), &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

// saved.json is written only for the fixed text; any other text throws instead. run takes the
// file's existence as the receipt that the record reached storage.
void Context::save(const VoiceCore::TranscriptRecord& record) const {
    if (record.finalText != fixedText)
        throw ValidationError();
    UpdateFiles::writeAtomically(directory_ / "saved.json", R"({"fixedRecognitionSaved":true})");
}

// Accepts digits with one optional sign. from_chars knows no '+', so it is cut off first: "+12"
// gives 12, while "+-5" is refused because after a '+' no minus is allowed. Spaces and trailing
// characters are refused, and so is 2147483648, which does not fit in 32 bits.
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

// Expects the directory as argument 2 and the receiver's process id as argument 3. Each check must
// pass before the process is accepted, because the run later sends it SIGTERM and lets it receive
// the text.
std::optional<Identified> identify(const std::vector<std::string>& arguments, std::string_view identity) {
    if (arguments.size() != 4 || identity != LaunchMode::normalIdentity)
        return std::nullopt;
    const auto pid = parseProcessID(arguments[3]);
    // kill treats 0 and negative numbers as groups of processes, and 1 is the init process; none
    // of them can be the receiver.
    if (!pid || *pid < 2)
        return std::nullopt;
    const fs::path directory = UpdateFiles::standardized(arguments[2]);
    if (!directory.filename().string().starts_with(folderPrefix))
        return std::nullopt;
    // Only a path equal to its resolved form passes, since the bundle's path is later compared
    // with it as written.
    if (UpdateFiles::resolved(directory) != directory)
        return std::nullopt;

    auto receiver = Platform::processFromProc(*pid);
    if (!receiver || !receiver->executablePath)
        return std::nullopt;
    // For "/d/X.app/bin/Receiver" the parent folder is "bin" and the bundle, two levels up,
    // "/d/X.app".
    const fs::path executable = *receiver->executablePath;
    const fs::path bundle = executable.parent_path().parent_path();
    if (executable.parent_path().filename() != "bin" || bundle.extension() != ".app" ||
        ReceiverFiles::bundleIdentifier(bundle) != std::string(receiverIdentifier))
        return std::nullopt;
    // Ties the running process to the directory given: the same receiver started from another
    // place is refused.
    if (UpdateFiles::standardized(bundle) != directory / receiverBundleName)
        return std::nullopt;
    // With the error code a missing or unreadable file yields false and no exception.
    std::error_code error;
    if (!fs::is_regular_file(executable, error) || executable.filename() != "Receiver")
        return std::nullopt;
    receiver->bundleID = std::string(receiverIdentifier);
    return Identified{directory, std::move(*receiver)};
}

ControllerServices controllerServices(Platform::MainQueue& queue, ServiceFactory desktop, const InputServices& input,
                                      std::function<std::unique_ptr<RecordingIndicator>()> makeIndicator,
                                      const Identified& identified) {
    // The desktop's recording key and insertion; a fixed input for the microphone.
    ServiceFactory factory;
    factory.makeShortcutMonitor = std::move(desktop.makeShortcutMonitor);
    factory.makeInsertion = std::move(desktop.makeInsertion);
    factory.makeIndicator = std::move(makeIndicator);
    factory.makeAudio = [] {
        // Static, so that it outlives the capture it is handed to.
        static AlwaysAuthorized authorized;
        return std::make_unique<AudioCapture>(std::make_unique<FixedInput>(), authorized);
    };
    factory.makeEngines = [&queue] {
        // The router gets the fixed recogniser whichever engine the settings name.
        return std::make_unique<EngineRouter>(queue, /*whisperGPU=*/false, [](VoiceCore::EngineID, bool) {
            return std::make_shared<FixedTextEngine>();
        });
    };
    ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
    // Only the address is kept, so `input` must outlive the controller that receives these
    // services.
    services.dictation.input = &input;
    // The hook holds its own copy of the directory and the receiver, independent of `identified`.
    services.dictation.saveRecord = [context = Context(identified.directory, identified.receiver)](
                                        const VoiceCore::TranscriptRecord& record) { context.save(record); };
    // The run checks the key monitor itself before it presses the key; the
    // record, the recogniser and the input are the fixture's own.
    services.dictation.diagnosticReadiness = [] { return std::optional<std::string>(); };
    // Only the fixture's own receiver may take the fixed text.
    services.dictation.refuseTarget =
        [pid = identified.receiver.pid](const std::optional<InputTarget>& target) -> std::optional<std::string> {
        // A returned text is the reason for refusal, none means accepted. A missing target is
        // refused as well, so the text cannot go to whatever else has the focus.
        if (!target || target->processID != pid || target->bundleID != receiverIdentifier || !target->permitted)
            return "専用入力欄の取得失敗";
        return std::nullopt;
    };
    return services;
}

// Each outcome is sampled at its own moment and gathered into one report at the end. On every
// normal return the receiver has been sent SIGTERM; the early one, without a working key monitor,
// writes no report file.
int run(const Identified& identified, AppController& controller, const Desktop& desktop, std::ostream& out) {
    const fs::path& directory = identified.directory;
    const auto& receiver = identified.receiver;

    controller.configureRecordingKeyHandlers();
    ShortcutMonitor& monitor = controller.shortcut();
    monitor.key = ShortcutMonitor::Key::fn;
    AppSettings settings = controller.settings();
    settings.shortcut = RecordingKey::fn;  // whatever the default key is, this run follows Fn
    settings.recordingMode = VoiceCore::RecordingMode::hold;
    controller.setSettings(settings);
    settings.automaticPaste = true;
    controller.setSettings(settings);

    // The work runs on another thread, but get() holds this one until it is done, and the result
    // is applied here on the calling thread.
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
    // Gives the window manager time to move the focus before the key is pressed.
    desktop.wait(300ms);
    // Only a running, enabled Fn tap takes the synthetic key, as with the real one.
    auto transition = [&](bool down) {
        if (monitor.key == ShortcutMonitor::Key::fn && monitor.tapEnabled())
            desktop.fnTransition(down);
    };
    transition(true);
    desktop.wait(400ms);
    // Read before the release: in hold mode letting go ends the recording, and afterwards this
    // state could no longer be seen.
    const State afterPress = controller.state();
    transition(false);

    // Waits at most 100 × 100 ms, about ten seconds, and stops early on success or failure alike.
    for (int check = 0; check < 100; ++check) {
        if (controller.state() == State::completed || controller.state() == State::failed)
            break;
        desktop.wait(100ms);
    }

    // Starts as an empty object, so the flags can be asked for even if no report ever appears. For
    // about two seconds the newest report replaces the last; one without a match is kept for its
    // other flags.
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
        // The trace has already gone to `out`, so a failure to write the file does not end the
        // run.
        UpdateFiles::writeAtomically(directory / "trace.json", trace);
    } catch (...) {
    }

    const bool matched = ReceiverFiles::flag(verdict, "matched");
    bool restoredAfterReceipt = false, restoredAfterClosed = false;
    SafeInsertion* insertion = controller.insertion();
    // An X selection ends with its owner: the restored clipboard is back for the
    // user only once the desktop's clipboard manager has taken it over.
    auto kept = [&desktop](bool restored) { return restored && desktop.keepClipboard && desktop.keepClipboard(); };
    if (matched) {
        // A transaction that has already restored the clipboard is not run again; restore() is
        // called only when no restoration is recorded.
        if (insertion)
            restoredAfterReceipt = kept(insertion->clipboardTransaction().lastRestoredChangeCount.has_value() ||
                                        insertion->clipboardTransaction().restore());
    } else {
        // Without a match the receiver might still paste late, so it is ended first and the
        // clipboard is restored only once it is gone.
        desktop.terminate(receiver.pid);
        bool ended = desktop.terminated(receiver);
        // Allows it 20 × 100 ms, about two seconds. If it is still running then,
        // restoredAfterClosed stays false.
        for (int check = 0; check < 20 && !ended; ++check) {
            desktop.wait(100ms);
            ended = desktop.terminated(receiver);
        }
        if (ended && insertion)
            restoredAfterClosed = kept(insertion->clipboardTransaction().restore() ||
                                       insertion->recoverAfterDedicatedTargetExited(receiver.pid));
    }

    std::error_code error;
    // Built before monitor.stop(), so the monitor's entry tells its state during the run and not
    // after it.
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

    // Only the recording, the completion and the match decide the exit status. With a match but no
    // restored clipboard the result is still 0, and only the report shows the difference.
    const int status = afterPress == State::recording && controller.state() == State::completed && matched ? 0 : 2;
    desktop.terminate(receiver.pid);
    return status;
}

// Until identify has accepted the receiver, no signal is sent: wrong arguments just return 2.
int mode(int argc, char** argv, std::string_view identity) {
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto identified = identify(arguments, identity);
    if (!identified)
        return 2;
    auto terminate = [](std::int32_t pid) { ::kill(pid, SIGTERM); };
    // Asked before QApplication is created, since Qt aborts the process when it cannot reach a
    // display.
    if (!Application::hasDisplay()) {
        // No desktop, so no key monitor.
        std::cout << unavailableLine << "\n" << std::flush;
        terminate(identified->receiver.pid);
        return 2;
    }

    QApplication app(argc, argv);
    // The run decides when it is over; a window closing in the middle must not end the event loop.
    app.setQuitOnLastWindowClosed(false);
    return UI::runWithViews(app, [&](Platform::MainQueue& queue) {
        DesktopServices desktopServices(queue);
        // The handler comes first: the desktop maps the spare key code as it starts, and a
        // SIGTERM between the two left the key code mapped and the receiver running.
        std::optional<X11FixtureDesktop> desktop;
        TerminationCleanup onTermination([&] {
            // Still empty if the signal is served before emplace(); then there is no key code to
            // give back.
            if (desktop)
                desktop->unmapSpare();
            terminate(identified->receiver.pid);
        });
        desktop.emplace();

        auto services = controllerServices(queue, desktopServices.factory(false), desktopServices.inputServices,
                                           [&] { return std::make_unique<UI::ControllerIndicator>(queue); },
                                           *identified);
        int status = 2;
        {
            // Declared after everything it refers to and therefore destroyed first, while the
            // desktop services and their input still exist.
            AppController controller(std::move(services), true);
            status = run(*identified, controller,
                         {.activate = [&](std::int32_t pid) { desktop->activate(pid); },
                          .fnTransition = [&](bool down) { desktop->fn(down); },
                          .terminate = terminate,
                          .terminated = processEnded,
                          .wait = eventLoopWait,
                          .keepClipboard =
                              [&] {
                                  // Only an accepted hand-off counts; after three seconds without
                                  // one the clipboard is reported as not restored.
                                  return desktopServices.board.handOffToManager(clipboardHandOffSeconds) ==
                                         Platform::ClipboardHandOff::accepted;
                              }},
                         std::cout);
        }
        return status;
    });
}

} // namespace Hushwright::FnInputFixture
