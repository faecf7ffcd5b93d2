// Stacked quantised products: the same values as the layers' own products, before and
// after a reload, and when the layers' forms do not stack.
#include <gtest/gtest.h>

#include <cmath>

#include "MLXCommon/Layers.h"
#include "support/Waves.h"

using namespace MLXCommon;

namespace {

using Waves::wave;

void load(QuantizedLinear& layer, const std::vector<float>& values, int bits, float scaleOf = 1.0f) {
    auto parts = quantize(values, layer.matrix().outputs(), layer.matrix().inputs(), 64, bits);
    if (scaleOf != 1.0f) {
        // bfloat16 scales below float16's range: this layer takes the float16 fallback.
        auto s = parts.scales.toFloats();
        for (auto& v : s) v *= scaleOf;
        parts.scales = Array::fromFloatsAs(parts.scales.shape(), s, DType::bfloat16);
    }
    layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
}

std::vector<float> values(const Array& a) { return a.toFloats(); }

} // namespace

TEST(StackedLinear, SameValuesAsSeparateProducts) {
    const std::int64_t inputs = 128;
    struct Case {
        const char* name;
        int bits;
        std::int64_t rows;     // positions of the input: 1 (a decode step) or several (a prefill)
        float fallbackScale;   // != 1: the second layer cannot stack with the others
    };
    for (const Case& c : {Case{"8-bit step", 8, 1, 1.0f}, Case{"8-bit prefill", 8, 5, 1.0f},
                          Case{"4-bit step", 4, 1, 1.0f}, Case{"4-bit prefill", 4, 5, 1.0f},
                          Case{"mixed forms", 8, 3, 1e-30f}}) {
        SCOPED_TRACE(c.name);
        QuantizedLinear a(inputs, 96, false, 64, c.bits), b(inputs, 64, false, 64, c.bits), d(inputs, 32, false, 64, c.bits);
        load(a, wave(96 * inputs, 0.37f, 0.5f), c.bits);
        load(b, wave(64 * inputs, 0.11f, 0.8f), c.bits, c.fallbackScale);
        load(d, wave(32 * inputs, 0.73f, 0.3f), c.bits);
        const Array x = Array::fromFloats({1, c.rows, inputs}, wave(static_cast<std::size_t>(c.rows * inputs), 0.05f, 1.0f));

        const auto separate = [&] {
            Graph g;
            ggml_tensor* in = g.input(x);
            return g.compute({a(g, in), b(g, in), d(g, in)}, {3, 3, 3});
        };
        const auto before = separate();
        StackedLinear stacked({&a, &b, &d});
        Graph g;
        const auto views = stacked(g, g.input(x));
        ASSERT_EQ(views.size(), 3u);
        const auto together = g.compute(views, {3, 3, 3});
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(together[i].shape(), before[i].shape()) << i;
            EXPECT_EQ(values(together[i]), values(before[i])) << i;
        }
        // The layers now read the stacked storage and still give their own products.
        const auto after = separate();
        for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(values(after[i]), values(before[i])) << i;
    }
}

TEST(StackedLinear, FollowsReloadedWeights) {
    const std::int64_t inputs = 64;
    QuantizedLinear a(inputs, 32, false, 64, 8), b(inputs, 32, false, 64, 8);
    load(a, wave(32 * inputs, 0.2f, 0.5f), 8);
    load(b, wave(32 * inputs, 0.3f, 0.5f), 8);
    StackedLinear stacked({&a, &b});
    const Array x = Array::fromFloats({1, 2, inputs}, wave(2 * inputs, 0.09f, 1.0f));
    const auto run = [&] {
        Graph g;
        return g.compute(stacked(g, g.input(x)), {3, 3});
    };
    const auto first = run();
    load(b, wave(32 * inputs, 0.9f, 0.7f), 8);
    const auto second = run();
    EXPECT_EQ(values(second[0]), values(first[0]));
    EXPECT_NE(values(second[1]), values(first[1]));
    Graph g;
    EXPECT_EQ(values(second[1]), values(g.compute(b(g, g.input(x)), 3)));
}
