// Reading a 30 MB SentencePiece model file: one pass over the bytes (goal >= 200 MB/s),
// the file read and the decoding together, and the decoding of bytes in memory alone.
// `first_read_MB_per_s` is the process's first read, whose memory is all fresh: on a
// virtual machine that pays dearly for every first touch of a page it is the slower one.
//   build/bench_sentencepiece_model --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "AudioCommon/SentencePieceModel.h"

namespace {

void varint(std::string& out, std::uint64_t v) {
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (v);
}

// Pieces of 8 to 40 bytes of text with scores and types, and a trainer-spec field, up to 30 MB.
const std::string& modelBytes() {
    static const std::string bytes = [] {
        std::string out;
        out += "\x12\x20";
        out += std::string(32, 's');
        std::uint32_t seed = 1;
        while (out.size() < 30u << 20) {
            seed = seed * 1664525u + 1013904223u;
            std::string text = "\xE2\x96\x81";
            for (std::size_t i = 0; i < 5 + seed % 33; ++i) text.push_back(static_cast<char>('a' + (seed >> (i % 24)) % 26));
            std::string body;
            body.push_back('\x0A');
            varint(body, text.size());
            body += text;
            body.push_back('\x15');
            const float score = -static_cast<float>(seed % 100000) / 1000.0f;
            char b[4];
            std::memcpy(b, &score, 4);
            body.append(b, 4);
            body.push_back('\x18');
            varint(body, 1 + seed % 6);
            out.push_back('\x0A');
            varint(out, body.size());
            out += body;
        }
        return out;
    }();
    return bytes;
}

void BM_SentencePieceFile(benchmark::State& state) {
    const auto path = std::filesystem::temp_directory_path() / "hushwright-bench-spm.model";
    std::ofstream(path, std::ios::binary) << modelBytes();
    std::size_t pieces = 0;
    static const double firstRate = [&path] {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(AudioCommon::SentencePieceModel(path).count());
        return static_cast<double>(modelBytes().size()) /
               std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / 1e6;
    }();
    for (auto _ : state) pieces = AudioCommon::SentencePieceModel(path).count();
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * modelBytes().size()));
    state.counters["pieces"] = static_cast<double>(pieces);
    state.counters["first_read_MB_per_s"] = firstRate;
    state.counters["file_MB"] = static_cast<double>(modelBytes().size()) / 1048576.0;
}
BENCHMARK(BM_SentencePieceFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SentencePieceDecode(benchmark::State& state) {
    const std::string& bytes = modelBytes();
    for (auto _ : state) benchmark::DoNotOptimize(AudioCommon::SentencePieceModel::fromData(bytes).count());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SentencePieceDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
