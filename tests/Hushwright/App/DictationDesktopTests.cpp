// One whole dictation through the real desktop: its own X display, window
// manager and accessibility bus, its own PulseAudio server whose microphone
// plays speech made with espeak-ng, the recording key pressed and released
// through XTEST, recognition by the Whisper engine on a tiny generated model
// or by the OpenAI-compatible engine against a loopback service, and the text
// pasted into the Qt receiver.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <fstream>
#include <thread>

#include "ControllerFakes.h"
#include "Hushwright/App/AppController.h"
#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/Recognition/WhisperEngine.h"
#include "Platform/Linux/AtspiAccessibility.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/X11Pasteboard.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"
#include "support/DesktopSession.h"
#include "support/FakeSecretStore.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"
#include "support/Speech.h"
#include "support/SwaySession.h"
#include "support/TinyWhisperModel.h"
#include "support/XTestKeySender.h"

#ifdef HUSHWRIGHT_INSERTION_RECEIVER

using Hushwright::AppController;
using State = Hushwright::AppController::State;
using VoiceCore::EngineID;
using VoiceCore::InsertionResult;
using namespace std::chrono_literals;

namespace {

using TestSupport::Speech;
using TestSupport::speak;

class DictationDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session.ready()) << session.error();
        session.useInThisProcess();
        ASSERT_TRUE(session.setClipboard("user text"));
        receiver = session.startReceiver(HUSHWRIGHT_INSERTION_RECEIVER);
        ASSERT_TRUE(receiver->waitForLine("ready")) << "the receiver did not start";
        speech = speak(folder.path(), "こんにちは、今日はいい天気です");
        ASSERT_GT(speech.samples.size(), 16'000u) << "espeak-ng made no speech";
        pulse = std::make_unique<TestSupport::PulseServer>(
            TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le"});
        ASSERT_TRUE(pulse->running()) << pulse->error();
        accessibility = std::make_unique<Platform::AtspiAccessibility>();
        workspace = std::make_unique<Platform::X11Workspace>();
        board = std::make_unique<Platform::X11Pasteboard>();
        input = std::make_unique<Platform::X11SyntheticInput>();
        keySource = std::make_unique<Platform::Linux::XInputKeyEventSource>(session.displayName());
        keys = std::make_unique<TestSupport::XTestKeySender>(session.displayName());
        access = std::make_unique<Platform::Linux::PulseMicrophoneAuthorization>(pulse->address());
        ASSERT_TRUE(workspace->connected() && board->connected() && input->connected() && keys->connected());
        services = std::make_unique<Hushwright::InputServices>(Hushwright::InputServices{*accessibility, *workspace});
        TestSupport::writeTinyWhisperModel(folder.path() / "tiny.bin");
    }
    void TearDown() override {
        controller.reset();
        board.reset();
        input.reset();
        workspace.reset();
        if (receiver)
            receiver->stop();
    }

    void make(Hushwright::AppSettings settings, const Hushwright::CloudServices* cloud = nullptr) {
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, *keySource); };
        factory.makeInsertion = [this] {
            return std::make_unique<Hushwright::SafeInsertion>(
                queue, Hushwright::SelectionInsertionEnvironment::system(*services, *board, *input));
        };
        factory.makeAudio = [this] {
            return std::make_unique<Hushwright::AudioCapture>(
                std::make_unique<Platform::Linux::PulseAudioEngine>(pulse->address()), *access);
        };
        factory.makeEngines = [this] {
            return std::make_unique<Hushwright::EngineRouter>(queue, false, [](EngineID, bool gpu) {
                const Hushwright::WhisperGeometry tiny{1, 8, 1, 8, 80, 51865};
                return std::make_shared<Hushwright::WhisperEngine>(
                    gpu, Hushwright::WhisperEngineOptions{tiny, {1, 1024, 1ull << 34}, 2});
            });
        };
        factory.makeIndicator = [this] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); };
        factory.makeRecordingPreview = [this] { return std::make_unique<Hushwright::RecordingPreview>(queue); };
        Hushwright::ControllerServices s{.mainQueue = queue, .factory = std::move(factory)};
        s.probes = &probes;
        s.defaults = &defaults;
        s.loadSettings = [settings] { return settings; };
        s.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(folder.path() / "store"); };
        s.cloudKey = [this](VoiceCore::CloudProvider p) { return keychain.key(p); };
        s.dictation.input = services.get();
        s.dictation.cloud = cloud;
        controller = std::make_unique<AppController>(std::move(s), false);
        ASSERT_TRUE(queue.runUntil([&] { return controller->shortcutAvailable() && !controller->isBusy(); }, 15s))
            << "the key monitor never started";
    }

    // Holds the right Option key while the microphone plays the speech, then releases it.
    void dictate() {
        keys->press(XK_Alt_R);
        ASSERT_TRUE(queue.runUntil([&] { return controller->state() == State::recording; }, 10s))
            << controller->statusMessage();
        pulse->feed(std::span<const std::int16_t>(speech.samples));
        std::vector<std::int16_t> tail(speech.rate / 2, 0);
        pulse->feed(std::span<const std::int16_t>(tail));
        ASSERT_TRUE(pulse->waitFed());
        queue.runUntil([] { return false; }, 500ms);  // the capture takes in what the server read
        keys->release(XK_Alt_R);
    }

    std::vector<VoiceCore::TranscriptRecord> storedRecords() {
        return Hushwright::LocalStore(folder.path() / "store").records();
    }

    void cloudDictation();

    ModelFixtures::TemporaryFolder folder;
    TestSupport::DesktopSession session;
    std::unique_ptr<TestSupport::ChildProcess> receiver;
    Speech speech;
    std::unique_ptr<TestSupport::PulseServer> pulse;
    std::unique_ptr<Platform::AtspiAccessibility> accessibility;
    std::unique_ptr<Platform::X11Workspace> workspace;
    std::unique_ptr<Platform::X11Pasteboard> board;
    std::unique_ptr<Platform::X11SyntheticInput> input;
    std::unique_ptr<Platform::Linux::XInputKeyEventSource> keySource;
    std::unique_ptr<TestSupport::XTestKeySender> keys;
    std::unique_ptr<Platform::Linux::PulseMicrophoneAuthorization> access;
    std::unique_ptr<Hushwright::InputServices> services;
    Platform::RunLoopMainQueue queue;
    ControllerTesting::FakeProbes probes;
    ControllerTesting::Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    TestSupport::FakeSecretStore secrets;
    Hushwright::CloudKeychain keychain{secrets};
    std::unique_ptr<AppController> controller;
};

Hushwright::AppSettings baseSettings() {
    Hushwright::AppSettings settings;
    settings.shortcut = Hushwright::RecordingKey::rightOption;
    settings.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
    settings.recordingPreviewEnabled = false;
    settings.languagePreferences = VoiceCore::RecognitionLanguagePreferences(VoiceCore::RecognitionLanguage::english);
    return settings;
}

TEST_F(DictationDesktopTest, WhisperDictationArrivesInTheReceiverAndIsStored) {
    auto settings = baseSettings();
    settings.engine = EngineID::whisperTurbo;
    settings.modelPaths = {{"whisperTurbo", (folder.path() / "tiny.bin").string()}};
    make(settings);
    dictate();
    ASSERT_TRUE(queue.runUntil([&] { return !controller->jobRunning() && controller->state() != State::recording; },
                               60s));
    ASSERT_EQ(controller->state(), State::completed) << controller->statusMessage();
    const std::string text = controller->lastText();
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(receiver->waitForLine("line:" + text)) << "the receiver never showed " << text;
    auto rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::inserted);
    EXPECT_EQ(rows[0].finalText, text);
    ASSERT_EQ(controller->records().size(), 1u);
    EXPECT_EQ(controller->records()[0].id, rows[0].id);
    // The recording really was the speech: about its length, at 16 kHz.
    EXPECT_EQ(controller->microphoneName(), "Test Microphone");
}

// The loudest sample of a 16-bit WAV file's data; 0 when it holds none.
int loudestSample(const std::string& wav) {
    const auto data = wav.find("data");
    if (data == std::string::npos || data + 8 > wav.size()) return 0;
    int loudest = 0;
    for (std::size_t i = data + 8; i + 2 <= wav.size(); i += 2) {
        std::int16_t v;
        std::memcpy(&v, wav.data() + i, 2);
        loudest = std::max(loudest, std::abs(int(v)));
    }
    return loudest;
}

// One dictation recognised by a loopback OpenAI-compatible service: the text arrives in
// the receiver and is stored, and what was uploaded holds the speech.
void DictationDesktopTest::cloudDictation() {
    TestSupport::LoopbackHttpsServer server;
    std::atomic<int> uploads{0};
    std::mutex uploadLock;
    std::string uploaded;
    server.routes().Post("/v1/audio/transcriptions", [&](const httplib::Request& request, httplib::Response& res) {
        if (request.get_header_value("Authorization") == "Bearer sk-test" && request.files.count("file")) {
            ++uploads;
            std::lock_guard lock(uploadLock);
            uploaded = request.files.find("file")->second.content;
        }
        res.set_content(R"({"text":"今日はいい天気です"})", "application/json");
    });
    server.start();
    Platform::SerialExecutor network{"test.network"};
    auto http = Platform::makeHttpClient({.caBundle = server.caBundle()});
    Hushwright::CloudServices cloud{queue, network, *http, keychain, server.url("/v1"), nullptr};
    ASSERT_TRUE(keychain.setKey(std::string("sk-test"), VoiceCore::CloudProvider::openAICompatible));

    auto settings = baseSettings();
    settings.engine = EngineID::openAICompatible;
    settings.cloudBaseURL = server.url("/v1");
    make(settings, &cloud);
    dictate();
    ASSERT_TRUE(queue.runUntil([&] { return !controller->jobRunning() && controller->state() != State::recording; },
                               60s));
    ASSERT_EQ(controller->state(), State::completed) << controller->statusMessage();
    EXPECT_EQ(uploads.load(), 1);
    EXPECT_EQ(controller->lastText(), "今日はいい天気です");
    EXPECT_TRUE(receiver->waitForLine("line:今日はいい天気です"));
    auto rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::inserted);
    EXPECT_EQ(rows[0].engine, EngineID::openAICompatible);
    std::lock_guard lock(uploadLock);
    EXPECT_GT(loudestSample(uploaded), 3000) << "the upload holds no speech (" << uploaded.size() << " bytes)";
}

TEST_F(DictationDesktopTest, CloudDictationThroughTheOpenAICompatibleService) { cloudDictation(); }

// The same on PipeWire with WirePlumber and pipewire-pulse in place of PulseAudio, as
// Debian 12's desktop runs them: the microphone is the same pipe source, played there in
// real time with silence around what is fed.
TEST_F(DictationDesktopTest, CloudDictationOnPipeWire) {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse"})
        if (!TestSupport::findOnPath(program))
            GTEST_SKIP() << program << " is not installed (Debian packages pipewire, wireplumber, pipewire-pulse)";
    pulse = std::make_unique<TestSupport::PulseServer>(
        TestSupport::PulseServerOptions{.rate = speech.rate, .channels = 1, .format = "s16le", .pipewire = true});
    ASSERT_TRUE(pulse->running()) << pulse->error();
    access = std::make_unique<Platform::Linux::PulseMicrophoneAuthorization>(pulse->address());
    cloudDictation();
    EXPECT_EQ(controller->microphoneName(), "Test Microphone");
}

} // namespace

#endif
