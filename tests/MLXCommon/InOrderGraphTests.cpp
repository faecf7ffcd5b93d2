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

// A graph prepared once and run again after its input's bytes were rewritten, the thread
// count changing between runs, gives what a graph built for each input gives.
TEST(InOrderGraph, APreparedGraphRunsAgainOnItsRewrittenInput) {
    constexpr std::int64_t inputs = 128, outputs = 300;
    QuantizedLinear layer(inputs, outputs, false, 64, 8);
    const auto parts = quantize(wave(static_cast<std::size_t>(outputs * inputs), 0.37f, 0.5f), outputs, inputs, 64, 8);
    layer.update({{"weight", parts.weight}, {"scales", parts.scales}, {"biases", parts.biases}});
    RMSNorm norm(inputs);
    for (const auto schedule : {Graph::Schedule::inOrder, Graph::Schedule::parallelNodes}) {
        SCOPED_TRACE(schedule == Graph::Schedule::inOrder ? "in order" : "parallel nodes");
        auto values = std::make_shared<std::vector<float>>(static_cast<std::size_t>(inputs), 0.0f);
        Graph g(std::size_t(64) << 20, schedule);
        ggml_tensor* in = g.inputRaw(GGML_TYPE_F32, {inputs, 1, 1}, values, values->data());
        ggml_tensor* y = layer(g, norm(g, in));
        ggml_tensor* firstColumns = ggml_view_3d(g.ctx(), y, inputs, y->ne[1], y->ne[2], y->nb[1], y->nb[2], 0);
        g.prepare({ggml_add(g.ctx(), firstColumns, in)}, {3});
        const struct {
            float step;
            int threads;
        } runs[] = {{0.05f, 1}, {0.11f, 4}, {0.23f, 4}, {0.31f, 2}};
        for (const auto& r : runs) {
            SCOPED_TRACE(r.threads);
            TestSupport::GraphThreadsScope threads(r.threads);
            const auto x = wave(static_cast<std::size_t>(inputs), r.step, 1.0f);
            std::copy(x.begin(), x.end(), values->begin());
            const Array got = g.run().front();
            const Array expected = block(layer, norm, Array::fromFloats({1, 1, inputs}, x), schedule);
            ASSERT_EQ(got.shape(), expected.shape());
            EXPECT_EQ(std::memcmp(got.data(), expected.data(), got.nbytes()), 0);
        }
    }
}
