// The aligner's audio encoder alone (0.6B geometry, random bfloat16 weights) on the log-mel
// features of 20 s of audio: the encoder's share of an alignment pass, for tuning it.
// Then the recogniser's library entry without a text decoder (features and the 0.6B
// encoder) on 30 s, 120 s and 20 minutes, with the peak resident memory it adds
// ("peak_MiB"); goal: linear in the length (the 20-minute peak about 40 times the 30 s one,
// not 1,600 times).
//   build/bench_audio_encoder
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "MLXCommon/Graph.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/Recogniser.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"
#include "support/PeakMemory.h"

using namespace Qwen3ASR;
using MLXCommon::Array;
using MLXCommon::DType;

namespace {

// Random weights of the loaded model's types: bfloat16 matrices, float32 vectors.
void randomise(Qwen3AudioEncoder& encoder, std::mt19937& rng) {
    std::uniform_real_distribution<float> small(-0.035f, 0.035f);
    encoder.mapParameters([&](const std::string& path, const Array& p) {
        const bool isNorm = path.find("orm") != std::string::npos || path.find("ln_") != std::string::npos;
        std::vector<float> values(static_cast<std::size_t>(p.size()));
        for (auto& v : values) v = isNorm && path.ends_with("weight") ? 1.0f + small(rng) : small(rng);
        return Array::fromFloatsAs(p.shape(), values, p.ndim() >= 2 ? DType::bfloat16 : DType::float32);
    });
}

void useThreads(benchmark::State& state) {
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) MLXCommon::Graph::setThreads(std::atoi(threads));
    state.counters["threads"] = MLXCommon::Graph::threads();
}

void BM_AudioEncoder(benchmark::State& state) {
    useThreads(state);
    Qwen3AudioEncoder encoder(Qwen3AudioEncoderConfig::forcedAligner());
    std::mt19937 rng(1);
    randomise(encoder, rng);
    std::vector<float> audio(20 * 16000);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (auto& s : audio) s = normal(rng);
    const Array features = WhisperFeatureExtractor().extractFeatures(audio);
    const Array input = features.reshaped({1, features.dim(0), features.dim(1)});
    for (auto _ : state) benchmark::DoNotOptimize(encoder(input));
    state.counters["tokens"] = static_cast<double>(encoder.outputLength(features.dim(1)));
}

// Features and encoder through the recogniser's entry: without a text decoder it
// returns the encoded shape.
void BM_RecogniserEncoderEntry(benchmark::State& state) {
    useThreads(state);
    const std::int64_t seconds = state.range(0);
    MLX::Qwen3ASRModel model(Qwen3AudioEncoderConfig::small(), TextDecoderConfig::small8bit());
    std::mt19937 rng(2);
    randomise(model.audioEncoder(), rng);
    std::vector<float> audio(static_cast<std::size_t>(seconds * 16000));
    std::normal_distribution<float> normal(0.0f, 0.1f);
    for (auto& s : audio) s = normal(rng);
    double peak = 0;
    std::string text;
    for (auto _ : state) {
        const BenchSupport::PeakMemory memory;
        text = model.transcribe(audio, 16000, Qwen3DecodingOptions{});
        peak = memory.aboveStartMiB();
    }
    if (text.find("[Audio encoded: [1, ") != 0) state.SkipWithError(("unexpected output: " + text).c_str());
    state.counters["peak_MiB"] = peak;
    state.counters["tokens"] = static_cast<double>(model.audioEncoder().outputLength(seconds * 100));
}

} // namespace

BENCHMARK(BM_AudioEncoder)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_RecogniserEncoderEntry)->Arg(30)->Arg(120)->Arg(1200)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
