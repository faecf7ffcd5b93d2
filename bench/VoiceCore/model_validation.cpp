// Validation of a realistic Qwen3-ASR folder: two safetensors shards with
// about 1,000 tensors in their headers and 380 MB of (sparse) weights.
// Reports time per check and the bytes read per check (rchar of /proc/self/io),
// which must stay near the size of the headers and JSON files. A folder whose
// vocab.json is just under its 128 MiB cap shows that the check streams it:
// peak memory grows by far less than the file.

#include <benchmark/benchmark.h>

#include <fstream>
#include <string>
#include <sys/resource.h>

#include "VoiceCore/ModelValidator.h"
#include "support/ModelFixtures.h"

namespace {

// A running total for the whole process, so callers subtract two readings. The kernel counts bytes
// passed through read calls, even those served from the page cache, but not pages touched through
// a memory mapping.
std::uint64_t bytesReadSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    // If the file cannot be opened, every reading is 0 and the byte counters show 0 rather than an
    // error.
    return 0;
}

// Each layer has 7 projections of 3 tensors plus one norm, 22 in all, so 46 layers give 1,012
// tensors. A projection takes 1 MiB of U32 weights and two 64 KiB BF16 tensors, which makes about
// 7.9 MiB per layer.
std::vector<ModelFixtures::TensorSpec> layerTensors(int firstLayer, int layers) {
    std::vector<ModelFixtures::TensorSpec> tensors;
    for (int layer = firstLayer; layer < firstLayer + layers; ++layer) {
        const std::string p = "model.layers." + std::to_string(layer) + ".";
        for (const char* name : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                 "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}) {
            tensors.push_back({p + name + ".weight", "U32", {1024, 256}});
            tensors.push_back({p + name + ".scales", "BF16", {1024, 32}});
            tensors.push_back({p + name + ".biases", "BF16", {1024, 32}});
        }
        tensors.push_back({p + "input_layernorm.weight", "BF16", {1024}});
    }
    return tensors;
}

void BM_ValidateQwenFolder(benchmark::State& state) {
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeQwenTokenizerFiles(dir.path());
    // Layers 0 to 22 and 23 to 45: the ranges must not overlap, or a tensor name would appear in
    // both shards.
    const auto first = layerTensors(0, 23), second = layerTensors(23, 23);
    ModelFixtures::writeSafetensors(dir.path() / "model-00001-of-00002.safetensors", first);
    ModelFixtures::writeSafetensors(dir.path() / "model-00002-of-00002.safetensors", second);
    const VoiceCore::ModelValidationLimits limits{64ull << 20, 64ull << 20, 16ull << 30};

    std::uint64_t readBytes = 0, weightBytes = 0;
    for (auto _ : state) {
        const std::uint64_t before = bytesReadSoFar();
        auto result = VoiceCore::ModelValidator::validateQwen(dir.path(), limits);
        readBytes += bytesReadSoFar() - before;
        // Overwritten, not summed: the folder does not change between iterations, so the last
        // total is the one to report.
        weightBytes = result.totalWeightBytes;
        benchmark::DoNotOptimize(result);
    }
    // The /proc read itself adds a few hundred bytes per iteration.
    state.counters["tensors"] = static_cast<double>(first.size() + second.size());
    state.counters["weight_bytes"] = static_cast<double>(weightBytes);
    // kAvgIterations divides the sum by the iteration count, which turns it into bytes per check.
    state.counters["bytes_read_per_check"] =
        benchmark::Counter(static_cast<double>(readBytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ValidateQwenFolder)->Unit(benchmark::kMillisecond);

// In KiB on Linux. This is the process's high-water mark and never falls, so a difference shows
// only growth beyond the highest use so far, including that of benchmarks run earlier.
long peakRSSKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ValidateQwenFolderHugeVocab(benchmark::State& state) {
    ModelFixtures::TemporaryFolder dir;
    ModelFixtures::writeQwenTokenizerFiles(dir.path());
    ModelFixtures::writeSafetensors(dir.path() / "model.safetensors", layerTensors(0, 1));
    // 134,217,664 bytes, 64 below 128 MiB; the written file must stay under this.
    const std::uint64_t target = (128ull << 20) - 64;
    {
        // Replaces any vocab.json already in the folder. The enclosing block closes the stream, so
        // the file is flushed before it is validated and measured.
        std::ofstream out(dir.path() / "vocab.json", std::ios::binary | std::ios::trunc);
        // Starts at 1 to count the opening brace.
        std::uint64_t written = 1, id = 0;
        out << '{';
        // The margin of 40 leaves room for one more entry and the closing brace: with a 7-digit id
        // an entry takes 10 + 2 * 7 = 24 bytes.
        for (; written + 40 < target; ++id) {
            // The comma leads every entry but the first, so the object ends without a trailing
            // comma and stays valid JSON.
            const std::string entry = (id ? ",\"token-" : "\"token-") + std::to_string(id) + "\":" + std::to_string(id);
            out << entry;
            written += entry.size();
        }
        out << '}';
    }
    const VoiceCore::ModelValidationLimits limits{1, 64ull << 20, 16ull << 30};
    // Read after the fixture is written, so the memory used to build it is not counted as growth.
    const long before = peakRSSKiB();
    for (auto _ : state) benchmark::DoNotOptimize(VoiceCore::ModelValidator::validateQwen(dir.path(), limits));
    state.counters["vocab_MiB"] = static_cast<double>(std::filesystem::file_size(dir.path() / "vocab.json")) / (1 << 20);
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
}
BENCHMARK(BM_ValidateQwenFolderHugeVocab)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ValidateWhisperFile(benchmark::State& state) {
    ModelFixtures::TemporaryFolder dir;
    const auto file = dir.path() / "ggml-large-v3-turbo-q5_0.bin";
    ModelFixtures::writeGGMLFile(file, {}, 574ull << 20);
    const VoiceCore::ModelValidationLimits limits{64ull << 20, 64ull << 20, 16ull << 30};
    std::uint64_t readBytes = 0;
    for (auto _ : state) {
        const std::uint64_t before = bytesReadSoFar();
        benchmark::DoNotOptimize(VoiceCore::ModelValidator::validateWhisper(file, limits));
        // As in the Qwen benchmark, the difference includes the small cost of reading /proc
        // itself.
        readBytes += bytesReadSoFar() - before;
    }
    state.counters["bytes_read_per_check"] =
        benchmark::Counter(static_cast<double>(readBytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ValidateWhisperFile)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
