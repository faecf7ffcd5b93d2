/*
 * Runs the speech segmentation network, from waveform windows [B, 1, samples] to class
 * probabilities [B, frames, classes]. SincNet normalises the waveforms and applies convolution,
 * pooling and normalisation stages in one ggml graph; recurrent swaps its output to time-major and
 * runs the two LSTM stacks; head applies the linear layers and a softmax to each frame. The
 * convolutions are written as matrix products over overlapping views, so the padding in
 * columnKernel, the sizes in SincNet's call and the layouts of the two custom operations depend on
 * each other and must change together. frameCount repeats the length arithmetic without running
 * anything.
 */
#include "SpeechVAD/Segmentation.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "MLXCommon/CommonWeightLoader.h"
#include "MLXCommon/Graph.h"

namespace SpeechVAD {

using MLXCommon::DType;
using MLXCommon::Graph;

namespace {

// The model calls this twice, for forward and backward. Layers after the first take twice the
// hidden size, as they read both directions of the layer below joined together.
std::vector<std::unique_ptr<LSTMLayer>> stackLayers(const SegmentationConfig& c) {
    std::vector<std::unique_ptr<LSTMLayer>> layers;
    for (int k = 0; k < c.lstmNumLayers(); ++k) {
        const int input = k == 0 ? c.sincnetFilters().back() : 2 * c.lstmHiddenSize();
        layers.push_back(std::make_unique<LSTMLayer>(input, c.lstmHiddenSize()));
    }
    return layers;
}

// Output length without padding, 0 if the input is shorter than the kernel. A kernel and stride of
// 3 amount to length / 3: 10 gives (10 - 3) / 3 + 1 = 3.
std::int64_t convLength(std::int64_t length, int kernel, int stride) {
    return length < kernel ? 0 : (length - kernel) / stride + 1;
}

} // namespace

// Weight 1 and bias 0 leave the normalised values unchanged until real parameters are loaded.
InstanceNorm::InstanceNorm(std::int64_t dims)
    : dimensions(dims), weight(Array::fromFloats({dims}, std::vector<float>(static_cast<std::size_t>(dims), 1.0f))),
      bias(Array::zeros({dims})) {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Conv1dLayer::Conv1dLayer(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, bool withBias)
    : Conv1d(inputs, outputs, kernel, withBias), inputs_(inputs), outputs_(outputs), kernel_(kernel), stride_(stride) {}

// Reorders the stored [outputs, taps, inputs] to [outputs, inputs, taps]. The result is cached
// under the address of the weight data, so newly loaded weights at another address are reordered
// at the next call. A weight of unexpected shape or type gives an empty array.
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

// Flattens each output's kernel into one row that lines up with the columns in SincNet's views,
// cached by weight address like kernelMajor. An empty result means that the weight does not have
// the expected shape, which SincNet reports as missing weights.
const Array& Conv1dLayer::columnKernel() const {
    if (columnsFrom_ != weight.data()) {
        columnsFrom_ = weight.data();
        columns_ = Array();
        if (weight.shape() == MLXCommon::Shape{outputs_, kernel_, inputs_}) {
            // Rows of a multiple of 8, the unit of ggml's tiled float product: the taps padded
            // for one input channel, else the channels of every tap.
            const std::int64_t taps = inputs_ == 1 ? (kernel_ + 7) / 8 * 8 : kernel_;
            // For example 251 taps over one channel become a row of 256, and 5 taps over 60
            // channels become 5 x 64 = 320.
            const std::int64_t channels = inputs_ == 1 ? 1 : (inputs_ + 7) / 8 * 8;
            const std::vector<float> w = weight.toFloats();
            std::vector<float> padded(static_cast<std::size_t>(outputs_ * taps * channels), 0.0f);
            for (std::int64_t o = 0; o < outputs_; ++o) {
                for (std::int64_t k = 0; k < kernel_; ++k) {
                    // Copies the inputs of one tap and leaves the padding behind them zero, so
                    // padded positions add nothing to the product.
                    std::copy_n(w.begin() + (o * kernel_ + k) * inputs_, inputs_,
                                padded.begin() + (o * taps + k) * channels);
                }
            }
            columns_ = Array::fromFloats({outputs_, taps * channels}, padded);
        }
    }
    return columns_;
}

SincNet::SincNet(const SegmentationConfig& config) {
    const auto& filters = config.sincnetFilters();
    for (std::size_t i = 0; i < filters.size(); ++i) {
        // Each stage reads as many channels as the one before it produces; the first reads the
        // mono waveform.
        const int inputs = i == 0 ? 1 : filters[i - 1];
        conv.push_back(std::make_unique<Conv1dLayer>(inputs, filters[i], config.sincnetKernelSizes()[i],
                                                     config.sincnetStrides()[i]));
        norm.push_back(std::make_unique<InstanceNorm>(filters[i]));
    }
    registerModule("wav_norm", wavNorm);
    registerModules("conv", conv);
    registerModules("norm", norm);
}

namespace {

// Mean and weight / standard deviation of n values, summed in double.
struct Normalisation {
    float mean, scale;
};

// Uses the variance over n, not n - 1, and needs n of at least 1. The 1e-5 inside the root keeps
// the scale finite for constant input, where every difference is 0 and the output is just the
// bias.
Normalisation normalisation(const float* v, std::int64_t n, float weight) {
    double sum = 0;
    for (std::int64_t i = 0; i < n; ++i) sum += v[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0;
    for (std::int64_t i = 0; i < n; ++i) squares += (v[i] - mean) * (v[i] - mean);
    return {static_cast<float>(mean), weight / std::sqrt(static_cast<float>(squares / static_cast<double>(n)) + 1e-5f)};
}

// The waveform normalisation, written for the first convolution's column view: window b
// at b * pitch, each followed by zeros up to the next, and zeros after the last window.
struct WaveLayout {
    std::int64_t samples, pitch, windows;
    float weight, bias;
};

// ggml calls this once per task. Task ith takes windows ith, ith + nth and so on, so no two tasks
// write the same floats.
void normaliseWaves(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto& l = *static_cast<const WaveLayout*>(userdata);
    const ggml_tensor* x = dst->src[0];
    float* out = static_cast<float*>(dst->data);
    for (std::int64_t b = ith; b < l.windows; b += nth) {
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + b * x->nb[1]);
        const auto [m, scale] = normalisation(in, l.samples, l.weight);
        float* o = out + b * l.pitch;
        for (std::int64_t i = 0; i < l.samples; ++i) o[i] = (in[i] - m) * scale + l.bias;
        std::fill(o + l.samples, o + l.pitch, 0.0f);
    }
    // One task alone clears the tail behind the last window. The last rows of the first
    // convolution's view reach into it.
    if (ith == 0) std::fill(out + l.windows * l.pitch, out + dst->ne[0], 0.0f);
}

// After a convolution: bias, |x| for the first, max-pooling by 3, normalisation over time
// with weight and bias, leaky ReLU; one channel of one window per task. The output is
// time-major with channels padded by zeros to `stride` (the next convolution's column
// view), or channels-first for the last.
struct PoolStage {
    // For the channels-first output, stride equals channels and there are no padding rows. The
    // three pointers are borrowed and must stay valid until the graph has run.
    bool absolute;
    bool timeMajor;
    std::int64_t channels, stride, frames;
    const float* convBias;
    const float* weight;
    const float* bias;
};

void poolNormalise(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto& p = *static_cast<const PoolStage*>(userdata);
    const ggml_tensor* y = dst->src[0];  // [columns, C, B], rows strided
    const std::int64_t frames = p.frames, rows = p.stride * y->ne[2];
    // Scratch space for one channel, one per worker thread, so tasks do not share it and it is not
    // allocated anew for each row.
    thread_local std::vector<float> pooled;
    pooled.resize(static_cast<std::size_t>(frames));
    float* out = static_cast<float*>(dst->data);
    for (std::int64_t r = ith; r < rows; r += nth) {
        // A row number encodes window and channel: with a stride of 64, row 130 is channel 2 of
        // window 2.
        const std::int64_t ch = r % p.stride, b = r / p.stride;
        // Time-major: element t of the row at (b * frames + t) * stride + ch.
        float* o = p.timeMajor ? out + b * frames * p.stride + ch : out + (b * p.channels + ch) * frames;
        const std::int64_t step = p.timeMajor ? p.stride : 1;
        // Padding channels must be written as zeros too, because the next convolution reads them
        // as part of its columns.
        if (ch >= p.channels) {
            for (std::int64_t t = 0; t < frames; ++t) o[t * step] = 0.0f;
            continue;
        }
        const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(y->data) + ch * y->nb[1] + b * y->nb[2]);
        const float shift = p.convBias[ch];
        for (std::int64_t t = 0; t < frames; ++t) {
            float m = -std::numeric_limits<float>::infinity();
            for (int j = 0; j < 3; ++j) {
                // The bias is added before the absolute value is taken; the other order would give
                // a different result. Since frames is columns / 3, the index stays within the
                // window's columns, and one or two left over are ignored.
                const float v = in[3 * t + j] + shift;
                m = std::max(m, p.absolute ? std::fabs(v) : v);
            }
            pooled[static_cast<std::size_t>(t)] = m;
        }
        const auto [m, scale] = normalisation(pooled.data(), frames, p.weight[ch]);
        for (std::int64_t t = 0; t < frames; ++t) {
            const float v = (pooled[static_cast<std::size_t>(t)] - m) * scale + p.bias[ch];
            o[t * step] = v > 0 ? v : 0.01f * v;
        }
    }
}

// The next multiple of unit, for n of zero or more: 60 with unit 8 gives 64, and 64 stays 64.
std::int64_t roundUp(std::int64_t n, std::int64_t unit) { return (n + unit - 1) / unit * unit; }

} // namespace

Array SincNet::operator()(const Array& x) const {
    if (x.ndim() != 3 || x.dim(1) != 1) throw std::invalid_argument("SincNet input must be [batch, 1, samples]");
    const Array xf = x.dtype() == DType::float32 ? x : x.astype(DType::float32);
    const std::int64_t batches = x.dim(0), samples = x.dim(2);
    if (batches == 0) return Array::fromFloats({0, 0, 0}, {});
    for (std::size_t i = 0; i < conv.size(); ++i) {
        if (conv[i]->columnKernel().size() == 0 || !conv[i]->bias) throw std::runtime_error("convolution " + std::to_string(i) + " has no weights");
        // Only the first convolution may have a single input channel, since columnKernel then pads
        // taps instead of channels. Later strides must be 1 because their views advance by one
        // frame per row.
        if ((i == 0) != (conv[i]->inputs() == 1) || (i > 0 && conv[i]->stride() != 1)) {
            throw std::logic_error("front end of an unsupported geometry");
        }
    }

    // Each convolution reads its columns as rows of one view over all windows: the first
    // from the waveforms, `pitch` samples apart (its padded taps read zeros, never the next
    // window); the later ones from the time-major output before them, whose rows run on
    // from one window into the next (those columns are dropped).
    struct Stage {
        std::int64_t columns, rowsPerWindow, rows, frames, paddedChannels;
    };
    std::vector<Stage> stages;
    const Conv1dLayer& first = *conv.front();
    const std::int64_t firstTaps = first.columnKernel().dim(1);
    // A multiple of the stride, so that each window starts on a whole row, with room for the
    // padded taps. With 160000 samples, kernel 251, 256 taps and stride 10, 160005 is rounded up
    // to 160010, which is 16001 rows per window.
    const std::int64_t pitch = roundUp(samples + firstTaps - first.kernel(), first.stride());
    // The size handed to Graph: the padded waveforms, then for each stage the product and the
    // pooled output, plus 16 MiB. A further tensor in the loop below has to be counted here as
    // well.
    std::size_t bytes = std::size_t(16) << 20;
    bytes += static_cast<std::size_t>(batches * pitch + firstTaps) * sizeof(float);
    std::int64_t length = samples;
    for (std::size_t i = 0; i < conv.size(); ++i) {
        const Conv1dLayer& c = *conv[i];
        if (length < c.kernel()) throw std::invalid_argument("window too short for the front end");
        const std::int64_t columns = (length - c.kernel()) / c.stride() + 1;
        // Fewer than three columns would leave no pooled frame, and the normalisation would divide
        // by zero.
        if (columns < 3) throw std::invalid_argument("window too short for the front end");
        const std::int64_t rowsPerWindow = i == 0 ? pitch / c.stride() : length;
        // Later stages stop kernel - 1 rows early, so that the last row still ends inside the
        // tensor. The first needs no such cut because of the zero tail behind the waveforms.
        const std::int64_t rows = i == 0 ? batches * rowsPerWindow : batches * length - c.kernel() + 1;
        // The last stage is not padded, as no further convolution reads it.
        const std::int64_t padded = i + 1 < conv.size() ? roundUp(c.outputs(), 8) : c.outputs();
        stages.push_back({columns, rowsPerWindow, rows, columns / 3, padded});
        bytes += static_cast<std::size_t>((rows + columns / 3 * batches) * padded) * sizeof(float);
        length = columns / 3;
    }

    Graph graph(bytes);
    ggml_context* ctx = graph.ctx();
    auto owner = std::make_shared<Array>(xf);
    ggml_tensor* waves = graph.inputRaw(GGML_TYPE_F32, {samples, batches}, owner, xf.data<float>());
    // The custom operations get the addresses of layout and of the entries in poolStages, so these
    // must outlive graph.compute. The at(0) calls throw if the waveform normalisation has no
    // parameters.
    WaveLayout layout{samples, pitch, batches, wavNorm.weight.toFloats().at(0), wavNorm.bias.toFloats().at(0)};
    ggml_tensor* waveArgs[1] = {waves};
    ggml_tensor* h = ggml_custom_4d(ctx, GGML_TYPE_F32, batches * pitch + firstTaps, 1, 1, 1, waveArgs, 1,
                                    normaliseWaves, GGML_N_TASKS_MAX, &layout);
    std::vector<std::vector<float>> parameters;  // read by the pooling until the graph has run
    // Sized in full beforehand: growing it in the loop would move entries whose addresses ggml
    // already holds.
    std::vector<PoolStage> poolStages(conv.size());
    std::int64_t channels = 1;
    for (std::size_t i = 0; i < conv.size(); ++i) {
        const Conv1dLayer& c = *conv[i];
        const Stage& st = stages[i];
        const Array& kernel = c.columnKernel();  // [O, taps x channels]
        // ggml sizes a view as if its rows did not overlap, so the view is made one step
        // wide and widened afterwards; its last row still ends inside the tensor.
        const std::int64_t step = (i == 0 ? c.stride() : 1) * channels;
        ggml_tensor* cols = ggml_view_2d(ctx, h, step, st.rows, static_cast<std::size_t>(step) * sizeof(float), 0);
        // Only the width changes; the distance between rows stays at step, so neighbouring rows
        // overlap as the windows of a convolution do.
        cols->ne[0] = kernel.dim(1);
        ggml_tensor* y = ggml_mul_mat(ctx, cols, graph.input(kernel));  // ne [rows, O]
        // Keeps the valid columns of each window and skips the rest. With 5325 frames and a kernel
        // of 5, 5321 of every 5325 rows are used and the 4 that cross into the next window are
        // passed over.
        ggml_tensor* perWindow = ggml_view_3d(ctx, y, st.columns, c.outputs(), batches, y->nb[1],
                                              static_cast<std::size_t>(st.rowsPerWindow) * sizeof(float), 0);
        // Appending may move the inner vectors, but a moved vector keeps its buffer, so pointers
        // stored by earlier stages remain valid.
        for (const Array* a : std::initializer_list<const Array*>{&*c.bias, &norm[i]->weight, &norm[i]->bias}) parameters.push_back(a->toFloats());
        const std::size_t n = parameters.size();
        const bool timeMajor = i + 1 < conv.size();
        poolStages[i] = {i == 0,           timeMajor,
                         c.outputs(),      st.paddedChannels,
                         st.frames,        parameters[n - 3].data(),
                         parameters[n - 2].data(), parameters[n - 1].data()};
        ggml_tensor* pooledArgs[1] = {perWindow};
        h = timeMajor ? ggml_custom_4d(ctx, GGML_TYPE_F32, st.paddedChannels, st.frames, batches, 1, pooledArgs, 1,
                                       poolNormalise, GGML_N_TASKS_MAX, &poolStages[i])
                      : ggml_custom_4d(ctx, GGML_TYPE_F32, st.frames, c.outputs(), batches, 1, pooledArgs, 1,
                                       poolNormalise, GGML_N_TASKS_MAX, &poolStages[i]);
        channels = st.paddedChannels;
    }
    return graph.compute(h, 3);  // [B, C, F]
}

SegmentationModel::SegmentationModel(const SegmentationConfig& config)
    : sincnet(config), lstmFwd(stackLayers(config)), lstmBwd(stackLayers(config)),
      classifier(config.linearHiddenSize(), config.numClasses()), config_(config) {
    for (int k = 0; k < config.linearNumLayers(); ++k) {
        // The first linear layer reads the joined forward and backward states, the others the
        // output of the layer before.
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
    // Frames of all windows become rows of one matrix, since these layers treat each frame on its
    // own; the batch axis is restored at the end.
    ggml_tensor* h = ggml_reshape_2d(ctx, graph.input(hidden), hidden.dim(2), batches * frames);
    // The activation follows each hidden layer but not the classifier, whose raw scores go into
    // the softmax.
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
    // Class 0 is the one without a speaker, and a softmax sums to 1, so its complement is the
    // chance that at least one speaker is active: 0.2 for class 0 gives 0.8.
    for (std::int64_t i = 0; i < batches * frames; ++i) out[static_cast<std::size_t>(i)] = 1.0f - p[static_cast<std::size_t>(i * classes)];
    return Array::fromFloats({batches, frames}, out);
}

// Must follow the same steps as SincNet's call: a convolution, then pooling by 3, for each stage.
// Kernels 251, 5, 5 with strides 10, 1, 1 take 160000 samples through 15975, 5325, 5321, 1773 and
// 1769 to 589. Windows too short for the call, which throws, give 0 here, and detectSpeech tests
// for that.
std::int64_t SegmentationModel::frameCount(std::int64_t samples) const {
    std::int64_t length = samples;
    for (std::size_t i = 0; i < config_.sincnetFilters().size(); ++i) {
        length = convLength(length, config_.sincnetKernelSizes()[i], config_.sincnetStrides()[i]);
        length = convLength(length, 3, 3);
    }
    return length;
}

// Pools over the second last axis of [..., L, C], each channel separately and without padding.
// Length 7 with kernel 3 and stride 2 gives 3 outputs, from windows starting at 0, 2 and 4.
Array maxPool1d(const Array& x, int kernelSize, int stride) {
    const std::int64_t L = x.dim(-2), C = x.dim(-1);
    const std::int64_t n = convLength(L, kernelSize, stride);
    // Number of [L, C] blocks in the leading axes; the lower limit of 1 avoids dividing by zero
    // when L or C is 0.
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
