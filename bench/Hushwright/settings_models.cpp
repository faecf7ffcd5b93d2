// The models tab on the main thread. A re-check while the catalog needs 2 s
// for its inspections costs the main thread only the start of the check and
// the delivery of its answer: target under 1 ms together. A redraw of the
// cloud block after a settings change reads no key: the keyring is a D-Bus
// round trip (reads_per_redraw must stay 0).

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Hushwright/Recognition/CloudKeychain.h"
#include "Hushwright/UI/CloudSettings.h"
#include "Hushwright/UI/ModelSettings.h"
#include "Hushwright/UI/SettingsFixture.h"
#include "support/FakeSecretStore.h"
#include "support/OffscreenApplication.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using Clock = std::chrono::steady_clock;

void BM_ModelRecheckMainThread(benchmark::State& state) {
    offscreenApplication();
    SettingsTesting::ControllerFixture fixture;
    // Three inspections of about 667 ms: 2 s for a snapshot.
    ModelCatalog catalog(fixture.queue, [](VoiceCore::EngineID engine, const std::string& path) {
        std::this_thread::sleep_for(std::chrono::milliseconds(667));
        return ModelCatalog::Item{engine, path, false, "未取得", std::nullopt};
    });
    ModelSettingsModel model(*fixture.controller, catalog, nullptr, fixture.queue);
    model.appear();
    (void)fixture.queue.runUntil([&] { return !model.checking(); }, std::chrono::seconds(10));
    double mainSeconds = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        model.recheck();
        double spent = std::chrono::duration<double>(Clock::now() - start).count();
        // The wait for the catalog is not the main thread's: only the jobs it runs count.
        while (model.checking()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            start = Clock::now();
            fixture.queue.runReady();
            spent += std::chrono::duration<double>(Clock::now() - start).count();
        }
        mainSeconds += spent;
        state.SetIterationTime(spent);
    }
    state.counters["main_thread_ms"] = benchmark::Counter(mainSeconds * 1e3 / double(state.iterations()));
}
BENCHMARK(BM_ModelRecheckMainThread)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3);

void BM_CloudRedrawAfterSettingsChange(benchmark::State& state) {
    offscreenApplication();
    SettingsTesting::ControllerFixture fixture;
    TestSupport::FakeSecretStore store;
    CloudKeychain keys(store);
    (void)keys.setKey("sk-bench", VoiceCore::CloudProvider::soniox);
    CloudModelsModel cloud(*fixture.controller, &keys, nullptr);
    cloud.appear();
    const int readsBefore = store.calls();
    bool paste = true;
    for (auto _ : state) {
        paste = !paste;
        editSettings(*fixture.controller, [&](AppSettings& s) { s.automaticPaste = paste; });
        benchmark::DoNotOptimize(cloud.rows());
    }
    state.counters["reads_per_redraw"] =
        benchmark::Counter(double(store.calls() - readsBefore) / double(state.iterations()));
}
BENCHMARK(BM_CloudRedrawAfterSettingsChange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
