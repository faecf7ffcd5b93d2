// Verification of a model file the size of the published Whisper file (a sparse
// file in a temporary folder, so the page cache serves it) against `sha256sum` on
// the same file in the same run.

#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "support/ModelFixtures.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// One shared fixture writes the model file and takes its digest from the command, so the settings
// given to the verifier describe this very file. Both benchmarks then hash that file and report
// throughput from the same expected size.
struct Fixture {
    ModelFixtures::TemporaryFolder folder;
    std::filesystem::path file;
    Hushwright::ModelDownloadSettings settings;

    Fixture() {
        settings = Hushwright::ModelDownloadSettings::published();
        file = folder.path() / Hushwright::ModelDownloadManager::modelFileName;
        ModelFixtures::writeGGMLFile(file, {}, static_cast<std::uint64_t>(settings.expectedSize));
        // The published digest cannot match generated content, so it is replaced once the file is
        // written.
        settings.expectedDigest = sha256sum();
    }

    std::string sha256sum() const {
        const std::string command = "sha256sum '" + file.string() + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
        if (!pipe) throw std::runtime_error("sha256sum cannot be started");
        char digest[65] = {};
        // SHA-256 gives 256 bits, 64 hex digits; the file name after them stays unread. A missing
        // command shows up here, since popen only starts the shell.
        if (std::fread(digest, 1, 64, pipe.get()) != 64) throw std::runtime_error("sha256sum failed");
        return std::string(digest, 64);
    }
};

Fixture& fixture() {
    // Built on first use, ahead of the timed loop.
    static Fixture shared;
    return shared;
}

void BM_ModelVerify(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) Hushwright::ModelDownloadManager::verify(f.file, f.settings);
    state.SetBytesProcessed(state.iterations() * f.settings.expectedSize);
}

void BM_Sha256sumCommand(benchmark::State& state) {
    auto& f = fixture();
    // Each round also pays for starting a shell and the command.
    for (auto _ : state) benchmark::DoNotOptimize(f.sha256sum());
    state.SetBytesProcessed(state.iterations() * f.settings.expectedSize);
}

BENCHMARK(BM_ModelVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
// Wall time, because the hashing runs in a child process.
BENCHMARK(BM_Sha256sumCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
