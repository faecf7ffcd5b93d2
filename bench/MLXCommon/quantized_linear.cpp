// Quantised linear layers at the text decoder's shapes, side by side with
//  - the memory-bandwidth limit: bytes of packed weights read per call over the read
//    bandwidth of the product's own thread count, measured here (counter "of_limit" = limit time / measured time; goal >= 0.7
//    for the single-row case), and
//  - the same product in float32 through OpenBLAS (prefill rows).
// "decodeStep" runs the weight products of one 0.6B 8-bit decode step alone (one row
// each, every layer's own weights, in order as a step runs them); its "of_limit" is the
// share of the read limit of the same weights on the same workers (support/WeightRead.h),
// measured before and after each pass; goal >= 0.7.
//   build/bench_quantized_linear --benchmark_counters_tabular=true
// HUSHWRIGHT_THREADS=N runs the graphs on N threads (default: one per core, at most 8);
// "order:1" runs the graph in order with its product shared out, as a decode step does.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "MLXCommon/Layers.h"
#include "support/CopyBandwidth.h"
#include "support/WeightRead.h"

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

// An 8-bit matrix of random values, its scales and biases those of trained weights.
std::shared_ptr<QuantizedMatrix> randomEightBit(std::int64_t outputs, std::int64_t inputs, std::mt19937_64& rng) {
    std::vector<std::uint32_t> words(static_cast<std::size_t>(outputs * inputs / 4));
    for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
        const std::uint64_t r = rng();
        words[i] = static_cast<std::uint32_t>(r);
        words[i + 1] = static_cast<std::uint32_t>(r >> 32);
    }
    const Shape groups{outputs, inputs / 64};
    const auto filled = [&](float v) {
        return Array::fromFloatsAs(groups, std::vector<float>(static_cast<std::size_t>(elementCount(groups)), v),
                                   DType::bfloat16);
    };
    return std::make_shared<QuantizedMatrix>(Array::fromWords({outputs, inputs / 4}, words), filled(0.002f),
                                             filled(-0.1f), 64, 8);
}

void decodeStep(benchmark::State& state) {
    useThreads();
    // The 0.6B decoder: 28 layers, hidden 1024, 16 query and 8 key-value heads of 128,
    // MLP 3072, and the tied head over 151936 tokens.
    constexpr std::int64_t hidden = 1024, attention = 2048, keyValues = 1024, mlp = 3072, vocabulary = 151936;
    constexpr int layers = 28;
    std::mt19937_64 rng(3);
    struct Layer {
        std::shared_ptr<const QuantizedMatrix> qkv, o, gateUp, down;
    };
    std::vector<Layer> step;
    std::vector<const QuantizedMatrix*> order;
    for (int i = 0; i < layers; ++i) {
        Layer l;
        l.qkv = QuantizedMatrix::stack({randomEightBit(attention, hidden, rng), randomEightBit(keyValues, hidden, rng),
                                        randomEightBit(keyValues, hidden, rng)});
        l.o = randomEightBit(hidden, attention, rng);
        l.gateUp = QuantizedMatrix::stack({randomEightBit(mlp, hidden, rng), randomEightBit(mlp, hidden, rng)});
        l.down = randomEightBit(hidden, mlp, rng);
        for (const auto& m : {l.qkv, l.o, l.gateUp, l.down}) order.push_back(m.get());
        step.push_back(std::move(l));
    }
    const auto head = randomEightBit(vocabulary, hidden, rng);
    order.push_back(head.get());
    BenchSupport::WeightRead read(order);
    const Array x = Array::fromFloats({1, 1, hidden}, randomValues(hidden, 2));
    const Array heads = Array::fromFloats({1, 1, attention}, randomValues(attention, 3));
    const Array inner = Array::fromFloats({1, 1, mlp}, randomValues(mlp, 4));
    BenchSupport::LimitShares shares(read);
    for (auto _ : state) {
        Graph g(std::size_t(64) << 20, Graph::Schedule::inOrder);
        ggml_tensor* in = g.input(x);
        ggml_tensor* attended = g.input(heads);
        ggml_tensor* gated = g.input(inner);
        for (const Layer& l : step) {
            g.expand(l.qkv->matmul(g, in));
            g.expand(l.o->matmul(g, attended));
            g.expand(l.gateUp->matmul(g, in));
            g.expand(l.down->matmul(g, gated));
        }
        ggml_tensor* logits = head->matmul(g, in);
        const auto t0 = std::chrono::steady_clock::now();
        const Array y = g.compute(ggml_view_1d(g.ctx(), logits, 1, 0));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        benchmark::DoNotOptimize(y.data());
        state.SetIterationTime(s);
        shares.round(s, read.bytes());
    }
    state.counters["weight_MB"] = read.bytes() / 1e6;
    state.counters["read_GB_s"] = shares.bandwidth() / 1e9;
    state.counters["limit_us"] = read.bytes() / shares.bandwidth() * 1e6;
    state.counters["of_limit"] = shares.mean();
    state.counters["best_of_limit"] = shares.best();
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
BENCHMARK(decodeStep)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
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
