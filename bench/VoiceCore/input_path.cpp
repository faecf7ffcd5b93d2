// The two calls that run on real-time threads: the level throttle (audio
// thread, once per buffer) and the activity trace's record (event tap thread,
// once per event). Both must be constant time and allocation-free; the global
// allocator of CountingAllocator.h counts allocations made inside the timed loops and reports
// them per iteration (expected: 0).

#include <benchmark/benchmark.h>

#include "VoiceCore/InputActivityTrace.h"
#include "VoiceCore/MicrointeractionState.h"
#include "support/CountingAllocator.h"

namespace {

void BM_LevelThrottleSample(benchmark::State& state) {
    VoiceCore::RecordingLevelThrottle throttle;
    double t = 0;
    float rms = 0.01f;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        t += 0.016;  // ~ one buffer of 256 frames at 16 kHz: every third one passes
        rms = rms > 0.2f ? 0.01f : rms * 1.1f;
        benchmark::DoNotOptimize(throttle.sample(rms, t));
    }
    reportAllocations(state, before);
}
BENCHMARK(BM_LevelThrottleSample);

void BM_ActivityTraceRecord(benchmark::State& state) {
    using Kind = VoiceCore::InputActivityObservation::Kind;
    using Origin = VoiceCore::InputActivityObservation::Origin;
    const Kind kinds[] = {Kind::keyDown, Kind::keyUp,     Kind::scroll,
                          Kind::scroll,  Kind::mouseDown, Kind::modifiersChanged};
    VoiceCore::InputActivityTrace trace;
    std::size_t i = 0;
    const std::size_t before = allocations.load();
    for (auto _ : state) {
        trace.record(kinds[i++ % 6], Origin::otherProcess, false);  // the ring is full after a few laps
        benchmark::ClobberMemory();
    }
    reportAllocations(state, before);
    benchmark::DoNotOptimize(trace.snapshot());
}
BENCHMARK(BM_ActivityTraceRecord);

void BM_ActivityTraceReport(benchmark::State& state) {
    using Kind = VoiceCore::InputActivityObservation::Kind;
    VoiceCore::InputActivityTrace trace;
    for (int i = 0; i < 100; ++i)
        trace.record(i % 2 ? Kind::keyUp : Kind::keyDown, VoiceCore::InputActivityObservation::Origin::otherProcess,
                     false);
    for (auto _ : state) benchmark::DoNotOptimize(trace.report({0, 40}));
}
BENCHMARK(BM_ActivityTraceReport);

}  // namespace

BENCHMARK_MAIN();
