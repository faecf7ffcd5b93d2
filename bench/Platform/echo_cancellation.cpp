// Echo cancellation of one 1024-frame capture buffer at 48 kHz (about 21 ms of audio),
// with the far end playing speech-like noise; it runs on the capture thread, so it must
// stay far below the buffer's duration.

#include <benchmark/benchmark.h>

#include <random>

#include "Platform/Linux/SpeexEchoCanceller.h"

namespace {

void EchoCancellation1024At48k(benchmark::State& state) {
    constexpr unsigned rate = 48000;
    constexpr std::size_t block = 1024;
    Platform::Linux::SpeexEchoCanceller aec(rate);
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> far(block);
    std::vector<std::int16_t> mic(block), out;
    auto now = Platform::Linux::SpeexEchoCanceller::Clock::now();
    std::int64_t played = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < block; ++i) {
            far[i] = noise(random);
            mic[i] = std::int16_t(far[i] * 16000);
        }
        aec.playback(far);
        aec.played(played, now);
        played += block;
        now += std::chrono::microseconds(block * 1'000'000 / rate);
        state.ResumeTiming();
        aec.capture(mic, out, now);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["xRealTime"] =
        benchmark::Counter(double(block) / rate * double(state.iterations()), benchmark::Counter::kIsRate);
}

} // namespace

BENCHMARK(EchoCancellation1024At48k)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
