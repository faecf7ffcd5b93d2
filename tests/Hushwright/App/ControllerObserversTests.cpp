// The controller's observers: configuration changes of the microphone check's
// and the recording's audio engines (scripted engines, and a real PulseAudio
// server of the test's own), and windows closing or the application leaving
// the front during the microphone check.
#include "Hushwright/App/AppController.h"

#include <gtest/gtest.h>

#include <cmath>

#include "ControllerFakes.h"
#include "Platform/Linux/PulseAudioEngine.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyEventSource.h"
#include "support/FakeSpeechEngine.h"
#include "support/ModelFixtures.h"
#include "support/PulseServer.h"

using Hushwright::AppController;
using State = Hushwright::AppController::State;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view checkRuns = "10秒間の確認中 · 録音キーは一時停止 · 音声は保存しません";
constexpr std::string_view checkDeviceChanged = "入力デバイスが変わったため確認を停止しました。もう一度確認してください。";
constexpr std::string_view checkClosed = "マイク確認を終了しました。音声は保存していません。";
constexpr std::string_view recordingDeviceChanged = "入力デバイスが変わったため録音を停止しました";

class ObserversTest : public ::testing::Test {
protected:
    // `checkEngine`, `recordingEngine`: the microphone check's and the recording's engines;
    // scripted ones when absent.
    std::unique_ptr<AppController> make(std::unique_ptr<Platform::AudioEngine> checkEngine = nullptr,
                                        std::unique_ptr<Platform::AudioEngine> recordingEngine = nullptr) {
        stored.modelPaths = {{"whisperTurbo", modelFile().string()}};
        stored.memoryPolicy = VoiceCore::MemoryPolicy::everySession;  // no warm-up at launch
        Hushwright::ServiceFactory factory;
        factory.makeMicrophoneCheckAudio = [&] {
            if (!checkEngine) {
                auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
                checkMicrophone = owned.get();
                checkEngine = std::move(owned);
            }
            return std::make_unique<Hushwright::AudioCapture>(std::move(checkEngine), authorization);
        };
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        factory.makeAudio = [&] {
            if (recordingEngine)
                return std::make_unique<Hushwright::AudioCapture>(std::move(recordingEngine), authorization);
            auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
            microphone = owned.get();
            return std::make_unique<Hushwright::AudioCapture>(std::move(owned), authorization);
        };
        factory.makeEngines = [this] { return std::make_unique<Hushwright::EngineRouter>(queue, true, engines.factory()); };
        factory.makeIndicator = [this] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.shell = &recorder;
        services.defaults = &defaults;
        services.loadSettings = [this] { return stored; };
        services.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(folder.path() / "store"); };
        services.dictation.input = &desktop.services();
        auto c = std::make_unique<AppController>(std::move(services), false);
        EXPECT_TRUE(queue.runUntil([&] { return !c->permissionChecks().working() && !c->isBusy(); }, 10s));
        return c;
    }

    std::filesystem::path modelFile() {
        auto file = folder.path() / "ggml.bin";
        if (!std::filesystem::exists(file))
            ModelFixtures::writeFile(file, "model");
        return file;
    }

    void beginCheck(AppController& c) {
        c.beginMicrophoneCheck();
        ASSERT_TRUE(c.microphoneCheckActive());
        ASSERT_EQ(c.microphoneMessage(), checkRuns);
    }

    void record(AppController& c) {
        c.shortcut().onDown();
        ASSERT_EQ(c.state(), State::recording) << c.statusMessage();
    }

    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeEngineFactory engines;
    TestSupport::FakeMicrophoneAuthorization authorization;
    TestSupport::FakeAudioEngine* checkMicrophone = nullptr;
    TestSupport::FakeAudioEngine* microphone = nullptr;
    TestSupport::FakeDesktop desktop;
    ControllerTesting::FakeProbes probes;
    ControllerTesting::Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    Hushwright::AppSettings stored;
};

TEST_F(ObserversTest, MicrophoneCheckStopsOnlyWhenItsDeviceChangedOrItsEngineStopped) {
    struct Case {
        const char* name;
        std::function<void(TestSupport::FakeAudioEngine&)> change;
        bool ends;
    };
    const Case cases[] = {
        {"same device, still running", [](auto&) {}, false},
        {"another device", [](auto& e) { e.deviceID = 9; }, true},
        {"device gone", [](auto& e) { e.deviceID = std::nullopt; }, true},
        {"engine stopped", [](auto& e) { e.running = false; }, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto c = make();
        beginCheck(*c);
        test.change(*checkMicrophone);
        checkMicrophone->fireConfigurationChange();  // on "the audio thread": hops to the main queue
        queue.runReady();
        EXPECT_EQ(c->microphoneCheckActive(), !test.ends);
        EXPECT_EQ(c->microphoneMessage(), test.ends ? checkDeviceChanged : checkRuns);
    }
}

TEST_F(ObserversTest, MicrophoneCheckChangeIsJudgedAgainstTheCheckCurrentWhenItArrived) {
    auto c = make();
    // No check running: nothing, whatever the engine says.
    checkMicrophone->deviceID = 9;
    c->microphoneCheckConfigurationChanged();
    queue.runReady();
    EXPECT_FALSE(c->microphoneCheckActive());
    EXPECT_EQ(c->microphoneMessage(), "確認中だけマイクを使います。音声は保存しません。");

    // Arrives during one check, handled after a newer one started on the new device.
    beginCheck(*c);
    c->microphoneCheckConfigurationChanged();
    c->endMicrophoneCheck("x");
    beginCheck(*c);
    queue.runReady();
    EXPECT_TRUE(c->microphoneCheckActive());

    // Two absent device identifiers count as the same device.
    c->endMicrophoneCheck("x");
    checkMicrophone->deviceID = std::nullopt;
    beginCheck(*c);
    c->microphoneCheckConfigurationChanged();
    queue.runReady();
    EXPECT_TRUE(c->microphoneCheckActive());
}

TEST_F(ObserversTest, RecordingIsCancelledWhenItsDeviceChanges) {
    auto c = make();
    // Idle: nothing.
    microphone->deviceID = 9;
    microphone->fireConfigurationChange();
    queue.runReady();
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_NE(c->statusMessage(), recordingDeviceChanged);
    microphone->deviceID = 7;

    // Same device still running: the recording goes on.
    record(*c);
    microphone->fireConfigurationChange();
    queue.runReady();
    EXPECT_EQ(c->state(), State::recording);

    // Unplugged: cancelled, and the message replaces the cancel's own, shown as a failed
    // dictation's: the indicator comes back with it, and the window's bar opens.
    microphone->deviceID = 3;
    const int shown = recorder.shows, hidden = recorder.hides;
    microphone->fireConfigurationChange();
    queue.runReady();
    EXPECT_EQ(c->state(), State::failed);
    EXPECT_EQ(c->statusMessage(), recordingDeviceChanged);
    EXPECT_EQ(c->hudText(), recordingDeviceChanged);
    EXPECT_EQ(recorder.hides, hidden + 1);
    EXPECT_EQ(recorder.shows, shown + 1);
    EXPECT_EQ(c->failureSettingsTab(), std::nullopt);

    // The key let go afterwards changes nothing; a new press, once the cancel's unload is
    // done, records.
    c->shortcut().onUp();
    queue.runReady();
    EXPECT_EQ(c->state(), State::failed);
    ASSERT_TRUE(queue.runUntil([&] { return !c->isBusy(); }, 10s));
    record(*c);
}

TEST_F(ObserversTest, RecordingChangeHandledAfterANewCaptureStartedIsIgnored) {
    auto c = make();
    record(*c);
    c->recordingConfigurationChanged();  // the notification block reads this capture's identifier
    c->cancel();
    microphone->deviceID = 9;
    record(*c);  // a new capture on the new device
    microphone->deviceID = 3;
    queue.runReady();
    EXPECT_EQ(c->state(), State::recording);
}

TEST_F(ObserversTest, ClosingAWindowOrLeavingTheFrontEndsTheMicrophoneCheck) {
    for (auto notify : {&AppController::windowWillClose, &AppController::applicationDidResignActive}) {
        auto c = make();
        ((*c).*notify)();  // no check: nothing changes
        queue.runReady();
        EXPECT_EQ(c->microphoneMessage(), "確認中だけマイクを使います。音声は保存しません。");
        beginCheck(*c);
        ((*c).*notify)();
        queue.runReady();
        EXPECT_FALSE(c->microphoneCheckActive());
        EXPECT_EQ(c->microphoneMessage(), checkClosed);
        EXPECT_EQ(c->state(), State::idle);
    }
}

TEST_F(ObserversTest, DiagnosticControllerObservesNoEngine) {
    Hushwright::ServiceFactory factory;
    factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
    factory.makeMicrophoneCheckAudio = [this] {
        auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
        checkMicrophone = owned.get();
        return std::make_unique<Hushwright::AudioCapture>(std::move(owned), authorization);
    };
    AppController c(Hushwright::ControllerServices{.mainQueue = queue, .factory = std::move(factory)}, true);
    checkMicrophone->fireConfigurationChange();
    EXPECT_EQ(queue.runReady(), 0u);
}

// The check on a real PulseAudio server: a volume change of its source is no
// device change; unplugging the source stops the check, whether nothing is left
// to record or only a sink's monitor, which the server would move the check onto.
TEST_F(ObserversTest, MicrophoneCheckOnARealServerStopsWhenTheSourceIsUnplugged) {
    for (const bool monitorLeft : {false, true}) {
        SCOPED_TRACE(monitorLeft ? "a monitor left" : "nothing left");
        TestSupport::PulseServer pulse({.rate = 16'000, .channels = 1, .nullSink = monitorLeft});
        ASSERT_TRUE(pulse.running()) << pulse.error();
        pulse.feed(std::vector<std::int16_t>(16'000 * 20, 1000));
        auto c = make(std::make_unique<Platform::Linux::PulseAudioEngine>(pulse.address()));
        beginCheck(*c);

        ASSERT_TRUE(pulse.control({"set-source-volume", "testmic", "50%"}));
        queue.runUntil([] { return false; }, 500ms);  // the events of the change arrive and are judged
        EXPECT_TRUE(c->microphoneCheckActive()) << c->microphoneMessage();

        ASSERT_TRUE(pulse.control({"unload-module", "module-pipe-source"}));
        EXPECT_TRUE(queue.runUntil([&] { return !c->microphoneCheckActive(); }, 10s));
        EXPECT_EQ(c->microphoneMessage(), checkDeviceChanged);

        // With only a monitor left there is no microphone to check.
        c->beginMicrophoneCheck();
        queue.runUntil([] { return false; }, 200ms);
        EXPECT_FALSE(c->microphoneCheckActive()) << c->microphoneMessage();
    }
}

// A recording on a real PulseAudio server whose source is unplugged while the key is
// held: the indicator and the window's bar say why the recording stopped.
TEST_F(ObserversTest, RecordingOnARealServerSaysWhyItStoppedWhenTheSourceIsUnplugged) {
    TestSupport::PulseServer pulse({.rate = 16'000, .channels = 1});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    auto c = make(nullptr, std::make_unique<Platform::Linux::PulseAudioEngine>(pulse.address()));
    record(*c);
    const int shown = recorder.shows;
    ASSERT_TRUE(pulse.unplugMicrophone());
    EXPECT_TRUE(queue.runUntil([&] { return c->state() != State::recording; }, 10s));
    EXPECT_EQ(c->state(), State::failed);
    EXPECT_EQ(c->statusMessage(), recordingDeviceChanged);
    EXPECT_EQ(c->hudText(), recordingDeviceChanged);
    EXPECT_GT(recorder.shows, shown);
    queue.runUntil([] { return false; }, 500ms);  // what else the unplug sends changes nothing
    EXPECT_EQ(c->statusMessage(), recordingDeviceChanged);
}

// The microphone is judged anew when a source comes or goes, not only at a press: a
// press refused while it was unplugged is followed, once it is back, by one that records.
TEST_F(ObserversTest, AMicrophonePluggedInAgainIsTakenAtTheNextPress) {
    TestSupport::PulseServer pulse({.rate = 16'000, .channels = 1});
    ASSERT_TRUE(pulse.running()) << pulse.error();
    Platform::Linux::PulseMicrophoneAuthorization server(pulse.address());
    probes.microphoneFrom = [&] { return server.isAuthorized(); };
    auto c = make(nullptr, std::make_unique<Platform::Linux::PulseAudioEngine>(pulse.address()));
    ASSERT_TRUE(c->microphoneAllowed());

    ASSERT_TRUE(pulse.unplugMicrophone());
    EXPECT_TRUE(queue.runUntil([&] { return !c->microphoneAllowed(); }, 10s)) << "the unplug was not seen";
    c->shortcut().onDown();
    EXPECT_EQ(c->state(), State::failed);
    EXPECT_EQ(c->statusMessage(), "録音に使えるマイクが見つかりません。入力デバイスを確認してください。");
    c->shortcut().onUp();
    ASSERT_TRUE(queue.runUntil([&] { return !c->permissionChecks().working(); }, 10s));

    ASSERT_TRUE(pulse.plugMicrophone());
    EXPECT_TRUE(queue.runUntil(
        [&] { return c->microphoneAllowed() && !c->permissionChecks().working() && !c->isBusy(); }, 10s))
        << "the microphone plugged in again was not seen";
    record(*c);
}

} // namespace
