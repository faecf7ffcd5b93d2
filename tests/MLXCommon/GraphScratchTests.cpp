// A graph's plan can need more scratch than the graph's arena holds: ggml converts a whole
// operand into it when a product's weights want another input type (bfloat16 weights
// against float32 activations, without our own kernel). The scratch lives apart from the
// arena, so such a graph runs instead of aborting in ggml's allocator.
#include <gtest/gtest.h>

#include <ggml.h>

#include <cmath>

#include "MLXCommon/Graph.h"
#include "support/Waves.h"

using namespace MLXCommon;

TEST(GraphScratch, APlanLargerThanTheArenaRuns) {
    const std::int64_t depth = 4096, outputs = 8, rows = 256;  // 2 MiB of converted activations
    const auto w = Waves::wave(static_cast<std::size_t>(outputs * depth), 0.37f, 0.5f);
    const auto x = Waves::wave(static_cast<std::size_t>(rows * depth), 0.05f, 1.0f);
    Graph g(std::size_t(1) << 20);
    ggml_tensor* product = ggml_mul_mat(g.ctx(), g.input(Array::fromFloatsAs({outputs, depth}, w, DType::bfloat16)),
                                        g.input(Array::fromFloats({rows, depth}, x)));
    const Array y = g.compute(product);
    ASSERT_EQ(y.shape(), (Shape{rows, outputs}));
    const auto weights = Array::fromFloatsAs({outputs, depth}, w, DType::bfloat16).toFloats();
    const auto got = y.toFloats();
    double sum = 0, magnitude = 0;
    for (std::int64_t i = 0; i < depth; ++i) {
        sum += double(weights[i]) * x[i];
        magnitude += std::abs(double(weights[i]) * x[i]);
    }
    EXPECT_NEAR(got[0], sum, 0x1p-7 * magnitude);
}
