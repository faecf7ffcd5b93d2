// A graph run in order on the calling thread, its products shared with the calling
// thread's workers, gives the bits of the same graph on ggml's threads: for every product
// kernel (8-bit rows, 4- and 5-bit rows, the tiled product), with a norm, an addition and
// a view around them, at thread counts that leave chunks ragged or outnumber them.
#include <gtest/gtest.h>

#include <cstring>
#include <ggml.h>

#include "MLXCommon/Layers.h"
#include "support/GraphThreads.h"
#include "support/Waves.h"

using namespace MLXCommon;

using Waves::wave;

namespace {

// rms_norm(x) * w, through the layer, plus x: the shape of a decoder block's half.
Array block(QuantizedLinear& layer, RMSNorm& norm, const Array& x, Graph::Schedule schedule) {
    Graph g(std::size_t(64) << 20, schedule);
    ggml_tensor* in = g.input(x);
    ggml_tensor* y = layer(g, norm(g, in));
    ggml_tensor* firstColumns = ggml_view_3d(g.ctx(), y, x.dim(2), y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
    return g.compute(ggml_add(g.ctx(), firstColumns, in), 3);
}

} // namespace

TEST(InOrderGraph, ProductsGiveTheBitsOfGgmlsThreads) {
    struct Case {
        const char* name;
        int bits;
        std::int64_t inputs, outputs, rows;
    };
    const Case cases[] = {
        {"8-bit, one row (a decode step)", 8, 256, 1031, 1},
        {"8-bit, a few rows", 8, 128, 300, 3},
        {"4-bit, one row", 4, 256, 517, 1},
        {"5-bit, two rows", 5, 128, 260, 2},
        {"8-bit, tiled rows", 8, 128, 200, 20},
        {"4-bit, tiled rows", 4, 64, 70, 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuantizedLinear layer(c.inputs, c.outputs, false, 64, c.bits);
        const auto parts = quantize(wave(static_cast<std::size_t>(c.outputs * c.inputs), 0.37f, 0.5f), c.outputs,
                                    c.inputs, 64, c.bits);
        layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
        ASSERT_TRUE(layer.matrix().exact());
        RMSNorm norm(c.inputs);
        norm.update({{"weight", Array::fromFloats({c.inputs}, wave(static_cast<std::size_t>(c.inputs), 0.1f, 1.0f))}});
        const Array x = Array::fromFloats({1, c.rows, c.inputs}, wave(static_cast<std::size_t>(c.rows * c.inputs), 0.05f, 1.0f));
        Array expected;
        {
            TestSupport::GraphThreadsScope threads(4);
            expected = block(layer, norm, x, Graph::Schedule::parallelNodes);
        }
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            TestSupport::GraphThreadsScope scope(threads);
            const Array got = block(layer, norm, x, Graph::Schedule::inOrder);
            ASSERT_EQ(got.shape(), expected.shape());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.nbytes()), 0);
        }
    }
}
