#pragma once
// The application's controller on the real desktop services, in this process:
// the desktop session this process's environment names (X11, or Wayland with
// XWayland), the microphone on a test PulseAudio server, recognition by the
// OpenAI-compatible engine against a loopback service whose test CA only this
// HTTP client trusts, and the running-instance socket that takes
// `hushwright-key press|release` as the application's does, and in sway the
// `nop` bindings' events, and where asked the portal's shortcut. The
// shipped binary trusts the system's certificates alone, so the desktop tests
// and benchmarks that need a whole dictation build it here. The socket lies in
// a runtime folder of the object's own, which it sets as this process's
// XDG_RUNTIME_DIR: commands run with this process's environment reach it, and
// no other test's.
//
//   Hushwright::UI::qmltest::ensureApplication();   // events run on Qt's loop
//   InProcessDictation dictation({.pulseServer = pulse.address(), .baseURL = server.url("/v1"),
//                                 .caBundle = server.caBundle(), .folder = folder.path()});
//   ASSERT_TRUE(dictation.start()) << dictation.error();
//   dictation.spin([&] { return dictation.controller().state() == State::recording; }, 10s);
//
// Main thread only; build it after the session's variables are set.

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>

#include "ControllerFakes.h"
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/DesktopServices.h"
#include "Hushwright/App/LaunchMode.h"
#include "Hushwright/App/LocalStore.h"
#include "Hushwright/App/PortalShortcut.h"
#include "Hushwright/App/RunningInstance.h"
#include "Hushwright/App/SwayKeyRoute.h"
#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/CloudTranscriber.h"
#include "Hushwright/UI/QtMainQueue.h"
#include "Platform/HttpClient.h"
#include "Platform/SerialExecutor.h"
#include "Platform/UserDefaults.h"
#include "support/FakeSecretStore.h"
#include "support/PulseServer.h"
#include "support/Speech.h"

namespace DesktopTesting {

struct InProcessDictationOptions {
    std::string pulseServer;
    std::string baseURL;   // the loopback recogniser's ".../v1"
    std::string caBundle;  // the only certificates the HTTP client trusts
    std::filesystem::path folder;  // the history's and the runtime folder's parent
    Hushwright::RecordingKey shortcut = Hushwright::RecordingKey::rightOption;  // what the key tap watches on X
    // Binds the key through the desktop's global-shortcuts portal, as the application does on Wayland.
    bool portalShortcut = false;
    // Changes the controller's services before the controller is made (a benchmark's timed stand-ins).
    std::function<void(Hushwright::ControllerServices&, Hushwright::DesktopServices&)> adjust = {};
};

class InProcessDictation {
public:
    using State = Hushwright::AppController::State;

    explicit InProcessDictation(InProcessDictationOptions options)
        : options_(std::move(options)), desktop_(queue_, options_.pulseServer),
          http_(Platform::makeHttpClient({.caBundle = options_.caBundle})),
          cloud_{queue_, network_, *http_, keychain_, options_.baseURL, nullptr},
          instance_(socketIn(options_.folder)) {}

    ~InProcessDictation() {
        if (controller_)
            controller_->shutdown();
    }

    // Makes the controller, waits for its key monitor, and listens for the
    // recording-key command; false with error() when something did not come up.
    bool start(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        if (!keychain_.setKey(std::string("sk-test"), VoiceCore::CloudProvider::openAICompatible))
            return fail("the test key could not be stored");
        Hushwright::AppSettings settings;
        settings.engine = VoiceCore::EngineID::openAICompatible;
        settings.cloudBaseURL = options_.baseURL;
        // Kept loaded: an unload after every session keeps the controller busy for a
        // moment after the dictation ended, and a key edge arriving then is not taken.
        settings.memoryPolicy = VoiceCore::MemoryPolicy::keepLoaded;
        settings.recordingPreviewEnabled = false;
        settings.shortcut = options_.shortcut;

        auto factory = desktop_.factory(false);
        factory.makeIndicator = [this] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder_); };
        Hushwright::ControllerServices s{.mainQueue = queue_, .factory = std::move(factory)};
        s.probes = &probes_;
        s.defaults = &defaults_;
        s.loadSettings = [settings] { return settings; };
        s.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(options_.folder / "store"); };
        s.cloudKey = [this](VoiceCore::CloudProvider p) { return keychain_.key(p); };
        s.routes.session = desktop_.session;
        s.dictation.input = &desktop_.inputServices;
        s.dictation.cloud = &cloud_;
        if (options_.adjust)
            options_.adjust(s, desktop_);
        controller_ = std::make_unique<Hushwright::AppController>(std::move(s), false);
        if (!spin([&] { return controller_->shortcutAvailable() && !controller_->isBusy(); }, limit))
            return fail("the key monitor never started: " + controller_->statusMessage());
        auto trigger = [this](Hushwright::RunningInstance::Trigger t) {
            using Trigger = Hushwright::RunningInstance::Trigger;
            using Signal = Hushwright::AppController::KeySignal;
            controller_->recordingKeySignal(Hushwright::ShortcutMonitor::Route::command,
                                            t == Trigger::press     ? Signal::press
                                            : t == Trigger::release ? Signal::release
                                                                    : Signal::toggle);
        };
        if (!instance_.listen([] {}, trigger))
            return fail("the running-instance socket: " + instance_.error());
        swayBindings_ = Hushwright::listenToSwayBindings(desktop_.session, queue_, *controller_);
        if (options_.portalShortcut && !(portal_ = Hushwright::bindPortalShortcut(desktop_.session, queue_, *controller_)))
            return fail("no global-shortcuts portal client");
        return true;
    }

    const std::string& error() const { return error_; }
    Hushwright::AppController& controller() { return *controller_; }
    Hushwright::DesktopServices& desktop() { return desktop_; }
    Platform::MainQueue& queue() { return queue_; }
    // In sway: subscribed to its binding events.
    bool hearsSwayBindings() const { return swayBindings_ != nullptr; }

    // Serves Qt's events (and so the controller's queue) until `done` holds or the time passes.
    static bool spin(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        // `done` is asked once a turn: it may consume what it looks at (a receiver's next line).
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool held = done();
        while (!held && std::chrono::steady_clock::now() < deadline) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            held = done();
        }
        return held;
    }

    // Waits until the dictation under way has ended (completed, failed or cancelled) and the
    // controller takes the next press.
    bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        return spin(
            [&] {
                return !controller_->jobRunning() && controller_->state() != State::recording && !controller_->isBusy();
            },
            limit);
    }

    // Plays `speech` and a moment of silence through the microphone while a recording runs.
    static bool play(TestSupport::PulseServer& pulse, const TestSupport::Speech& speech) {
        pulse.feed(std::span<const std::int16_t>(speech.samples));
        std::vector<std::int16_t> tail(speech.rate / 2, 0);
        pulse.feed(std::span<const std::int16_t>(tail));
        if (!pulse.waitFed())
            return false;
        spin([] { return false; }, std::chrono::milliseconds(500));  // the capture takes in what the server read
        return true;
    }

    std::vector<VoiceCore::TranscriptRecord> storedRecords() const {
        return Hushwright::LocalStore(options_.folder / "store").records();
    }

    // The runtime folder a dictation with this `folder` uses, made and set as this process's
    // XDG_RUNTIME_DIR: for a test whose desktop services must share it from the start.
    static std::filesystem::path useRuntimeFolder(const std::filesystem::path& folder) {
        const auto runtime = folder / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        return runtime;
    }

private:
    static std::string socketIn(const std::filesystem::path& folder) {
        useRuntimeFolder(folder);
        return Hushwright::RunningInstance::socketPath(Hushwright::LaunchMode::normalIdentity);
    }

    bool fail(std::string why) {
        error_ = std::move(why);
        return false;
    }

    InProcessDictationOptions options_;
    Hushwright::UI::QtMainQueue queue_;
    Hushwright::DesktopServices desktop_;
    ControllerTesting::FakeProbes probes_;
    ControllerTesting::Recorder recorder_;
    Platform::MemoryUserDefaults defaults_;
    TestSupport::FakeSecretStore secrets_;
    Hushwright::CloudKeychain keychain_{secrets_};
    Platform::SerialExecutor network_{"test.network"};
    std::unique_ptr<Platform::HttpClient> http_;
    Hushwright::CloudServices cloud_;
    Hushwright::RunningInstance instance_;
    std::unique_ptr<Hushwright::AppController> controller_;
    std::unique_ptr<Platform::Linux::SwayBindingEvents> swayBindings_;  // goes before the controller
    std::unique_ptr<Hushwright::PortalShortcut> portal_;                // and so does this
    std::string error_;
};

} // namespace DesktopTesting
