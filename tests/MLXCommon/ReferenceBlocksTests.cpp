// The blocks on ggml against the numpy reference (tests/tools/mlx_reference.py),
// which writes its inputs and expected outputs as a safetensors file read by our reader.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ggml.h>

#include "MLXCommon/Layers.h"
#include "MLXCommon/PreQuantizedEmbedding.h"
#include "MLXCommon/SDPA.h"
#include "MLXCommon/Safetensors.h"
#include "support/ArrayCompare.h"
#include "support/ModelFixtures.h"

using namespace MLXCommon;

namespace {

// Shares one set of reference arrays among the tests: the script runs once per suite, its file is
// read into weights_, and each test looks up inputs, weights and expected outputs by name.
class ReferenceBlocks : public testing::Test {
protected:
    static void SetUpTestSuite() {
        folder_ = std::make_unique<ModelFixtures::TemporaryFolder>();
        // Without the variable the script is sought from the current directory, so the tests must
        // then be started in the source root.
        const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
        const auto script = std::filesystem::path(source ? source : ".") / "tests/tools/mlx_reference.py";
        const auto file = folder_->path() / "reference.safetensors";
        const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'";
        // A fatal assertion returns from this function, so the file is not read after the script
        // has failed.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        weights_ = std::make_unique<WeightMap>(Safetensors::read(file));
    }
    static void TearDownTestSuite() {
        // Released in the reverse order of set-up: first the arrays, then the folder holding the
        // file they were read from.
        weights_.reset();
        folder_.reset();
    }

    static const Array& at(const std::string& key) { return weights_->at(key); }

    // The shape is checked as well as the values, so the right numbers in a wrong layout still
    // fail.
    static double relativeError(const Array& actual, const Array& expected) {
        EXPECT_EQ(actual.shape(), expected.shape());
        return ArrayCompare::relativeError(actual, expected);
    }

    // Held by pointer so that the folder and arrays can be created and released with the suite and
    // not with the program.
    static inline std::unique_ptr<ModelFixtures::TemporaryFolder> folder_;
    static inline std::unique_ptr<WeightMap> weights_;
};

} // namespace

// ggml quantises the activations to 8 bits inside its quantised products, so the
// quantised layers match the float reference within 2% of the largest output.
TEST_F(ReferenceBlocks, QuantizedLinearAtEveryBitWidth) {
    for (const int bits : {4, 5, 8}) {
        const std::string p = "linear" + std::to_string(bits);
        QuantizedLinear layer(256, 96, false, 64, bits);
        layer.update({{"weight", at(p + ".weight")}, {"scales", at(p + ".scales")}, {"biases", at(p + ".biases")}});
        // Makes sure the quantised path is the one measured: a matrix that fell back to float16
        // could also meet the tolerance below.
        EXPECT_TRUE(layer.matrix().exact()) << bits;
        Graph g;
        const Array y = g.compute(layer(g, g.input(at(p + ".x"))), 3);
        EXPECT_LT(relativeError(y, at(p + ".y")), 0.02) << bits << " bits";
    }
}

TEST_F(ReferenceBlocks, FloatFallbackForScalesOutsideHalfRange) {
    // bfloat16 scales far below float16's range take the dequantised float16 path.
    auto parts = quantize(std::vector<float>(64 * 2, 1e-9f), 2, 64, 64, 4);
    // One group of 64 per row gives scales of shape [2, 1]. The smallest positive float16 is about
    // 6e-8, so 1e-9 would become 0 there, while bfloat16 has the exponent range of float32 and
    // keeps it.
    parts.scales = Array::fromFloatsAs({2, 1}, {1e-9f, 1e-9f}, DType::bfloat16);
    QuantizedMatrix m(parts.weight, parts.scales, parts.biases, 64, 4);
    EXPECT_FALSE(m.exact());
    EXPECT_EQ(m.ggmlType(), GGML_TYPE_F16);
    // The counterpart: with the reference's ordinary scales the same class keeps the quantised
    // form.
    EXPECT_TRUE(QuantizedMatrix(at("linear4.weight"), at("linear4.scales"), at("linear4.biases"), 64, 4).exact());
}

TEST_F(ReferenceBlocks, QuantizedEmbeddingLookupAndTiedHead) {
    PreQuantizedEmbedding embed(200, 128, 64, 8);
    // Holds from construction on, before any weights are loaded.
    EXPECT_TRUE(embed.isFrozen());
    embed.update({{"weight", at("embed.weight")}, {"scales", at("embed.scales")}, {"biases", at("embed.biases")}});
    Graph g;
    // One table serves both ways: ids select rows, and hidden states are projected onto the rows
    // to give logits. The trailing numbers are the ranks of the results, which a ggml tensor does
    // not record, as it always has four dimensions.
    const auto outputs = g.compute({embed(g, g.input(at("embed.ids"))), embed.asLinear(g, g.input(at("embed.h")))}, {3, 3});
    EXPECT_LT(relativeError(outputs[0], at("embed.rows")), 1e-6);  // lookups are exact dequantisation
    EXPECT_LT(relativeError(outputs[1], at("embed.logits")), 0.02);
}

// Keys and values pass the fused kernel as float16: within 0.5% of the largest output.
TEST_F(ReferenceBlocks, AttentionWithGroupedHeadsAndMasks) {
    Graph g;
    const auto q = g.input(at("sdpa.q"));
    const auto k = g.input(at("sdpa.k"));
    const auto v = g.input(at("sdpa.v"));
    // One over the square root of the head size: 16 values per head give 1 / 4.
    const float scale = 1.0f / 4.0f;
    // Both calls share the same query, key and value nodes, so the mask is the only difference
    // between the two results.
    const auto outputs = g.compute({SDPA::attendAndMerge(g, q, k, v, scale, std::optional<Array>(at("sdpa.mask"))),
                                    SDPA::attendAndMerge(g, q, k, v, scale, SDPA::Mask::causal())},
                                   {3, 3});
    EXPECT_LT(relativeError(outputs[0], at("sdpa.out")), 5e-3);
    EXPECT_LT(relativeError(outputs[1], at("sdpa.causal")), 5e-3);

    // The projection form: heads merged to [B, L, H * D] and split again give the same result.
    Graph g2;
    const auto mq = SDPA::mergeHeads(g2, g2.input(at("sdpa.q")));
    const auto mk = SDPA::mergeHeads(g2, g2.input(at("sdpa.k")));
    const auto mv = SDPA::mergeHeads(g2, g2.input(at("sdpa.v")));
    // Merged queries are 4 * 16 = 64 wide, keys and values 2 * 16 = 32. The width alone does not
    // tell how to split it, so the head counts and size are passed along; each key and value head
    // serves two query heads.
    const Array merged = g2.compute(SDPA::multiHead(g2, mq, mk, mv, 4, 2, 16, scale, at("sdpa.mask")), 3);
    EXPECT_LT(relativeError(merged, at("sdpa.out")), 5e-3);
}

TEST_F(ReferenceBlocks, RotaryEmbeddingWithOffset) {
    Graph g;
    // The offset makes the first row position 5 instead of 0, as when a sequence continues after
    // five earlier tokens.
    const Array y = g.compute(RoPE(8)(g, g.input(at("rope.x")), 5), 4);
    EXPECT_LT(relativeError(y, at("rope.y")), 1e-5);
}

TEST_F(ReferenceBlocks, NormsConvolutionAndActivations) {
    LayerNorm layerNorm(32, 1e-5f);
    layerNorm.update({{"weight", at("norm.weight")}, {"bias", at("norm.bias")}});
    RMSNorm rmsNorm(32, 1e-6f);
    rmsNorm.update({{"weight", at("norm.weight")}});
    Conv2d conv(3, 4);
    conv.update({{"weight", at("conv.weight")}, {"bias", at("conv.bias")}});
    Graph g;
    const auto x = g.input(at("norm.x"));
    const auto a = g.input(at("act.x"));
    // Five independent results come from one graph; the ranks below follow the same order, with 4
    // for the convolution and 1 for the activations.
    const auto out = g.compute({layerNorm(g, x), rmsNorm(g, x), conv(g, g.input(at("conv.x"))), gelu(g, a), silu(g, a)},
                                {3, 3, 4, 1, 1});
    EXPECT_LT(relativeError(out[0], at("norm.layer")), 1e-5);
    EXPECT_LT(relativeError(out[1], at("norm.rms")), 1e-5);
    EXPECT_LT(relativeError(out[2], at("conv.y")), 1e-5);
    EXPECT_LT(relativeError(out[3], at("act.gelu")), 1e-4);
    EXPECT_LT(relativeError(out[4], at("act.silu")), 1e-4);
}
