// The recording indicator's two hot paths.
// - A new level history (20 to 60 per second while recording) to the nine bar
//   heights: target under 20 µs and no allocation (the counting allocator
//   counts allocations inside the timed loop; expected allocs/iter: 0).
// - Show to the first frame on screen (frameSwapped), offscreen: the first
//   show (window, engine and view made) under 150 ms, a later show after a
//   hide (a new view in the same window) under 33 ms.

#include <benchmark/benchmark.h>

#include <array>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQuickView>
#include <QTimer>

#include "Hushwright/UI/FakeIndicatorSource.h"
#include "Hushwright/UI/IndicatorRules.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Hushwright/UI/RecordingHUD.h"
#include "Platform/ManualMainQueue.h"
#include "support/CountingAllocator.h"
#include "support/OffscreenApplication.h"

namespace {

using namespace Hushwright::UI;

void BM_LevelHistoryToBars(benchmark::State& state) {
    std::array<float, 7> history{};
    std::array<double, 9> bars{};
    float level = 0.05f;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        level = level > 0.9f ? 0.05f : level + 0.013f;
        for (std::size_t i = 0; i + 1 < history.size(); ++i) history[i] = history[i + 1];
        history.back() = level;
        waveformBars(history, bars);
        benchmark::DoNotOptimize(bars);
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_LevelHistoryToBars);

// Shows the panel and runs the event loop until its next frame is swapped.
double showToFrameMs(RecordingHUD& hud, IndicatorSource& source) {
    QElapsedTimer timer;
    timer.start();
    hud.show(source);
    QEventLoop loop;
    QObject::connect(hud.window(), &QQuickWindow::frameSwapped, &loop, &QEventLoop::quit);
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    hud.window()->update();
    loop.exec();
    return double(timer.nsecsElapsed()) / 1e6;
}

void BM_FirstShowToFrame(benchmark::State& state) {
    offscreenApplication();
    for (auto _ : state) {
        Platform::ManualMainQueue queue;
        qmltest::FakeIndicatorSource source;
        source.state_ = DictationState::recording;
        RecordingHUD hud(queue);
        state.SetIterationTime(showToFrameMs(hud, source) / 1000);
    }
}
// One iteration: only the process's first show pays for the engine's set-up.
BENCHMARK(BM_FirstShowToFrame)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LaterShowToFrame(benchmark::State& state) {
    offscreenApplication();
    Platform::ManualMainQueue queue;
    qmltest::FakeIndicatorSource source;
    source.state_ = DictationState::recording;
    RecordingHUD hud(queue);
    showToFrameMs(hud, source);
    for (auto _ : state) {
        hud.hide();
        state.SetIterationTime(showToFrameMs(hud, source) / 1000);
    }
}
BENCHMARK(BM_LaterShowToFrame)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
