#include "SpeechVAD/Segmentation.h"

#include <ggml.h>

#include <algorithm>
#include <stdexcept>

#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/Graph.h"

namespace SpeechVAD {

using MLXCommon::DType;
using MLXCommon::Graph;

namespace {

std::vector<std::unique_ptr<LSTMLayer>> stackLayers(const SegmentationConfig& c) {
    std::vector<std::unique_ptr<LSTMLayer>> layers;
    for (int k = 0; k < c.lstmNumLayers(); ++k) {
        const int input = k == 0 ? c.sincnetFilters().back() : 2 * c.lstmHiddenSize();
        layers.push_back(std::make_unique<LSTMLayer>(input, c.lstmHiddenSize()));
    }
    return layers;
}

std::int64_t convLength(std::int64_t length, int kernel, int stride) {
    return length < kernel ? 0 : (length - kernel) / stride + 1;
}

} // namespace

InstanceNorm::InstanceNorm(std::int64_t dims)
    : dimensions(dims), weight(Array::fromFloats({dims}, std::vector<float>(static_cast<std::size_t>(dims), 1.0f))),
      bias(Array::zeros({dims})) {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Conv1dLayer::Conv1dLayer(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, bool withBias)
    : Conv1d(inputs, outputs, kernel, withBias), inputs_(inputs), outputs_(outputs), kernel_(kernel), stride_(stride) {}

const Array& Conv1dLayer::kernelMajor() const {
    if (permutedFrom_ != weight.data()) {
        permutedFrom_ = weight.data();
        if (weight.shape() == MLXCommon::Shape{outputs_, kernel_, inputs_} && weight.dtype() == DType::float32) {
            permuted_ = MLXCommon::CommonWeightLoader::transposed(weight, {0, 2, 1});
        } else {
            permuted_ = Array();
        }
    }
    return permuted_;
}

SincNet::SincNet(const SegmentationConfig& config) {
    const auto& filters = config.sincnetFilters();
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const int inputs = i == 0 ? 1 : filters[i - 1];
        conv.push_back(std::make_unique<Conv1dLayer>(inputs, filters[i], config.sincnetKernelSizes()[i],
                                                     config.sincnetStrides()[i]));
        norm.push_back(std::make_unique<InstanceNorm>(filters[i]));
    }
    registerModule("wav_norm", wavNorm);
    registerModules("conv", conv);
    registerModules("norm", norm);
}

Array SincNet::operator()(const Array& x) const {
    if (x.ndim() != 3 || x.dim(1) != 1) throw std::invalid_argument("SincNet input must be [batch, 1, samples]");
    const Array xf = x.dtype() == DType::float32 ? x : x.astype(DType::float32);
    const std::int64_t batches = x.dim(0), samples = x.dim(2);
    std::vector<float> out;
    std::int64_t channels = 0, frames = 0;
    for (std::int64_t b = 0; b < batches; ++b) {
        Graph graph;
        ggml_context* ctx = graph.ctx();
        auto owner = std::make_shared<Array>(xf);
        ggml_tensor* h = graph.inputRaw(GGML_TYPE_F32, {samples, 1}, owner, xf.data<float>() + b * samples);
        // Channels-first inside the graph (ne [time, channels]): normalisation and pooling run over ne0.
        auto affine = [&](ggml_tensor* t, const InstanceNorm& n) {
            ggml_tensor* w = ggml_reshape_2d(ctx, graph.input(n.weight), 1, n.dimensions);
            ggml_tensor* bias = ggml_reshape_2d(ctx, graph.input(n.bias), 1, n.dimensions);
            return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, t, 1e-5f), w), bias);
        };
        h = affine(h, wavNorm);
        for (std::size_t i = 0; i < conv.size(); ++i) {
            const Conv1dLayer& c = *conv[i];
            const Array& k = c.kernelMajor();
            if (k.size() == 0) throw std::runtime_error("convolution " + std::to_string(i) + " has no weights");
            if (h->ne[0] < c.kernel()) throw std::invalid_argument("window too short for the front end");
            ggml_tensor* kernel = graph.input(k);  // ne [K, I, O]
            ggml_tensor* cols;
            if (c.inputs() == 1) {
                // One input channel: every column is a slice of the waveform, so a view with
                // overlapping rows stands for im2col (whose copy runs on one thread). ggml
                // sizes a view as if its rows did not overlap, so the waveform is placed at
                // the start of a tensor of that size, the rest never touched.
                const std::int64_t columns = (h->ne[0] - c.kernel()) / c.stride() + 1;
                ggml_tensor* room = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, std::max(h->ne[0], c.kernel() * columns));
                ggml_tensor* placed = ggml_cpy(ctx, h, ggml_view_1d(ctx, room, h->ne[0], 0));
                cols = ggml_view_2d(ctx, placed, c.kernel(), columns, static_cast<std::size_t>(c.stride()) * sizeof(float), 0);
            } else {
                cols = ggml_im2col(ctx, kernel, h, c.stride(), 0, 0, 0, 1, 0, false, GGML_TYPE_F32);
            }
            ggml_tensor* flat = ggml_reshape_2d(ctx, kernel, c.kernel() * c.inputs(), c.outputs());
            ggml_tensor* y = ggml_mul_mat(ctx, cols, flat);  // ne [T', O]
            y = ggml_add(ctx, y, ggml_reshape_2d(ctx, graph.input(*c.bias), 1, c.outputs()));
            if (i == 0) y = ggml_abs(ctx, y);
            if (y->ne[0] < 3) throw std::invalid_argument("window too short for the front end");
            y = ggml_pool_1d(ctx, y, GGML_OP_POOL_MAX, 3, 3, 0);
            y = affine(y, *norm[i]);
            h = ggml_leaky_relu(ctx, y, 0.01f, false);
        }
        const Array result = graph.compute(h, 2);  // [C, F]
        channels = result.dim(0);
        frames = result.dim(1);
        out.insert(out.end(), result.data<float>(), result.data<float>() + result.size());
    }
    return Array::fromFloats({batches, channels, frames}, out);
}

SegmentationModel::SegmentationModel(const SegmentationConfig& config)
    : sincnet(config), lstmFwd(stackLayers(config)), lstmBwd(stackLayers(config)),
      classifier(config.linearHiddenSize(), config.numClasses()), config_(config) {
    for (int k = 0; k < config.linearNumLayers(); ++k) {
        const int inputs = k == 0 ? 2 * config.lstmHiddenSize() : config.linearHiddenSize();
        linear.push_back(std::make_unique<MLXCommon::Linear>(inputs, config.linearHiddenSize()));
    }
    registerModule("sincnet", sincnet);
    registerModule("lstm_fwd", lstmFwd);
    registerModule("lstm_bwd", lstmBwd);
    registerModules("linear", linear);
    registerModule("classifier", classifier);
}

Array SegmentationModel::recurrent(const Array& features, std::vector<Array>* layers) const {
    // [B, C, F] from the front end -> [B, F, C] time-major.
    const Array timeMajor = MLXCommon::CommonWeightLoader::transposed(features, {0, 2, 1});
    return runBiLSTM(timeMajor, lstmFwd, lstmBwd, layers);
}

Array SegmentationModel::head(const Array& hidden) const {
    const std::int64_t batches = hidden.dim(0), frames = hidden.dim(1);
    Graph graph(std::size_t(64) << 20);
    ggml_context* ctx = graph.ctx();
    ggml_tensor* h = ggml_reshape_2d(ctx, graph.input(hidden), hidden.dim(2), batches * frames);
    for (const auto& layer : linear) h = ggml_leaky_relu(ctx, (*layer)(graph, h), 0.01f, false);
    ggml_tensor* p = ggml_soft_max(ctx, classifier(graph, h));
    const Array out = graph.compute(p, 2);
    return out.reshaped({batches, frames, config_.numClasses()});
}

Array SegmentationModel::operator()(const Array& x) const { return head(recurrent(frontEnd(x))); }

Array SegmentationModel::speechProbability(const Array& probabilities) {
    const std::int64_t batches = probabilities.dim(0), frames = probabilities.dim(1), classes = probabilities.dim(2);
    const std::vector<float> p = probabilities.toFloats();
    std::vector<float> out(static_cast<std::size_t>(batches * frames));
    for (std::int64_t i = 0; i < batches * frames; ++i) out[static_cast<std::size_t>(i)] = 1.0f - p[static_cast<std::size_t>(i * classes)];
    return Array::fromFloats({batches, frames}, out);
}

std::int64_t SegmentationModel::frameCount(std::int64_t samples) const {
    std::int64_t length = samples;
    for (std::size_t i = 0; i < config_.sincnetFilters().size(); ++i) {
        length = convLength(length, config_.sincnetKernelSizes()[i], config_.sincnetStrides()[i]);
        length = convLength(length, 3, 3);
    }
    return length;
}

Array maxPool1d(const Array& x, int kernelSize, int stride) {
    const std::int64_t L = x.dim(-2), C = x.dim(-1);
    const std::int64_t n = convLength(L, kernelSize, stride);
    const std::int64_t outer = x.size() / std::max<std::int64_t>(1, L * C);
    const std::vector<float> v = x.toFloats();
    std::vector<float> out(static_cast<std::size_t>(outer * n * C));
    for (std::int64_t o = 0; o < outer; ++o) {
        for (std::int64_t t = 0; t < n; ++t) {
            for (std::int64_t c = 0; c < C; ++c) {
                float m = v[static_cast<std::size_t>((o * L + t * stride) * C + c)];
                for (int j = 1; j < kernelSize; ++j) {
                    m = std::max(m, v[static_cast<std::size_t>((o * L + t * stride + j) * C + c)]);
                }
                out[static_cast<std::size_t>((o * n + t) * C + c)] = m;
            }
        }
    }
    MLXCommon::Shape shape = x.shape();
    shape[shape.size() - 2] = n;
    return Array::fromFloats(shape, out);
}

} // namespace SpeechVAD
