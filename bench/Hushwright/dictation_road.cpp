// The dictation road's own cost: from the recording key's release to the text
// pasted into the focused field, with a recogniser that answers at once, an
// in-memory desktop and microphone, and the real store, controller, pipeline
// and clipboard transaction on the real clock. One dictation per repetition,
// 20 repetitions; the median is the figure. Target: under 150 ms.
//
//   bench_dictation_road

#include <benchmark/benchmark.h>

#include <chrono>

#include "Hushwright/App/AppController.h"
#include "Hushwright/App/DictationRoadFakes.h"
#include "Platform/MainQueue.h"
#include "support/ModelFixtures.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using State = Hushwright::AppController::State;

void BM_ReleaseToDelivered(benchmark::State& state) {
    ModelFixtures::TemporaryFolder folder;
    Platform::RunLoopMainQueue queue;
    ControllerTesting::RoadFakes road;
    road.engines.setDefault({.text = "今日はいい天気です"});
    Clock::time_point delivered{};
    road.input.onPaste = [&](std::int32_t to) {
        delivered = Clock::now();
        road.desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange, {5, 0});
    };
    const auto model = folder.path() / "ggml.bin";
    ModelFixtures::writeFile(model, "model");
    Hushwright::AppSettings settings;
    settings.modelPaths = {{"whisperTurbo", model.string()}};
    settings.memoryPolicy = VoiceCore::MemoryPolicy::keepLoaded;
    settings.recordingPreviewEnabled = false;

    auto services = road.services(queue);
    services.loadSettings = [&] { return settings; };
    services.openStore = [&] { return std::make_unique<Hushwright::LocalStore>(folder.path() / "store"); };
    Hushwright::AppController controller(std::move(services), false);
    if (!queue.runUntil([&] { return controller.shortcutAvailable() && !controller.isBusy(); }, 10s)) {
        state.SkipWithError("the controller did not become ready");
        return;
    }
    const auto speech = ControllerTesting::speech(1.0);

    for (auto _ : state) {
        if (!queue.runUntil([&] { return !controller.isBusy(); }, 10s)) {
            state.SkipWithError("still busy");
            return;
        }
        controller.shortcut().onDown();
        if (controller.state() != State::recording || !road.microphone) {
            state.SkipWithError(controller.statusMessage().c_str());
            return;
        }
        road.microphone->deliverMono(speech);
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
