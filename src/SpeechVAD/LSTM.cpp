#include "SpeechVAD/LSTM.h"

#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "MLXCommon/Graph.h"

namespace SpeechVAD {

using MLXCommon::Graph;

namespace {

Array uniform(MLXCommon::Shape shape, float bound, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-bound, bound);
    std::vector<float> values(static_cast<std::size_t>(MLXCommon::elementCount(shape)));
    for (auto& v : values) v = dist(rng);
    return Array::fromFloats(std::move(shape), values);
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

} // namespace

LSTMLayer::LSTMLayer(std::int64_t inputSize, std::int64_t hiddenSize)
    : inputSize_(inputSize), hiddenSize_(hiddenSize) {
    std::mt19937 rng(static_cast<unsigned>(inputSize * 7919 + hiddenSize));
    const float bound = 1.0f / std::sqrt(static_cast<float>(hiddenSize));
    wx = uniform({4 * hiddenSize, inputSize}, bound, rng);
    wh = uniform({4 * hiddenSize, hiddenSize}, bound, rng);
    bias = uniform({4 * hiddenSize}, bound, rng);
    registerParameter("Wx", wx);
    registerParameter("Wh", wh);
    registerParameter("bias", bias);
    parametersChanged();
}

void LSTMLayer::parametersChanged() {
    const std::int64_t G = 4 * hiddenSize_, H = hiddenSize_;
    whColumns_.clear();
    if (wh.ndim() != 2 || wh.dim(0) != G || wh.dim(1) != H) return;
    const Array w = wh.dtype() == MLXCommon::DType::float32 ? wh : wh.astype(MLXCommon::DType::float32);
    const float* src = w.data<float>();
    whColumns_.resize(static_cast<std::size_t>(G * H));
    for (std::int64_t r = 0; r < G; ++r)
        for (std::int64_t k = 0; k < H; ++k) whColumns_[static_cast<std::size_t>(k * G + r)] = src[r * H + k];
}

std::vector<float> LSTMLayer::project(const float* x, std::int64_t steps) const {
    return std::move(projectAll({this}, x, steps).front());
}

std::vector<std::vector<float>> LSTMLayer::projectAll(const std::vector<const LSTMLayer*>& layers, const float* x,
                                                      std::int64_t steps) {
    if (steps == 0 || layers.empty()) return std::vector<std::vector<float>>(layers.size());
    const std::int64_t inputs = layers.front()->inputSize_;
    // Per layer the product and the sum of [4H, steps]; the input and the weights are used in place.
    std::size_t bytes = std::size_t(8) << 20;
    for (const LSTMLayer* layer : layers) {
        if (layer->inputSize_ != inputs) throw std::invalid_argument("LSTM layers of different input sizes");
        bytes += static_cast<std::size_t>(2 * steps * 4 * layer->hiddenSize_) * sizeof(float);
    }
    Graph graph(bytes);
    ggml_context* ctx = graph.ctx();
    ggml_tensor* input = graph.inputRaw(GGML_TYPE_F32, {inputs, steps}, nullptr, x);
    std::vector<ggml_tensor*> outputs;
    for (const LSTMLayer* layer : layers) {
        outputs.push_back(ggml_add(ctx, ggml_mul_mat(ctx, graph.input(layer->wx), input), graph.input(layer->bias)));
    }
    std::vector<std::vector<float>> result;
    for (const Array& out : graph.compute(outputs, std::vector<int>(outputs.size(), 2))) {
        result.emplace_back(out.data<float>(), out.data<float>() + out.size());
    }
    return result;
}

void LSTMLayer::step(float* gates, float* h, float* c, bool hasState) const {
    const std::int64_t H = hiddenSize_, G = 4 * H;
    if (hasState) {
        if (whColumns_.size() != static_cast<std::size_t>(G * H)) throw std::logic_error("LSTM step without weights");
        // Eight independent sums per vector instead of one dependent chain per gate.
        using V = float __attribute__((vector_size(32)));
        const std::int64_t vectorEnd = G - G % 8;
        for (std::int64_t k = 0; k < H; ++k) {
            const float s = h[k];
            const float* column = whColumns_.data() + k * G;
            for (std::int64_t r = 0; r < vectorEnd; r += 8) {
                V g, w;
                std::memcpy(&g, gates + r, sizeof g);
                std::memcpy(&w, column + r, sizeof w);
                g += w * s;
                std::memcpy(gates + r, &g, sizeof g);
            }
            for (std::int64_t r = vectorEnd; r < G; ++r) gates[r] += column[r] * s;
        }
    }
    for (std::int64_t k = 0; k < H; ++k) {
        const float i = sigmoid(gates[k]);
        const float f = sigmoid(gates[H + k]);
        const float candidate = std::tanh(gates[2 * H + k]);
        const float o = sigmoid(gates[3 * H + k]);
        c[k] = hasState ? f * c[k] + i * candidate : i * candidate;
        h[k] = o * std::tanh(c[k]);
    }
}

void LSTMLayer::recur(const float* projections, std::int64_t steps, bool reverse, float* out,
                      std::int64_t outStride) const {
    const std::int64_t H = hiddenSize_;
    std::vector<float> h(static_cast<std::size_t>(H), 0.0f), c(static_cast<std::size_t>(H), 0.0f);
    std::vector<float> gates(static_cast<std::size_t>(4 * H));
    for (std::int64_t n = 0; n < steps; ++n) {
        const std::int64_t t = reverse ? steps - 1 - n : n;
        std::copy(projections + t * 4 * H, projections + (t + 1) * 4 * H, gates.begin());
        step(gates.data(), h.data(), c.data(), n > 0);
        std::copy(h.begin(), h.end(), out + t * outStride);
    }
}

Array LSTMLayer::operator()(const Array& x) const {
    if (x.ndim() < 2 || x.dim(-1) != inputSize_) {
        throw std::invalid_argument("LSTM input " + MLXCommon::shapeText(x.shape()) + " does not end in " +
                                    std::to_string(inputSize_) + " features");
    }
    const Array xf = x.dtype() == MLXCommon::DType::float32 ? x : x.astype(MLXCommon::DType::float32);
    const std::int64_t T = x.dim(-2);
    const std::int64_t batches = x.size() / std::max<std::int64_t>(1, T * inputSize_);
    MLXCommon::Shape shape = x.shape();
    shape.back() = hiddenSize_;
    std::vector<float> out(static_cast<std::size_t>(batches * T * hiddenSize_));
    const auto projections = project(xf.data<float>(), batches * T);
    for (std::int64_t b = 0; b < batches; ++b) {
        recur(projections.data() + b * T * 4 * hiddenSize_, T, false, out.data() + b * T * hiddenSize_, hiddenSize_);
    }
    return Array::fromFloats(shape, out);
}

LSTMStack::LSTMStack(std::vector<std::unique_ptr<LSTMLayer>> list) : layers(std::move(list)) {
    registerModules("layers", layers);
}

Array runBiLSTM(const Array& x, const LSTMStack& fwd, const LSTMStack& bwd, std::vector<Array>* layerOutputs) {
    if (fwd.layers.empty()) return x;
    if (bwd.layers.size() < fwd.layers.size()) throw std::invalid_argument("backward LSTM stack is shallower");
    Array current = x.dtype() == MLXCommon::DType::float32 ? x : x.astype(MLXCommon::DType::float32);
    for (std::size_t k = 0; k < fwd.layers.size(); ++k) {
        const LSTMLayer& f = *fwd.layers[k];
        const LSTMLayer& b = *bwd.layers[k];
        const std::int64_t T = current.dim(-2);
        const std::int64_t features = current.dim(-1);
        if (features != f.inputSize() || features != b.inputSize() || f.hiddenSize() != b.hiddenSize()) {
            throw std::invalid_argument("LSTM layer " + std::to_string(k) + " does not fit its input");
        }
        const std::int64_t H = f.hiddenSize();
        const std::int64_t batches = current.size() / std::max<std::int64_t>(1, T * features);
        std::vector<float> out(static_cast<std::size_t>(batches * T * 2 * H));
        const float* in = current.data<float>();
        // Projecting is per step, so the backward direction projects in forward order
        // and runs its recurrence from the last step.
        // One graph for both: two graphs side by side would each spin all graph threads.
        auto projections = LSTMLayer::projectAll({&f, &b}, in, batches * T);
        const std::vector<float>& pf = projections[0];
        const std::vector<float>& pb = projections[1];
        // Sequence 2n is row n forwards, 2n + 1 the same row backwards.
        const std::int64_t sequences = 2 * batches;
        std::atomic<std::int64_t> next{0};
        const auto work = [&] {
            for (std::int64_t q; (q = next.fetch_add(1)) < sequences;) {
                const std::int64_t n = q / 2;
                float* o = out.data() + n * T * 2 * H;
                if (q % 2 == 0) {
                    f.recur(pf.data() + n * T * 4 * H, T, false, o, 2 * H);
                } else {
                    b.recur(pb.data() + n * T * 4 * H, T, true, o + H, 2 * H);
                }
            }
        };
        std::vector<std::thread> helpers;
        const std::int64_t threads = std::min<std::int64_t>(sequences, MLXCommon::Graph::threads());
        for (std::int64_t i = 1; i < threads; ++i) helpers.emplace_back(work);
        work();
        for (auto& t : helpers) t.join();
        MLXCommon::Shape shape = current.shape();
        shape.back() = 2 * H;
        current = Array::fromFloats(shape, out);
        if (layerOutputs) layerOutputs->push_back(current);
    }
    return current;
}

} // namespace SpeechVAD
