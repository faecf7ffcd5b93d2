/*
 * Checks the gated feed-forward block in three forms (float, quantised class with plain layers,
 * 8-bit) against one reference worked out with loops in double precision. All three get the same
 * ramp weights and run in a single graph, beside a zero input that must stay zero. A second test
 * compares a small linear layer with sums written out by hand, for three storage types of weight
 * and bias.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MLXCommon/Layers.h"

using namespace MLXCommon;

namespace {

// Each value is computed from its index, so rounding does not build up along the ramp. The ramps
// used below cross zero, as with up, which runs from 0.3 to about -0.11, so both signs occur.
std::vector<float> ramp(std::size_t n, float step, float start = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i);
    return v;
}

} // namespace

TEST(MLP, GatedFeedForwardOverFloatAndQuantisedProjections) {
    // hidden 64, intermediate 64 so that the quantised form (group 64) fits the same sizes.
    const std::int64_t d = 64;
    const auto gate = ramp(d * d, 1e-4f, -0.2f);
    const auto up = ramp(d * d, -1e-4f, 0.3f);
    const auto down = ramp(d * d, 5e-5f, -0.1f);
    const auto x = ramp(2 * d, 0.02f, -1.0f);

    // Reference: down(silu(gate x) * up x), row by row.
    std::vector<float> expected(2 * d);
    for (int r = 0; r < 2; ++r) {
        std::vector<double> h(d);
        for (int i = 0; i < d; ++i) {
            double g = 0, u = 0;
            for (int k = 0; k < d; ++k) {
                g += gate[i * d + k] * x[r * d + k];
                u += up[i * d + k] * x[r * d + k];
            }
            // silu(g) is g times sigmoid(g), written here as g / (1 + e^-g): 0 for g = 0 and about
            // 0.73 for g = 1. The up projection then multiplies it.
            h[i] = g / (1 + std::exp(-g)) * u;
        }
        for (int o = 0; o < d; ++o) {
            double y = 0;
            for (int k = 0; k < d; ++k) y += down[o * d + k] * h[k];
            expected[r * d + o] = static_cast<float>(y);
        }
    }

    MLP mlp(d, d);
    // With 0 bits the projections are plain linear layers, so this form loads the float weights
    // and is held to the float tolerance.
    QuantizedMLP plain(d, d, 64, 0);
    QuantizedMLP quantised(d, d, 64, 8);
    // Names the same values for either form: a float layer takes one weight array, a packed one
    // needs weight, scales and biases together.
    const auto weights = [&](bool packed) {
        WeightMap w;
        const std::pair<const char*, const std::vector<float>*> layers[] = {
            {"gateProj", &gate}, {"upProj", &up}, {"downProj", &down}};
        for (const auto& [name, values] : layers) {
            if (packed) {
                auto parts = quantize(*values, d, d, 64, 8);
                w.emplace(std::string(name) + ".weight", parts.weight);
                w.emplace(std::string(name) + ".scales", parts.scales);
                w.emplace(std::string(name) + ".biases", parts.biases);
            } else {
                w.emplace(std::string(name) + ".weight", Array::fromFloats({d, d}, *values));
            }
        }
        return w;
    };
    mlp.update(weights(false));
    plain.update(weights(false));
    quantised.update(weights(true));

    Graph g;
    const auto in = g.input(Array::fromFloats({2, d}, x));
    const auto zero = g.input(Array::zeros({1, d}));
    // The result order matters below: indices 0 to 2 are compared with the reference, index 3 is
    // the zero input.
    const auto out = g.compute({mlp(g, in), plain(g, in), quantised(g, in), mlp(g, zero)});
    double scale = 0;
    for (float e : expected) scale = std::max(scale, double(std::abs(e)));
    for (int which = 0; which < 3; ++which) {
        const auto y = out[which].toFloats();
        ASSERT_EQ(y.size(), expected.size());
        // Float layers within 1e-4 of the largest output; the 8-bit weights within 3%.
        const double tolerance = which < 2 ? 1e-4 : 3e-2;
        // The tolerance is scaled by the largest expected output, because an output near zero,
        // where large terms cancel, could not meet a bound relative to itself.
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], expected[i], tolerance * scale) << which << " " << i;
    }
    for (float v : out[3].toFloats()) EXPECT_EQ(v, 0.0f);
}

TEST(Linear, HalfPrecisionWeightsAndBias) {
    const std::vector<float> w = {0.5f, -1.0f, 0.25f, 2.0f, 1.5f, -0.75f};  // [2, 3]
    const std::vector<float> x = {1.0f, 2.0f, -4.0f};
    // Row 0 is 0.5 * 1 - 1 * 2 + 0.25 * -4 + 0.5 = -2, row 1 is 2 + 3 + 3 - 1 = 7. The weights and
    // biases are exactly representable in all three types, so storing them loses nothing.
    const std::vector<float> expected = {0.5f - 2.0f - 1.0f + 0.5f, 2.0f + 3.0f + 3.0f - 1.0f};
    for (const DType dtype : {DType::float32, DType::float16, DType::bfloat16}) {
        Linear layer(3, 2, true);
        layer.update({{"weight", Array::fromFloatsAs({2, 3}, w, dtype)},
                      {"bias", Array::fromFloatsAs({2}, {0.5f, -1.0f}, dtype)}});
        Graph g;
        const auto y = g.compute(layer(g, g.input(Array::fromFloats({1, 3}, x))), 2);
        EXPECT_EQ(y.shape(), (Shape{1, 2}));
        const auto v = y.toFloats();
        for (int i = 0; i < 2; ++i) EXPECT_NEAR(v[i], expected[i], 2e-2) << dtypeName(dtype);
    }
}
