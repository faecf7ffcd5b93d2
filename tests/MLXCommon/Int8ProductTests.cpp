// 8-bit layers at few activation rows (decode steps), where the product rounds the input
// to 8 bits per block and folds the group biases into its own pass: against the float
// product of the dequantised weights, over group sizes that leave an odd block count,
// ragged outputs, batched rows, rows of zeros and thread counts that split the outputs.
#include "MLXCommon/Int8Product.h"
#include "MLXCommon/Layers.h"
#include "MLXCommon/ProductKernels.h"
#include "support/GraphThreads.h"

#include <cmath>
#include <ggml.h>
#include <gtest/gtest.h>
#include <random>

using namespace MLXCommon;

namespace {

std::vector<float> product(QuantizedLinear& layer, const std::vector<float>& x, std::int64_t batch,
                           std::int64_t rows, std::int64_t inputs) {
    Graph g;
    const Array y = g.compute(layer(g, g.input(Array::fromFloats({batch, rows, inputs}, x))), 3);
    EXPECT_EQ(y.shape(), (Shape{batch, rows, layer.matrix().outputs()}));
    return y.toFloats();
}

} // namespace

TEST(Int8Product, FewRowsMatchTheDequantisedProduct) {
    struct Case {
        const char* name;
        std::int64_t inputs, outputs, rows, batch;
        int groupSize, threads;
    };
    const Case cases[] = {
        {"one row, one group", 64, 8, 1, 1, 64, 1},
        {"odd block count", 96, 37, 3, 1, 32, 3},
        {"a full and a partial token tile", 192, 50, 7, 1, 64, 8},
        {"batched, more threads than outputs", 128, 5, 2, 3, 64, 8},
        {"the widest rows below the tiles", 2048, 96, 15, 1, 64, 8},
    };
    std::mt19937 rng(5);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GraphThreadsScope threads(c.threads);
        // Weights around an offset, so the group biases carry much of every output.
        std::vector<float> w(static_cast<std::size_t>(c.outputs * c.inputs));
        for (float& v : w) v = 0.3f + 0.1f * normal(rng);
        const std::int64_t n = c.batch * c.rows;
        std::vector<float> x(static_cast<std::size_t>(n * c.inputs));
        for (float& v : x) v = normal(rng);
        // Past a single row, the last one is zero: every block rounds with scale 0 and the
        // output is exactly 0.
        const bool zeroRow = n > 1;
        if (zeroRow) std::fill(x.end() - c.inputs, x.end(), 0.0f);
        const auto parts = quantize(w, c.outputs, c.inputs, c.groupSize, 8, DType::float16);
        QuantizedLinear layer(c.inputs, c.outputs, false, c.groupSize, 8);
        layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
        ASSERT_TRUE(layer.matrix().exact());
        const auto got = product(layer, x, c.batch, c.rows, c.inputs);

        const auto exact = dequantize(parts.weight, parts.scales, parts.biases, c.groupSize, 8);
        double worst = 0, largest = 0;
        for (std::int64_t t = 0; t < n; ++t) {
            for (std::int64_t o = 0; o < c.outputs; ++o) {
                double sum = 0;
                for (std::int64_t k = 0; k < c.inputs; ++k)
                    sum += double(exact[o * c.inputs + k]) * x[t * c.inputs + k];
                const float value = got[static_cast<std::size_t>(t * c.outputs + o)];
                ASSERT_TRUE(std::isfinite(value)) << t << ", " << o;
                if (zeroRow && t == n - 1) {
                    ASSERT_EQ(value, 0.0f) << o;
                }
                worst = std::max(worst, std::abs(value - sum));
                largest = std::max(largest, std::abs(sum));
            }
        }
        // Inputs rounded to 8 bits per block of 32: well under 1% of the largest output.
        EXPECT_LE(worst / largest, 5e-3);

        // Each output is summed by one thread in one order: the same bits on one thread.
        TestSupport::GraphThreadsScope one(1);
        EXPECT_EQ(product(layer, x, c.batch, c.rows, c.inputs), got);
    }
}

TEST(Int8Product, TakesEveryEightBitMatrixWhereTheCpuHasByteLanes) {
    Graph g;
    ggml_tensor* w = ggml_new_tensor_2d(g.ctx(), GGML_TYPE_Q8_0, 64, 8);
    EXPECT_EQ(int8ProductApplies(w, g.input(Array::zeros({1, 64}))), ProductKernels::cpu().avx512bw);
    EXPECT_FALSE(int8ProductApplies(w, g.input(Array::zeros({1, 128})))); // depths that do not match
    ggml_tensor* halves = g.input(Array::zeros({8, 64}, DType::float16));
    EXPECT_FALSE(int8ProductApplies(halves, g.input(Array::zeros({1, 64})))); // not 8-bit blocks
}
