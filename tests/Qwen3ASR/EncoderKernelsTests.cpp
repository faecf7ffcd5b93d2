// The encoder's bfloat16 products and stem convolutions against ggml's own on the same
// values. Inputs and weights are bfloat16 numbers, so every product is exact in float32
// and only the order of the sums differs.
#include <gtest/gtest.h>

#include <random>

#include "Qwen3ASR/EncoderKernels.h"
#include "support/ArrayCompare.h"

using namespace Qwen3ASR;
using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::Graph;

namespace {

std::vector<float> bfloatValues(std::int64_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<float> v(static_cast<std::size_t>(n));
    for (auto& x : v) x = MLXCommon::bfloatToFloat(MLXCommon::floatToBfloat(u(rng)));
    return v;
}

Array values(const MLXCommon::Shape& shape, unsigned seed, DType dtype = DType::float32) {
    return Array::fromFloatsAs(shape, bfloatValues(MLXCommon::elementCount(shape), seed), dtype);
}

// Ours and the reference computed in one graph.
std::pair<Array, Array> both(Graph& g, ggml_tensor* ours, ggml_tensor* reference) {
    auto out = g.compute({ours, reference}, {4, 4});
    return {out[0], out[1]};
}

} // namespace

TEST(EncoderKernels, ProductsMatchGgmlOnEveryTileShape) {
    if (!EncoderKernels::available()) GTEST_SKIP() << "no AVX-512 bfloat16 on this processor";
    struct Case {
        std::int64_t rows, inputs, outputs;
        bool bias, transposedInput;
        DType weights;
    };
    const Case cases[] = {
        {1, 2, 8, true, false, DType::bfloat16},      // one row, one pair of inputs
        {16, 18, 8, false, false, DType::bfloat16},   // a full block; inputs end within a vector
        {17, 64, 16, true, false, DType::bfloat16},   // a second block of one row
        {49, 40, 24, true, false, DType::bfloat16},   // a tile of three blocks, then one of one
        {100, 96, 32, false, true, DType::bfloat16},  // x a strided view: copied first
        {5, 8, 8, true, false, DType::float32},       // float32 weights: ggml's product
        {5, 7, 8, true, false, DType::bfloat16},      // odd inputs: ggml's product
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.inputs << " -> " << c.outputs);
        MLXCommon::Linear layer(c.inputs, c.outputs, c.bias);
        layer.weight = values({c.outputs, c.inputs}, 1, c.weights);
        if (c.bias) layer.bias = values({c.outputs}, 2);
        EXPECT_EQ(EncoderKernels::fits(layer), c.weights == DType::bfloat16 && c.inputs % 2 == 0);
        Graph g(64 << 20);
        ggml_tensor* x = c.transposedInput ? ggml_transpose(g.ctx(), g.input(values({c.inputs, c.rows}, 3)))
                                           : g.input(values({c.rows, c.inputs}, 3));
        const auto [ours, reference] = both(g, EncoderKernels::apply(g, layer, x), layer(g, x));
        ASSERT_EQ(ours.shape(), reference.shape());
        EXPECT_LT(ArrayCompare::relativeError(ours, reference), 1e-5);
    }
}

TEST(EncoderKernels, StemConvolutionsMatchGgmlAtEveryBorder) {
    if (!EncoderKernels::available()) GTEST_SKIP() << "no AVX-512 bfloat16 on this processor";
    // 24 channels: the first convolution's outputs end within a vector. Odd sizes put the
    // padding on both sides; two images check that patches never cross between them.
    constexpr std::int64_t channels = 24, width = 23, height = 9, images = 2;
    MLXCommon::Conv2d first(1, channels), second(channels, channels);
    first.weight = values({channels, 3, 3, 1}, 4, DType::bfloat16);
    first.bias = values({channels}, 5);
    second.weight = values({channels, 3, 3, channels}, 6, DType::bfloat16);
    second.bias = values({channels}, 7);
    ASSERT_TRUE(EncoderKernels::fitsStem(first, second, second));
    {
        Graph g(64 << 20);
        // One channel: ggml's [W, H, 1, n] is also the channels-innermost [1, W, H, n].
        ggml_tensor* x = g.input(values({images, 1, height, width}, 8));
        const auto [ours, reference] = both(g, EncoderKernels::downsampleFirst(g, first, x),
                                            first(g, ggml_reshape_4d(g.ctx(), x, 1, width, height, images)));
        ASSERT_EQ(ours.shape(), (MLXCommon::Shape{images, 5, 12, channels}));
        ASSERT_EQ(ours.shape(), reference.shape());
        EXPECT_LT(ArrayCompare::relativeError(ours, reference), 1e-5);
    }
    {
        Graph g(64 << 20);
        ggml_tensor* x = g.input(values({images, height, width, channels}, 9));  // ne [C, W, H, n]
        const auto [ours, reference] = both(g, EncoderKernels::downsample(g, second, x), second(g, x));
        ASSERT_EQ(ours.shape(), (MLXCommon::Shape{images, 5, 12, channels}));
        ASSERT_EQ(ours.shape(), reference.shape());
        EXPECT_LT(ArrayCompare::relativeError(ours, reference), 1e-5);
    }
    // Odd channels would split a pair of inputs across two taps: ggml's convolutions run.
    MLXCommon::Conv2d odd(channels, 5);
    odd.weight = values({5, 3, 3, channels}, 10, DType::bfloat16);
    MLXCommon::Conv2d fromOdd(5, channels);
    fromOdd.weight = values({channels, 3, 3, 5}, 11, DType::bfloat16);
    EXPECT_FALSE(EncoderKernels::fitsStem(first, odd, fromOdd));
}
