// Fetching a 256 MiB file from the loopback model hub with 16 byte ranges in
// flight (target: throughput at least 80% of `curl` fetching the same file
// from the same server in the same run; peak memory growth under 64 MiB, as
// the file is never held whole). Each range's body is held whole before its
// write, so bodies take up to 16 x the chunk size: the run is made with the
// default 8 MiB chunks and with 2 MiB chunks. The hub serves from this
// process, so both runs pay for its side alike.

#include "AudioCommon/Download/HubHttp.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"
#include "Platform/HttpClient.h"
#include "support/LoopbackModelHub.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace fs = std::filesystem;
namespace HF = AudioCommon::HuggingFaceDownloader;

namespace {

constexpr std::int64_t kFileBytes = std::int64_t(256) << 20;
const std::string kModel = "quarnel/bench-model";
const std::string kFile = "model.safetensors";

struct Hub {
    TestSupport::LoopbackModelHub hub;
    fs::path scratch;
    Hub() {
        char name[] = "/tmp/hushwright-bench-download-XXXXXX";
        scratch = ::mkdtemp(name);
        // Without a listed digest the figure is the transfer alone, as for curl.
        hub.addGeneratedFile(kModel, kFile, kFileBytes, /*listDigest=*/false);
        hub.start();
        ::setenv("HF_DOWNLOAD_RANGE_CONCURRENCY", "16", 1);
        ::unsetenv("HF_TOKEN");
        ::unsetenv("HUGGING_FACE_HUB_TOKEN");
        AudioCommon::setSharedHubClient(Platform::makeHttpClient({.caBundle = hub.server().caBundle()}));
    }
    ~Hub() {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
};

Hub& hub() {
    static Hub instance;
    return instance;
}

long peakRSSKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_Download256MiB16Ranges(benchmark::State& state) {
    Hub& h = hub();
    ::setenv("HF_DOWNLOAD_RANGE_CHUNK", std::to_string(state.range(0) << 20).c_str(), 1);
    const long before = peakRSSKiB();
    for (auto _ : state) {
        const fs::path folder = h.scratch / "model";
        HF::downloadFiles(kModel, folder, {kFile}, false, {.retryDelaysSeconds = std::vector<int>{}});
        state.PauseTiming();
        if (fs::file_size(folder / kFile) != static_cast<std::uintmax_t>(kFileBytes))
            state.SkipWithError("incomplete download");
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
    state.SetBytesProcessed(state.iterations() * kFileBytes);
    ::unsetenv("HF_DOWNLOAD_RANGE_CHUNK");
}
// Smaller chunks first: peak memory only grows, so each run's growth is its own.
BENCHMARK(BM_Download256MiB16Ranges)->ArgName("chunk_MiB")->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The peer: the curl tool, one connection, writing the same file to the same disk.
void BM_Curl256MiB(benchmark::State& state) {
    Hub& h = hub();
    const std::string url = h.hub.endpoint() + "/" + kModel + "/resolve/main/" + kFile;
    const std::string ca = h.hub.server().caBundle().string();
    const std::string out = (h.scratch / "curl.bin").string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const char* argv[] = {"curl", "-sS", "--fail", "--cacert", ca.c_str(), "-o", out.c_str(), url.c_str(), nullptr};
        pid_t child = 0;
        if (::posix_spawnp(&child, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            break;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            fs::file_size(out) != static_cast<std::uintmax_t>(kFileBytes))
            state.SkipWithError("curl failed");
        fs::remove(out);
    }
    state.SetBytesProcessed(state.iterations() * kFileBytes);
}
BENCHMARK(BM_Curl256MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
