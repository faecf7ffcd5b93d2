// One level-meter update of the controller's published state (20 per second
// while recording): the level and the seven-value history, with a view-like
// observer connected to each change. Target: under 50 µs per update.
#include <benchmark/benchmark.h>

#include "Hushwright/App/AppController.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"

namespace {

void BM_LevelUpdate(benchmark::State& state) {
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    Hushwright::ControllerServices services{.mainQueue = queue};
    services.factory.makeShortcutMonitor = [&] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
    Hushwright::AppController controller(std::move(services), true);
    controller.setState(Hushwright::AppController::State::recording);
    double seen = 0;
    QObject::connect(&controller, &Hushwright::AppController::levelChanged, [&] { seen += controller.qLevel(); });
    QObject::connect(&controller, &Hushwright::AppController::levelHistoryChanged,
                     [&] { seen += controller.levelHistory().back(); });
    float level = 0;
    for (auto _ : state) {
        level = level > 0.9f ? 0.05f : level + 0.01f;
        controller.setLevel(level);
        auto history = controller.levelHistory();
        history.erase(history.begin());
        history.push_back(level);
        controller.setLevelHistory(std::move(history));
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_LevelUpdate)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
