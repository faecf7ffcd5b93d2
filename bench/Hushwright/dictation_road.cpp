// The dictation road's own cost: from the recording key's release to the text
// pasted into the focused field, with a recogniser that answers at once, an
// in-memory desktop and microphone, and the real store, controller, pipeline
// and clipboard transaction on the real clock. One dictation per repetition,
// 20 repetitions; the median is the figure. Target: under 150 ms.
//
//   bench_dictation_road

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/ControllerFakes.h"
#include "Platform/MainQueue.h"
#include "support/FakeAudioEngine.h"
#include "support/FakeDesktop.h"
#include "support/FakeKeyEventSource.h"
#include "support/FakeSpeechEngine.h"
#include "support/ModelFixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Hushwright::AppController::State;

constexpr std::int32_t receiverPID = 4242;

std::vector<float> tone(double seconds) {
    std::vector<float> samples(static_cast<std::size_t>(16'000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * double(i) / 16'000));
    return samples;
}

void BM_ReleaseToDelivered(benchmark::State& state) {
    ModelFixtures::TemporaryFolder folder;
    Platform::RunLoopMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeEngineFactory engines;
    engines.setDefault({.text = "今日はいい天気です"});
    TestSupport::FakeMicrophoneAuthorization authorization;
    TestSupport::FakeAudioEngine* microphone = nullptr;
    TestSupport::FakeDesktop desktop;
    TestSupport::FakePasteboard board;
    TestSupport::FakeSyntheticInput input;
    ControllerTesting::FakeProbes probes;
    ControllerTesting::Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    desktop.addApplication(receiverPID, "org.example.Notes");
    board.copyTextByOther("user text");
    Clock::time_point delivered{};
    input.onPaste = [&](std::int32_t to) {
        delivered = Clock::now();
        desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange, {5, 0});
    };
    const auto model = folder.path() / "ggml.bin";
    ModelFixtures::writeFile(model, "model");
    Hushwright::AppSettings settings;
    settings.modelPaths = {{"whisperTurbo", model.string()}};
    settings.memoryPolicy = VoiceCore::MemoryPolicy::keepLoaded;
    settings.recordingPreviewEnabled = false;

    Hushwright::ServiceFactory factory;
    factory.makeShortcutMonitor = [&] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
    factory.makeInsertion = [&] {
        return std::make_unique<Hushwright::SafeInsertion>(
            queue, Hushwright::SelectionInsertionEnvironment::system(desktop.services(), board, input));
    };
    factory.makeAudio = [&] {
        auto owned = std::make_unique<TestSupport::FakeAudioEngine>();
        microphone = owned.get();
        return std::make_unique<Hushwright::AudioCapture>(std::move(owned), authorization);
    };
    factory.makeEngines = [&] { return std::make_unique<Hushwright::EngineRouter>(queue, true, engines.factory()); };
    factory.makeIndicator = [&] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); };
    Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
    services.probes = &probes;
    services.shell = &recorder;
    services.defaults = &defaults;
    services.loadSettings = [&] { return settings; };
    services.openStore = [&] { return std::make_unique<Hushwright::LocalStore>(folder.path() / "store"); };
    services.dictation.input = &desktop.services();
    services.dictation.processID = 100;
    Hushwright::AppController controller(std::move(services), false);
    if (!queue.runUntil([&] { return controller.shortcutAvailable() && !controller.isBusy(); }, 10s)) {
        state.SkipWithError("the controller did not become ready");
        return;
    }
    const auto speech = tone(1.0);

    for (auto _ : state) {
        if (!queue.runUntil([&] { return !controller.isBusy(); }, 10s)) {
            state.SkipWithError("still busy");
            return;
        }
        controller.shortcut().onDown();
        if (controller.state() != State::recording || !microphone) {
            state.SkipWithError(controller.statusMessage().c_str());
            return;
        }
        microphone->deliverMono(speech);
        queue.runUntil([] { return false; }, 5ms);  // the capture hands its chunk over
        delivered = {};
        const auto released = Clock::now();
        controller.shortcut().onUp();
        if (!queue.runUntil([&] { return delivered != Clock::time_point{} && !controller.jobRunning(); }, 10s)) {
            state.SkipWithError("the text was not delivered");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(delivered - released).count());
    }
}
BENCHMARK(BM_ReleaseToDelivered)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
