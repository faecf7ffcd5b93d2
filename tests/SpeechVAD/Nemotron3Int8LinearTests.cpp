// The 8-bit kernel of the Nemotron 3 linear layers against the float product of the
// dequantised weights: shapes that leave partial row panels and token tiles, token counts
// spread over several blocks and threads, and inputs that round to zero.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "MLXCommon/Graph.h"
#include "MLXCommon/QuantizedMatrix.h"
#include "SpeechVAD/Nemotron3Int8Linear.h"
#include "support/GraphThreads.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

struct Case {
    std::int64_t inputs, outputs, tokens;
    int threads;
};


} // namespace

TEST(Nemotron3Int8Linear, MatchesTheDequantisedProduct) {
    if (!Nemotron3Int8Linear::available()) GTEST_SKIP() << "no 8-bit dot-product instructions here";
    const Case cases[] = {
        {64, 8, 2, 1},       // one group, half a row panel, two tokens
        {192, 192, 5, 3},    // three groups, a partial token tile
        {512, 1536, 37, 8},  // two token blocks over eight threads: rows split too
        {2048, 520, 70, 3},  // the wide input, a partial last panel
    };
    std::mt19937 rng(11);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.inputs << " -> " << c.outputs << " x " << c.tokens << " on " << c.threads);
        TestSupport::GraphThreadsScope threads(c.threads);
        std::vector<float> w(static_cast<std::size_t>(c.outputs * c.inputs)), x(static_cast<std::size_t>(c.tokens * c.inputs));
        std::vector<float> bias(static_cast<std::size_t>(c.outputs));
        // Weights with a group offset, so the group biases matter.
        for (float& v : w) v = 0.3f + 0.1f * normal(rng);
        for (float& v : x) v = normal(rng);
        for (float& v : bias) v = normal(rng);
        // The last token is zero: every block rounds with scale 0, leaving the bias alone.
        std::fill(x.end() - c.inputs, x.end(), 0.0f);
        const auto parts = MLXCommon::quantize(w, c.outputs, c.inputs, 64, 8, MLXCommon::DType::float16);
        Nemotron3Int8Linear layer(c.inputs, c.outputs, true);
        layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases},
                      {"bias", Array::fromFloats({c.outputs}, bias)}});
        MLXCommon::Graph graph(std::size_t(64) << 20);
        const auto y = graph.compute(layer(graph, graph.input(Array::fromFloats({1, c.tokens, c.inputs}, x))), 3);
        ASSERT_EQ(y.shape(), (MLXCommon::Shape{1, c.tokens, c.outputs}));
        const auto got = y.toFloats();

        const auto exact = MLXCommon::dequantize(parts.weight, parts.scales, parts.biases, 64, 8);
        double worst = 0, largest = 0;
        for (std::int64_t t = 0; t < c.tokens; ++t) {
            for (std::int64_t o = 0; o < c.outputs; ++o) {
                double sum = bias[o];
                for (std::int64_t k = 0; k < c.inputs; ++k) sum += double(exact[o * c.inputs + k]) * x[t * c.inputs + k];
                const float value = got[static_cast<std::size_t>(t * c.outputs + o)];
                ASSERT_TRUE(std::isfinite(value)) << t << ", " << o;
                if (t == c.tokens - 1) {
                    ASSERT_EQ(value, bias[o]) << o;
                }
                worst = std::max(worst, std::abs(value - sum));
                largest = std::max(largest, std::abs(sum));
            }
        }
        // Inputs rounded to 8 bits per block of 32: well under 1% of the largest output.
        EXPECT_LE(worst / largest, 5e-3);
    }
}
