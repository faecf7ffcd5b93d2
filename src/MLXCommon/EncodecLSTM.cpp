/*
 * Runs LSTM layers over whole batches of sequences on the CPU. A cell splits the work in two: the
 * part of the gates that depends only on the input is computed for all steps at once in a Graph,
 * then a plain loop adds the part that depends on the previous output, step by step. The stack
 * feeds each cell's output to the next and adds the original input at the end.
 */
#include "MLXCommon/EncodecLSTM.h"

#include <ggml.h>

#include <cmath>
#include <stdexcept>

#include "MLXCommon/Graph.h"

namespace MLXCommon {

namespace {
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }
Array asFloat32(const Array& a) { return a.dtype() == DType::float32 ? a : a.astype(DType::float32); }
} // namespace

EncodecLSTMCell::EncodecLSTMCell(std::int64_t inputSize, std::int64_t hiddenSize)
    : Wx(Array::zeros({4 * hiddenSize, inputSize})), Wh(Array::zeros({4 * hiddenSize, hiddenSize})),
      bias(Array::zeros({4 * hiddenSize})), inputSize_(inputSize), hiddenSize_(hiddenSize) {
    registerParameter("Wx", Wx);
    registerParameter("Wh", Wh);
    registerParameter("bias", bias);
}

Array EncodecLSTMCell::operator()(const Array& x) const {
    if (x.ndim() != 3 || x.dim(2) != inputSize_) {
        throw std::invalid_argument("LSTM input " + shapeText(x.shape()) + " is not [B, T, " +
                                    std::to_string(inputSize_) + "]");
    }
    const std::int64_t B = x.dim(0), T = x.dim(1), H = hiddenSize_, G = 4 * H;
    // An empty batch or sequence returns here, before a graph with zero-sized tensors is built.
    if (B == 0 || T == 0) return Array::zeros({B, T, H}, x.dtype());

    // xp = x Wx^T + bias for every step of every row at once: ne [4H, T, B].
    Graph graph(static_cast<std::size_t>(B * T * (G + inputSize_)) * sizeof(float) + (std::size_t(8) << 20));
    ggml_context* ctx = graph.ctx();
    ggml_tensor* in = graph.input(asFloat32(x));
    ggml_tensor* xp = ggml_add(ctx, ggml_mul_mat(ctx, graph.input(asFloat32(Wx)), in), graph.input(asFloat32(bias)));
    const Array projections = graph.compute(xp, 3);

    const Array wh = asFloat32(Wh);
    const float* w = wh.data<float>();
    std::vector<float> out(static_cast<std::size_t>(B * T * H));
    std::vector<float> gates(static_cast<std::size_t>(G));
    for (std::int64_t b = 0; b < B; ++b) {
        // State starts at zero for each batch row, so rows do not affect one another and nothing
        // carries over between calls.
        std::vector<float> h(static_cast<std::size_t>(H), 0.0f), c(static_cast<std::size_t>(H), 0.0f);
        for (std::int64_t t = 0; t < T; ++t) {
            const float* p = projections.data<float>() + (b * T + t) * G;
            // All 4H gate sums must be finished before the loop below overwrites h, since each sum
            // reads the whole output of the previous step.
            for (std::int64_t r = 0; r < G; ++r) {
                const float* row = w + r * H;
                float sum = p[r];
                for (std::int64_t k = 0; k < H; ++k) sum += row[k] * h[k];
                gates[r] = sum;
            }
            float* o = out.data() + (b * T + t) * H;
            for (std::int64_t k = 0; k < H; ++k) {
                // With H = 2, gates[0..1] are input, [2..3] forget, [4..5] candidate and [6..7]
                // output. c[k] is updated before h[k], which is taken from the new cell value.
                const float i = sigmoid(gates[k]), f = sigmoid(gates[H + k]);
                const float g = std::tanh(gates[2 * H + k]), og = sigmoid(gates[3 * H + k]);
                c[k] = f * c[k] + i * g;
                h[k] = og * std::tanh(c[k]);
                o[k] = h[k];
            }
        }
    }
    Array result = Array::fromFloats({B, T, H}, out);
    return x.dtype() == DType::float32 ? result : result.astype(x.dtype());
}

EncodecLSTM::EncodecLSTM(std::int64_t dimension, int numLayers) {
    for (int i = 0; i < numLayers; ++i) lstm.push_back(std::make_unique<EncodecLSTMCell>(dimension, dimension));
    registerModules("lstm", lstm);
}

Array EncodecLSTM::operator()(const Array& x) const {
    Array y = x;
    for (const auto& cell : lstm) y = (*cell)(y);
    // The cells keep the width, so y and x have the same length and one index serves both.
    const std::vector<float> a = y.toFloats(), b = x.toFloats();
    std::vector<float> sum(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) sum[i] = a[i] + b[i];
    Array result = Array::fromFloats(x.shape(), sum);
    return x.dtype() == DType::float32 ? result : result.astype(x.dtype());
}

} // namespace MLXCommon
