// The tiled product against a double-precision product of the weights' own values, over
// every weight form it widens and shapes with ragged edges: outputs not a multiple of the
// tile or block, activation rows not a multiple of the tile, depths with a partial
// stretch or more than one depth block, batched activations, and thread counts that
// share out blocks or rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "MLXCommon/Layers.h"
#include "support/GraphThreads.h"
#include "support/Waves.h"
#include "MLXCommon/TiledProduct.h"

using namespace MLXCommon;

using Waves::wave;

namespace {

// How far each activation may move before the product sees it. Our kernel (AVX-512) takes
// them as they are; ggml's product first rounds them to the weights' dot type: bfloat16 or
// float16 for float weights, 8-bit blocks of 32 with a float16 scale for quantized ones.
std::vector<double> activationRounding(const std::vector<float>& x, std::int64_t depth, int bits, DType dtype) {
    std::vector<double> bound(x.size(), 0.0);
    if (__builtin_cpu_supports("avx512f")) return bound;
    for (std::size_t row = 0; row < x.size(); row += static_cast<std::size_t>(depth)) {
        for (std::int64_t block = 0; block < depth; block += 32) {
            const std::int64_t end = std::min<std::int64_t>(block + 32, depth);
            double amax = 0;
            for (std::int64_t i = block; i < end; ++i) amax = std::max(amax, double(std::abs(x[row + i])));
            for (std::int64_t i = block; i < end; ++i) {
                const double v = std::abs(x[row + i]);
                bound[row + i] = bits != 0                     ? amax / 254 + v * 0x1p-10
                                 : dtype == DType::bfloat16 ? v * 0x1p-8
                                 : dtype == DType::float16  ? v * 0x1p-11
                                                            : 0;
            }
        }
    }
    return bound;
}

} // namespace

TEST(TiledProduct, MatchesTheWeightsOwnValues) {
    struct Case {
        const char* name;
        int bits;      // 0: float weights of `dtype`
        DType dtype;
        std::int64_t outputs, rows, inputs, batch;
        int threads;
    };
    const Case cases[] = {
        {"float32, ragged everywhere", 0, DType::float32, 37, 23, 90, 1, 3},
        {"bfloat16, two depth blocks", 0, DType::bfloat16, 64, 100, 1100, 1, 8},
        {"float16, one block shared by rows", 0, DType::float16, 5, 16, 64, 1, 8},
        {"4-bit, batched", 4, DType::float32, 96, 20, 128, 2, 3},
        {"5-bit, ragged", 5, DType::float32, 33, 17, 64, 1, 8},
        {"8-bit with group bias", 8, DType::float32, 64, 30, 192, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestSupport::GraphThreadsScope threads(c.threads);
        const auto raw = wave(static_cast<std::size_t>(c.outputs * c.inputs), 0.37f, 0.5f);
        std::vector<float> weights;
        std::unique_ptr<LinearLayer> layer;
        if (c.bits == 0) {
            auto linear = std::make_unique<Linear>(c.inputs, c.outputs, false);
            linear->update({{"weight", Array::fromFloatsAs({c.outputs, c.inputs}, raw, c.dtype)}});
            weights = linear->weight.toFloats();
            layer = std::move(linear);
        } else {
            auto quantized = std::make_unique<QuantizedLinear>(c.inputs, c.outputs, false, 64, c.bits);
            const auto parts = quantize(raw, c.outputs, c.inputs, 64, c.bits);
            quantized->update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
            ASSERT_TRUE(quantized->matrix().exact());
            weights = dequantize(parts.weight, parts.scales, parts.biases, 64, c.bits);
            layer = std::move(quantized);
        }
        const std::int64_t n = c.batch * c.rows;
        const auto input = wave(static_cast<std::size_t>(n * c.inputs), 0.05f, 1.0f);
        Graph g;
        const Array y = g.compute((*layer)(g, g.input(Array::fromFloats({c.batch, c.rows, c.inputs}, input))), 3);
        ASSERT_EQ(y.shape(), (Shape{c.batch, c.rows, c.outputs}));
        const auto got = y.toFloats();
        const auto rounding = activationRounding(input, c.inputs, c.bits, c.dtype);
        for (std::int64_t j = 0; j < n; ++j) {
            for (std::int64_t r = 0; r < c.outputs; ++r) {
                double sum = 0, magnitude = 0, rounded = 0;
                for (std::int64_t i = 0; i < c.inputs; ++i) {
                    const double weight = weights[r * c.inputs + i];
                    const double term = weight * double(input[j * c.inputs + i]);
                    sum += term;
                    magnitude += std::abs(term);
                    rounded += std::abs(weight) * rounding[j * c.inputs + i];
                }
                ASSERT_NEAR(got[j * c.outputs + r], sum, 1e-4 * magnitude + rounded + 1e-6)
                    << "row " << j << ", output " << r;
            }
        }
    }
}

TEST(TiledProduct, TakesTheKernelOnlyForManyRows) {
    const bool cpu = __builtin_cpu_supports("avx512f");
    Graph g;
    ggml_tensor* w = g.input(Array::zeros({8, 64}, DType::bfloat16));
    EXPECT_EQ(tiledProductApplies(w, g.input(Array::zeros({16, 64}))), cpu);
    EXPECT_EQ(tiledProductApplies(w, g.input(Array::zeros({2, 8, 64}))), cpu);
    EXPECT_FALSE(tiledProductApplies(w, g.input(Array::zeros({15, 64}))));  // decode steps keep ggml's path
    EXPECT_FALSE(tiledProductApplies(w, g.input(Array::zeros({16, 32}))));  // depths that do not match
    ggml_tensor* shallow = g.input(Array::zeros({8, 32}, DType::bfloat16));
    EXPECT_FALSE(tiledProductApplies(shallow, g.input(Array::zeros({16, 32}))));  // too shallow for tiles
}
