// Quantised linear layers at the text decoder's shapes, side by side with
//  - the memory-bandwidth limit: bytes of packed weights read per call over the read
//    bandwidth of the product's own thread count, measured here (counter "of_limit" = limit time / measured time; goal >= 0.7
//    for the single-row case), and
//  - the same product in float32 through OpenBLAS (prefill rows).
//   build/bench_quantized_linear --benchmark_counters_tabular=true
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8);
// "order:1" runs the graph in order with its product shared out, as a decode step does.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "MLXCommon/Layers.h"
#include "support/CopyBandwidth.h"

using namespace MLXCommon;

namespace {

using BenchSupport::readBandwidth;

std::vector<float> randomValues(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.05f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

void useThreads() {
    if (const char* threads = std::getenv("HUSHWRIGHT_THREADS")) Graph::setThreads(std::atoi(threads));
}

void quantizedLinear(benchmark::State& state) {
    useThreads();
    const int rows = static_cast<int>(state.range(0));
    const std::int64_t inputs = state.range(1);
    const std::int64_t outputs = state.range(2);
    const int bits = static_cast<int>(state.range(3));
    const auto schedule = state.range(4) ? Graph::Schedule::inOrder : Graph::Schedule::parallelNodes;
    QuantizedLinear layer(inputs, outputs, false, 64, bits);
    const auto parts = quantize(randomValues(std::size_t(inputs * outputs), 1), outputs, inputs, 64, bits);
    layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
    const Array x = Array::fromFloats({1, rows, inputs}, randomValues(std::size_t(rows * inputs), 2));
    layer.matrix();
    for (auto _ : state) {
        Graph g(std::size_t(64) << 20, schedule);
        Array y = g.compute(layer(g, g.input(x)));
        benchmark::DoNotOptimize(y.data());
    }
    const double weightBytes = static_cast<double>(layer.matrix().bytes());
    const double limitSeconds = weightBytes / readBandwidth(Graph::threads());
    state.counters["weight_MB"] = weightBytes / 1e6;
    state.counters["limit_us"] = limitSeconds * 1e6;
    state.counters["of_limit"] = benchmark::Counter(limitSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

// The bfloat16 layers of the unquantised packaging, at the same shapes.
void bfloat16Linear(benchmark::State& state) {
    useThreads();
    const int rows = static_cast<int>(state.range(0));
    const std::int64_t inputs = state.range(1);
    const std::int64_t outputs = state.range(2);
    Linear layer(inputs, outputs, false);
    layer.update({{"weight", Array::fromFloatsAs({outputs, inputs}, randomValues(std::size_t(inputs * outputs), 1),
                                                 DType::bfloat16)}});
    const Array x = Array::fromFloats({1, rows, inputs}, randomValues(std::size_t(rows * inputs), 2));
    for (auto _ : state) {
        Graph g(std::size_t(64) << 20);
        Array y = g.compute(layer(g, g.input(x)));
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["GFLOPS"] = benchmark::Counter(2.0 * rows * inputs * outputs / 1e9,
                                                  benchmark::Counter::kIsIterationInvariantRate);
}

void float32Blas(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int inputs = static_cast<int>(state.range(1));
    const int outputs = static_cast<int>(state.range(2));
    const auto w = randomValues(std::size_t(inputs) * outputs, 1);
    const auto x = randomValues(std::size_t(rows) * inputs, 2);
    std::vector<float> y(std::size_t(rows) * outputs);
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, rows, outputs, inputs, 1.0f, x.data(), inputs, w.data(),
                    inputs, 0.0f, y.data(), outputs);
        benchmark::DoNotOptimize(y.data());
    }
}

} // namespace

BENCHMARK(quantizedLinear)
    ->ArgNames({"rows", "in", "out", "bits", "order"})
    ->Args({1, 1024, 3072, 8, 0})
    ->Args({1, 1024, 3072, 4, 0})
    ->Args({1, 2048, 6144, 8, 0})
    ->Args({1, 2048, 6144, 4, 0})
    ->Args({1, 1024, 3072, 8, 1})
    ->Args({1, 1024, 3072, 4, 1})
    ->Args({1, 2048, 6144, 8, 1})
    ->Args({1, 2048, 6144, 4, 1})
    ->Args({100, 1024, 3072, 8, 0})
    ->Args({100, 1024, 3072, 4, 0})
    ->Args({100, 2048, 6144, 8, 0})
    ->Args({100, 2048, 6144, 4, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(bfloat16Linear)
    ->ArgNames({"rows", "in", "out"})
    ->Args({100, 1024, 3072})
    ->Args({100, 2048, 6144})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(float32Blas)
    ->ArgNames({"rows", "in", "out"})
    ->Args({100, 1024, 3072})
    ->Args({100, 2048, 6144})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

BENCHMARK_MAIN();
