// The whole default off-screen rendering run as a user starts it: the
// diagnostic copy with "--render-ui" into a fresh folder, no filter. Each
// image settles 500 ms by design; reported beside the wall time are the
// images written, the time per image beyond that settle (layout, grab, PNG
// encode, rename, and the process start shared out) as overhead_ms, target
// under 150, and the run's peak resident size as peak_rss_MB, target under 500.
//
//   bench_render_ui   (finds hushwright-diagnostic next to itself)

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/ModelFixtures.h"

namespace {

namespace fs = std::filesystem;

void BM_RenderUIDefaultRun(benchmark::State& state) {
    const std::string app = (fs::read_symlink("/proc/self/exe").parent_path() / "hushwright-diagnostic").string();
    double images = 0, overhead = 0, peak = 0;
    for (auto _ : state) {
        ModelFixtures::TemporaryFolder folder;
        const fs::path out = folder.path() / "out";
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("GSETTINGS_BACKEND", "memory", 1);
            ::unsetenv("PAMULI_RENDER_FILTER");
            ::execl(app.c_str(), app.c_str(), "--render-ui", out.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the rendering run failed");
            return;
        }
        int count = 0;
        for (const auto& e : fs::directory_iterator(out)) count += e.path().extension() == ".png";
        images = count;
        overhead = count ? (seconds - 0.5 * count) / count * 1000 : 0;
        peak = double(usage.ru_maxrss) / 1024.0;  // kB
    }
    state.counters["images"] = images;
    state.counters["overhead_ms"] = overhead;
    state.counters["peak_rss_MB"] = peak;
}

BENCHMARK(BM_RenderUIDefaultRun)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
