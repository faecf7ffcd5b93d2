// The aligner's audio encoder alone (0.6B geometry, random bfloat16 weights) on the log-mel
// features of 20 s of audio: the encoder's share of an alignment pass, for tuning it.
//   build/bench_audio_encoder
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "MLXCommon/Graph.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

using namespace Qwen3ASR;
using MLXCommon::Array;
using MLXCommon::DType;

namespace {

void BM_AudioEncoder(benchmark::State& state) {
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    state.counters["threads"] = MLXCommon::Graph::threads();
    Qwen3AudioEncoder encoder(Qwen3AudioEncoderConfig::forcedAligner());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> small(-0.035f, 0.035f);
    encoder.mapParameters([&](const std::string& path, const Array& p) {
        const bool isNorm = path.find("orm") != std::string::npos || path.find("ln_") != std::string::npos;
        std::vector<float> values(static_cast<std::size_t>(p.size()));
        for (auto& v : values) v = isNorm && path.ends_with("weight") ? 1.0f + small(rng) : small(rng);
        return Array::fromFloatsAs(p.shape(), values, p.ndim() >= 2 ? DType::bfloat16 : DType::float32);
    });
    std::vector<float> audio(20 * 16000);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (auto& s : audio) s = normal(rng);
    const Array features = WhisperFeatureExtractor().extractFeatures(audio);
    const Array input = features.reshaped({1, features.dim(0), features.dim(1)});
    for (auto _ : state) benchmark::DoNotOptimize(encoder(input));
    state.counters["tokens"] = static_cast<double>(encoder.outputLength(features.dim(1)));
}

} // namespace

BENCHMARK(BM_AudioEncoder)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK_MAIN();
