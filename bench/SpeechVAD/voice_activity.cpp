// Voice activity:
//  - Silero over 60 s on one thread: time per 512-sample chunk (goal <= 0.2 ms, RTF <= 0.006),
//    MAC/s (0.68 M MACs per chunk) against the single-thread float32 peak measured here;
//  - the segmentation network over 60 s on 8 threads: RTF (goal <= 0.1), with the front
//    end, the LSTM and the head timed apart;
//  - the streaming processor's own cost per chunk over a constant provider (goal <= 1 us).
//   build/bench_voice_activity --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "MLXCommon/Graph.h"
#include "SpeechVAD/Segmentation.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/StreamingVADProcessor.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

// A fixed figure, not read from the network: if the model's layers change, mac_per_s is wrong
// until this is updated too.
constexpr double kSileroMacsPerChunk = 0.68e6;

// Speech and pauses of 20 chunks each, at no cost of its own.
class AlternatingProvider : public AudioCommon::StreamingVADProvider {
public:
    int inputSampleRate() const override { return 16000; }
    int chunkSize() const override { return 512; }
    // The counter is read before it is increased, so chunks 0 to 19 give 0.1, chunks 20 to 39 give
    // 0.9, and chunk 40 starts the low stretch again.
    float processChunk(const std::vector<float>&) override { return (k_++ / 20) % 2 ? 0.9f : 0.1f; }
    void resetState() override { k_ = 0; }

private:
    std::size_t k_ = 0;
};

// A tone under a slow envelope, the same on every run. The envelope crosses zero about every 4,488
// samples (pi / 0.0007), or 0.28 s at 16 kHz, and the peak stays within 0.2.
std::vector<float> audio(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.2f * std::sin(0.03f * static_cast<float>(i)) * std::sin(0.0007f * static_cast<float>(i));
    return v;
}

// Multiply-adds per second of one thread over eight independent accumulator vectors.
double peakMacsPerSecond() {
    // The static initializer runs the measurement on the first call only; later calls return the
    // stored figure.
    static const double peak = [] {
        constexpr int lanes = 64;
        float acc[lanes] = {}, x[lanes], y[lanes];
        // The factor just below 1 keeps the sums bounded: they level off on the order of 1 / (1 -
        // 0.999999), about a million, instead of growing with the number of rounds.
        for (int i = 0; i < lanes; ++i) x[i] = 1.0f + 1e-7f * static_cast<float>(i), y[i] = 0.999999f;
        const long rounds = 20'000'000;
        const auto t0 = std::chrono::steady_clock::now();
        for (long r = 0; r < rounds; ++r) {
            for (int i = 0; i < lanes; ++i) acc[i] = acc[i] * y[i] + x[i];
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Uses the sums after the clock has stopped; without a use the compiler could drop the
        // whole loop and the peak would be meaningless.
        benchmark::DoNotOptimize(acc);
        return static_cast<double>(rounds) * lanes / s;
    }();
    return peak;
}

void BM_SileroSixtySeconds(benchmark::State& state) {
    auto network = std::make_shared<SileroVADNetwork>();
    SileroVADModel model(network);
    const auto samples = audio(60 * 16000);
    // 960,000 samples / 512 = 1,875 chunks with no remainder, so the copy below never runs past
    // the end.
    const std::size_t chunks = samples.size() / 512;
    std::vector<float> chunk(512);
    for (auto _ : state) {
        // Each pass starts from the same recurrent state, so iterations do equal work.
        model.resetState();
        for (std::size_t k = 0; k < chunks; ++k) {
            std::copy(samples.begin() + static_cast<std::ptrdiff_t>(k * 512),
                      samples.begin() + static_cast<std::ptrdiff_t>((k + 1) * 512), chunk.begin());
            benchmark::DoNotOptimize(model.processChunk(chunk));
        }
    }
    const auto inverted = benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert;
    // Inverted, the counter becomes time / (iterations * value). A pass of 0.375 s over 1,875
    // chunks gives 0.375 / 1.875 = 0.2 ms per chunk.
    state.counters["ms_per_chunk"] = benchmark::Counter(static_cast<double>(chunks) / 1e3, inverted);
    state.counters["rtf"] = benchmark::Counter(60.0, inverted);
    state.counters["mac_per_s"] = benchmark::Counter(kSileroMacsPerChunk * static_cast<double>(chunks), benchmark::Counter::kIsIterationInvariantRate);
    // Called after the loop, so measuring the peak does not count toward the model's time.
    state.counters["peak_mac_per_s"] = peakMacsPerSecond();
}
BENCHMARK(BM_SileroSixtySeconds)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentationSixtySeconds(benchmark::State& state) {
    MLXCommon::Graph::setThreads(8);
    SegmentationModel model(SegmentationConfig::defaultConfig());
    const auto window = Array::fromFloats({1, 1, 160000}, audio(160000));
    // Start times 0 s to 50 s give 51 windows. The same samples serve for each one.
    constexpr int windows = 51;  // 10-second windows every second over 60 s
    double front = 0, lstm = 0, head = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        for (int w = 0; w < windows; ++w) {
            const auto t0 = Clock::now();
            const Array f = model.frontEnd(window);
            const auto t1 = Clock::now();
            const Array h = model.recurrent(f);
            const auto t2 = Clock::now();
            benchmark::DoNotOptimize(model.head(h));
            const auto t3 = Clock::now();
            front += std::chrono::duration<double>(t1 - t0).count();
            lstm += std::chrono::duration<double>(t2 - t1).count();
            head += std::chrono::duration<double>(t3 - t2).count();
        }
    }
    const double n = static_cast<double>(state.iterations());
    // A plain number, not a rate: only the three timed stages count. A total of 6 s in one
    // iteration gives 6 / 60 = 0.1.
    state.counters["rtf"] = (front + lstm + head) / n / 60.0;
    state.counters["front_end_s"] = front / n;
    state.counters["lstm_s"] = lstm / n;
    state.counters["head_s"] = head / n;
}
BENCHMARK(BM_SegmentationSixtySeconds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_StreamingProcessorOverhead(benchmark::State& state) {
    StreamingVADProcessor vad(std::make_shared<AlternatingProvider>(), VADConfig::sileroDefault());
    // As long as the provider's chunkSize(), so one iteration stands for one chunk.
    const std::vector<float> piece(512, 0.1f);
    for (auto _ : state) benchmark::DoNotOptimize(vad.process(piece));
    // Inverting a value of 1e-6 turns seconds per iteration into microseconds: 5e-7 s / 1e-6 =
    // 0.5. Without UseRealTime this is CPU time.
    state.counters["us_per_chunk"] =
        benchmark::Counter(1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamingProcessorOverhead);

} // namespace

BENCHMARK_MAIN();
