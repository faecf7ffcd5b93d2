// Encoding a 120-second recording (1,920,000 samples at 16 kHz) as 16-bit PCM
// and as a WAV file: one pass over the samples into one buffer.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "VoiceCore/CloudRecognition.h"

namespace {

std::vector<float> recording() {
    std::vector<float> samples(120 * 16000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.8f * std::sin(static_cast<float>(i) * 0.05f);
    return samples;
}

void BM_WAV120Seconds(benchmark::State& state) {
    const auto samples = recording();
    for (auto _ : state) benchmark::DoNotOptimize(VoiceCore::CloudRecognition::wav(samples, 16000));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.size() * sizeof(float)));
}
BENCHMARK(BM_WAV120Seconds)->Unit(benchmark::kMillisecond);

void BM_PCM16_120Seconds(benchmark::State& state) {
    const auto samples = recording();
    for (auto _ : state) benchmark::DoNotOptimize(VoiceCore::CloudRecognition::pcm16(samples));
}
BENCHMARK(BM_PCM16_120Seconds)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
