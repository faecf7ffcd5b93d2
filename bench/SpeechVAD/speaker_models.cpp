// Speaker embedding and feature front ends:
//  - the WeSpeaker ResNet34 on 1 s and 10 s of audio with 8 threads: latency, MAC/s against
//    the float32 ggml mul_mat peak measured in the same run (goal >= 0.5 of it), and the
//    graph's peak memory;
//  - the speaker log-mel, Kaldi fbank and Slaney front ends over 60 s on one thread
//    (goal <= 50 ms each, RTF <= 0.001).
//   build/bench_speaker_models --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <ggml.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <cmath>
#include <vector>

#include "MLXCommon/Graph.h"
#include "MLXCommon/Memory.h"
#include "MLXCommon/SlaneyMel.h"
#include "SpeechVAD/KaldiFbank.h"
#include "SpeechVAD/MelFeatureExtractor.h"
#include "SpeechVAD/WeSpeakerModel.h"
#include "support/NetworkCost.h"

using namespace SpeechVAD;
using MLXCommon::Array;
using MLXCommon::Graph;

namespace {

std::vector<float> audio(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i)) +
               0.01f * std::sin(1.7f * static_cast<float>(i));
    }
    return v;
}

using NetworkCost::mulMatPeak;
using NetworkCost::weSpeakerMacs;

std::shared_ptr<WeSpeakerNetwork> network() {
    // Weights of a plausible scale: what they are does not change the cost.
    auto net = std::make_shared<WeSpeakerNetwork>();
    net->mapParameters([](const std::string&, const Array& p) {
        std::vector<float> v(static_cast<std::size_t>(p.size()));
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = 0.02f * std::sin(0.37f * static_cast<float>(i));
        return Array::fromFloats(p.shape(), v);
    });
    return net;
}

void BM_WeSpeaker(benchmark::State& state) {
    const int seconds = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    const double peak = mulMatPeak(threads);
    Graph::setThreads(threads);
    WeSpeakerModel model(network());
    const auto samples = audio(static_cast<std::size_t>(seconds) * 16000);
    const std::int64_t frames = static_cast<std::int64_t>(samples.size()) / 160 + 1;
    const auto before = MLXCommon::Memory::peakMemory();
    for (auto _ : state) benchmark::DoNotOptimize(model.embed(samples, 16000));
    const double macs = weSpeakerMacs(frames);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["gmacs"] = macs / 1e9;
    state.counters["mac_per_s"] = benchmark::Counter(macs, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_mac_per_s"] = peak;
    state.counters["of_peak"] = benchmark::Counter(macs / peak, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["arena_peak_MB"] = static_cast<double>(std::max(before, MLXCommon::Memory::peakMemory())) / 1048576.0;
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
// Eight threads as the goal asks; one thread beside it shows the cost per core.
BENCHMARK(BM_WeSpeaker)->Args({1, 8})->Args({10, 8})->Args({1, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

template <class Extract>
void frontEnd(benchmark::State& state, Extract extract) {
    Graph::setThreads(1);
    const auto samples = audio(60 * 16000);
    for (auto _ : state) benchmark::DoNotOptimize(extract(samples));
    state.counters["rtf"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_SpeakerLogMel60s(benchmark::State& state) {
    const MelFeatureExtractor mel;
    frontEnd(state, [&](const std::vector<float>& x) { return mel.extractRaw(x); });
}
BENCHMARK(BM_SpeakerLogMel60s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KaldiFbank60s(benchmark::State& state) {
    const KaldiFbankExtractor fbank;
    frontEnd(state, [&](const std::vector<float>& x) { return fbank.extract(x); });
}
BENCHMARK(BM_KaldiFbank60s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SlaneyMel60s(benchmark::State& state) {
    const MLXCommon::SlaneyMelConfig config{16000, 400, 160, 400, 80, 0.0f, 8000.0f, 2.0f, true, 1e-10f, true, true};
    frontEnd(state, [&](const std::vector<float>& x) { return MLXCommon::SlaneyMel::melSpec(x, config); });
}
BENCHMARK(BM_SlaneyMel60s)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
