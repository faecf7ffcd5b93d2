/*
 * Checks the LSTM cell and the stacked LSTM against a plain loop over the gate equations in double
 * precision. Sine waves serve as repeatable weights and inputs; the reference runs once per layer,
 * each layer's output feeding the next, and the input is added at the end. Edge cases cover half
 * precision, a single step, no steps, a wrong input width and a stack without layers. A last test
 * covers the gated MLP blocks: which projection types a bit width builds, and that zero input
 * gives exactly zero.
 */
#include "MLXCommon/EncodecLSTM.h"

#include <gtest/gtest.h>

#include <cmath>

#include "MLXCommon/Layers.h"

using namespace MLXCommon;

namespace {

// Values stay within -0.5 and 0.5 and depend on the arguments alone. Giving each matrix its own
// step keeps them different, so weights loaded into the wrong place would change the result.
std::vector<float> wave(std::size_t n, float step, float phase = 0.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(step * static_cast<float>(i) + phase);
    return v;
}

// One layer from zero state in double precision, written from the gate equations.
std::vector<double> referenceCell(const std::vector<float>& x, int B, int T, int I, int H, const std::vector<float>& wx,
                                  const std::vector<float>& wh, const std::vector<float>& bias) {
    auto sig = [](double v) { return 1.0 / (1.0 + std::exp(-v)); };
    std::vector<double> out(static_cast<std::size_t>(B * T * H));
    for (int b = 0; b < B; ++b) {
        // State is created anew for each batch row, so nothing carries over from one sequence to
        // the next.
        std::vector<double> h(H, 0.0), c(H, 0.0), g(4 * H);
        for (int t = 0; t < T; ++t) {
            for (int r = 0; r < 4 * H; ++r) {
                double s = bias[r];
                // Both arrays are flat and row-major. With T = 7 and I = 5, batch row 1 at step 2
                // is row 1 * 7 + 2 = 9 of x and starts at element 45.
                for (int k = 0; k < I; ++k) s += double(wx[r * I + k]) * x[(b * T + t) * I + k];
                for (int k = 0; k < H; ++k) s += double(wh[r * H + k]) * h[k];
                // All 4 * H sums are finished before h changes below; updating h within this loop
                // would let later gates see the new step's state.
                g[r] = s;
            }
            for (int k = 0; k < H; ++k) {
                // The sums lie in four blocks of H: input gate, forget gate, candidate, output
                // gate. With H = 6, unit 2 reads g[2], g[8], g[14] and g[20]. The c[k] on the
                // right is still the previous step's.
                c[k] = sig(g[H + k]) * c[k] + sig(g[k]) * std::tanh(g[2 * H + k]);
                // Uses the cell state just updated, so this line must follow the one above.
                h[k] = sig(g[3 * H + k]) * std::tanh(c[k]);
                out[(b * T + t) * H + k] = h[k];
            }
        }
    }
    return out;
}

} // namespace

TEST(EncodecLSTM, CellsMatchTheGateEquations) {
    const int B = 2, T = 7, I = 5, H = 6;
    EncodecLSTMCell cell(I, H);
    const auto wx = wave(4 * H * I, 0.7f), wh = wave(4 * H * H, 1.3f, 0.2f), bias = wave(4 * H, 2.1f, 0.5f);
    cell.update({{"Wx", Array::fromFloats({4 * H, I}, wx)}, {"Wh", Array::fromFloats({4 * H, H}, wh)},
                 {"bias", Array::fromFloats({4 * H}, bias)}});
    const auto x = wave(B * T * I, 0.31f);
    const Array y = cell(Array::fromFloats({B, T, I}, x));
    EXPECT_EQ(y.shape(), (Shape{B, T, H}));
    const auto want = referenceCell(x, B, T, I, H, wx, wh, bias);
    const auto got = y.toFloats();
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5) << i;

    // A half-precision input gives a half-precision result; T = 1 runs one step per row.
    EXPECT_EQ(cell(Array::fromFloatsAs({B, T, I}, x, DType::float16)).dtype(), DType::float16);
    // Two batch rows of one step each. Row 0 must equal the same row run alone, exactly and not
    // within a tolerance, so the batch size may not influence a row's values.
    const Array one = cell(Array::fromFloats({B, 1, I}, std::vector<float>(x.begin(), x.begin() + 2 * I)));
    const Array first = cell(Array::fromFloats({1, 1, I}, std::vector<float>(x.begin(), x.begin() + I)));
    const auto a = one.toFloats(), f = first.toFloats();
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + H), f);
    // No steps is a valid input and gives an empty result that still has H columns, whereas a last
    // dimension other than I (here 6 instead of 5) is refused.
    EXPECT_EQ(cell(Array::zeros({3, 0, I})).shape(), (Shape{3, 0, H}));
    EXPECT_THROW(cell(Array::zeros({1, 2, I + 1})), std::invalid_argument);
}

TEST(EncodecLSTM, StackWithSkipConnection) {
    const auto x = wave(2 * 4 * 8, 0.9f);
    const Array in = Array::fromFloats({2, 4, 8}, x);
    // Fresh cells hold zeros: every gate 0.5, no candidate, so the stack adds nothing.
    EXPECT_EQ(EncodecLSTMCell(8, 8)(in).toFloats(), std::vector<float>(x.size(), 0.0f));
    EXPECT_EQ(EncodecLSTM(8, 2)(in).toFloats(), x);
    std::vector<float> twice(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) twice[i] = 2 * x[i];
    // Without layers the value reaching the skip connection is the input itself, so adding the
    // input doubles it.
    EXPECT_EQ(EncodecLSTM(8, 0)(in).toFloats(), twice);

    EncodecLSTM lstm(8, 2);
    WeightMap w;
    // The layer number shifts each step (0.3 and 1.3 for Wx), so swapped layers would show. The 32
    // rows are the four gate blocks of 8 units.
    for (int l = 0; l < 2; ++l) {
        const std::string p = "lstm." + std::to_string(l) + ".";
        w.emplace(p + "Wx", Array::fromFloats({32, 8}, wave(256, 0.3f + l)));
        w.emplace(p + "Wh", Array::fromFloats({32, 8}, wave(256, 0.8f + l)));
        w.emplace(p + "bias", Array::fromFloats({32}, wave(32, 0.1f + l)));
    }
    lstm.update(w);
    const auto h0 = referenceCell(x, 2, 4, 8, 8, w.at("lstm.0.Wx").toFloats(), w.at("lstm.0.Wh").toFloats(),
                                  w.at("lstm.0.bias").toFloats());
    const auto h1 = referenceCell(std::vector<float>(h0.begin(), h0.end()), 2, 4, 8, 8, w.at("lstm.1.Wx").toFloats(),
                                  w.at("lstm.1.Wh").toFloats(), w.at("lstm.1.bias").toFloats());
    const auto y = lstm(in).toFloats();
    // The original input is added once after the last layer, not after each one.
    for (std::size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], h1[i] + x[i], 1e-5) << i;
}

TEST(GatedMLP, ZeroInputAndThePlainQuantisedForm) {
    // The gated blocks' own cases beside their numerical test: no bias anywhere, and
    // bits below 1 build plain layers.
    QuantizedMLP plain(64, 128, 64, 0);
    EXPECT_NE(dynamic_cast<Linear*>(plain.gateProj.get()), nullptr);
    EXPECT_NE(dynamic_cast<Linear*>(plain.downProj.get()), nullptr);
    EXPECT_FALSE(dynamic_cast<Linear*>(plain.upProj.get())->bias);
    QuantizedMLP packed(64, 128, 64, 4);
    EXPECT_NE(dynamic_cast<QuantizedLinear*>(packed.upProj.get()), nullptr);
    MLP mlp(64, 128);
    // Weights are stored as [outputs, inputs]: gate and up widen 64 to 128, down narrows 128 back
    // to 64.
    mlp.update({{"gateProj.weight", Array::fromFloats({128, 64}, wave(128 * 64, 0.01f))},
                {"upProj.weight", Array::fromFloats({128, 64}, wave(128 * 64, 0.02f))},
                {"downProj.weight", Array::fromFloats({64, 128}, wave(128 * 64, 0.03f))}});
    Graph g;
    EXPECT_EQ(g.compute(mlp(g, g.input(Array::zeros({3, 64})))).toFloats(), std::vector<float>(3 * 64, 0.0f));
}
