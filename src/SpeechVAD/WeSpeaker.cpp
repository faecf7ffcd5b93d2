#include "SpeechVAD/WeSpeaker.h"

#include <ggml.h>

#include <stdexcept>

#include "SpeechVAD/WeightLoading.h"

namespace SpeechVAD {

using MLXCommon::DType;
using MLXCommon::Graph;


WeSpeakerConv2d::WeSpeakerConv2d(std::int64_t inputs, std::int64_t outputs, int kernel, int stride, int padding)
    : weight(Array::zeros({outputs, kernel, kernel, inputs})), bias(Array::zeros({outputs})),
      plain_{kernel, stride, padding, false}, rectified_{kernel, stride, padding, true} {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
    parametersChanged();
}

void WeSpeakerConv2d::parametersChanged() {
    if (weight.ndim() != 4 || weight.size() == 0) {
        kernel_ = Array::zeros({0});
        return;
    }
    if (WeSpeakerConvolution::available()) {
        kernel_ = WeSpeakerConvolution::packKernel(weight);
        return;
    }
    const Array w = weight.dtype() == DType::float32 ? weight : weight.astype(DType::float32);
    const std::int64_t O = w.dim(0), KH = w.dim(1), KW = w.dim(2), I = w.dim(3);
    std::vector<float> k(static_cast<std::size_t>(w.size()));
    const float* src = w.data<float>();
    for (std::int64_t o = 0; o < O; ++o)
        for (std::int64_t y = 0; y < KH; ++y)
            for (std::int64_t x = 0; x < KW; ++x)
                for (std::int64_t i = 0; i < I; ++i) k[((o * I + i) * KH + y) * KW + x] = src[((o * KH + y) * KW + x) * I + i];
    kernel_ = Array::fromFloats({O, I, KH, KW}, k);
}

ggml_tensor* WeSpeakerConv2d::operator()(Graph& graph, ggml_tensor* x, bool relu, ggml_tensor* residual,
                                         ggml_tensor* into) const {
    if (kernel_.size() == 0 || bias.size() != weight.dim(0)) throw std::logic_error("convolution without weights");
    const Array b = bias.dtype() == DType::float32 ? bias : bias.astype(DType::float32);
    if (WeSpeakerConvolution::available()) {
        return WeSpeakerConvolution::convolve(graph, x, kernel_, b, relu ? rectified_ : plain_, residual, into);
    }
    ggml_context* ctx = graph.ctx();
    ggml_tensor* y = ggml_conv_2d_direct(ctx, graph.input(kernel_), x, plain_.stride, plain_.stride, plain_.padding,
                                         plain_.padding, 1, 1);
    // [1, 1, C, 1] in ggml order: broadcasts over width, height and batch.
    y = ggml_add_inplace(ctx, y, ggml_reshape_4d(ctx, graph.input(b), 1, 1, b.size(), 1));
    if (residual) y = ggml_add_inplace(ctx, y, residual);
    return relu ? ggml_relu_inplace(ctx, y) : y;
}

BasicBlock::BasicBlock(std::int64_t inputs, std::int64_t outputs, int s)
    : conv1(inputs, outputs, 3, s, 1), conv2(outputs, outputs, 3, 1, 1), stride(s) {
    registerModule("conv1", conv1);
    registerModule("conv2", conv2);
    if (s != 1 || inputs != outputs) {
        shortcut = std::make_unique<WeSpeakerConv2d>(inputs, outputs, 1, s, 0);
        registerModule("shortcut", *shortcut);
    }
}

ggml_tensor* BasicBlock::operator()(Graph& graph, ggml_tensor* x, ggml_tensor*& scratch, bool overwriteInput) const {
    // A shortcut starts a stage of another shape: its output is fresh and the block's output overwrites it.
    ggml_tensor* s = shortcut ? (*shortcut)(graph, x) : x;
    scratch = conv1(graph, x, true, nullptr, shortcut ? nullptr : scratch);
    return conv2(graph, scratch, true, s, shortcut || overwriteInput ? s : nullptr);
}

WeSpeakerNetwork::WeSpeakerNetwork() : conv1(1, 32, 3, 1, 1), embedding(5120, embeddingDimension, true) {
    registerModule("conv1", conv1);
    const struct {
        std::vector<std::unique_ptr<BasicBlock>>* list;
        const char* name;
        int blocks;
        std::int64_t inputs, outputs;
        int stride;
    } stages[] = {{&layer1, "layer1", 3, 32, 32, 1},
                  {&layer2, "layer2", 4, 32, 64, 2},
                  {&layer3, "layer3", 6, 64, 128, 2},
                  {&layer4, "layer4", 3, 128, 256, 2}};
    for (const auto& s : stages) {
        s.list->push_back(std::make_unique<BasicBlock>(s.inputs, s.outputs, s.stride));
        for (int i = 1; i < s.blocks; ++i) s.list->push_back(std::make_unique<BasicBlock>(s.outputs, s.outputs, 1));
        registerModules(s.name, *s.list);
    }
    registerModule("embedding", embedding);
}

Array WeSpeakerNetwork::operator()(const Array& features) const { return forward(features, nullptr); }

std::size_t WeSpeakerNetwork::arenaBytes(std::int64_t B, std::int64_t T) {
    if (!WeSpeakerConvolution::available()) {
        // ggml's convolutions: every node keeps its own buffer (some 165 kB per frame), plus the work buffer.
        return static_cast<std::size_t>(B * (T + 8)) * 180000 + (std::size_t(64) << 20);
    }
    // Every stage holds 2560 values per column (32 x 80, 64 x 40, 128 x 20, 256 x 10). The
    // first keeps three activations (the stem's output is a stage output of its own), the
    // others two; the pooling a few of the last stage's size. Then the permuted input, and
    // tensor headers and the graph itself.
    std::int64_t width = T, columns = 3 * T;
    for (int stage = 1; stage < 4; ++stage) {
        width = (width + 1) / 2;
        columns += 2 * width;
    }
    columns += 3 * width + 4;
    const std::int64_t floats = B * (2560 * columns + 80 * T);
    return static_cast<std::size_t>(floats) * sizeof(float) + (std::size_t(4) << 20);
}

Array WeSpeakerNetwork::forward(const Array& features, std::vector<Array>* stages) const {
    const bool shaped = (features.ndim() == 4 && features.dim(3) == 1) || features.ndim() == 3;
    if (!shaped || features.dim(2) != melBins) {
        throw std::invalid_argument("speaker features " + MLXCommon::shapeText(features.shape()) +
                                    " are not [B, T, 80, 1]");
    }
    const std::int64_t B = features.dim(0), T = features.dim(1);
    if (T == 0 || B == 0) return Array::zeros({B, embeddingDimension});
    const Array x = features.dtype() == DType::float32 ? features : features.astype(DType::float32);

    // Activations stay in ggml's [W = time, H = mel, C, N] order from the stem to the
    // pooling, so no convolution needs a permutation.
    Graph graph(arenaBytes(B, T));
    ggml_context* ctx = graph.ctx();
    ggml_tensor* in = ggml_reshape_4d(ctx, graph.input(x), melBins, T, 1, B);    // ne [80, T, 1, B]
    ggml_tensor* h = ggml_cont(ctx, ggml_permute(ctx, in, 1, 0, 2, 3));         // ne [T, 80, 1, B]
    std::vector<ggml_tensor*> outputs;
    h = conv1(graph, h, true);
    outputs.push_back(h);
    // Each stage's blocks reuse two activations of its shape; the stem's output, a stage
    // output of its own, is the one input never overwritten.
    for (const auto* layer : {&layer1, &layer2, &layer3, &layer4}) {
        ggml_tensor* scratch = nullptr;
        for (const auto& block : *layer) h = (*block)(graph, h, scratch, block.get() != layer1.front().get());
        outputs.push_back(h);
    }
    // ne [T', 10, 256, B]: time first, then feature index = channel x 10 + mel row.
    const std::int64_t t = h->ne[0];
    ggml_tensor* rows = ggml_reshape_3d(ctx, h, t, h->ne[1] * h->ne[2], B);  // ne [T', 2560, B]
    ggml_tensor* mean = ggml_mean(ctx, rows);                                 // ne [1, 2560, B]
    ggml_tensor* centred = ggml_sub(ctx, rows, mean);
    ggml_tensor* variance = ggml_mean(ctx, ggml_sqr(ctx, centred));
    ggml_tensor* deviation = ggml_sqrt(ctx, ggml_scale_bias(ctx, variance, 1.0f, 1e-10f));
    ggml_tensor* pooled = ggml_reshape_2d(ctx, ggml_concat(ctx, mean, deviation, 1), 5120, B);
    ggml_tensor* e = embedding(graph, pooled);                                // ne [256, B]
    ggml_tensor* norm = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, e)), 1.0f, 1e-10f));
    ggml_tensor* unit = ggml_div(ctx, e, norm);
    if (!stages) return graph.compute(unit, 2);

    outputs.push_back(pooled);
    outputs.push_back(e);
    outputs.push_back(unit);
    std::vector<int> ranks(outputs.size(), 4);
    ranks[ranks.size() - 3] = ranks[ranks.size() - 2] = ranks[ranks.size() - 1] = 2;
    // ggml's [W, H, C, N] reads back row-major as [N, C, H, W].
    auto results = graph.compute(outputs, ranks);
    Array unitOut = results.back();
    results.pop_back();
    stages->insert(stages->end(), results.begin(), results.end());
    return unitOut;
}

namespace WeSpeakerWeightLoader {
void loadWeights(WeSpeakerNetwork& model, const std::filesystem::path& folder) {
    loadSingleFileWeights(model, folder, true);
}
} // namespace WeSpeakerWeightLoader

} // namespace SpeechVAD
