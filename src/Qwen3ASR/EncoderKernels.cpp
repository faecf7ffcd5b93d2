/*
 * Adds the audio encoder's linear layers and stem convolutions to a ggml graph as bfloat16
 * products, except the first convolution, which is a float32 custom operation. The fits functions
 * tell whether weights have the required shapes; apply tests this itself and falls back to the
 * layer's own product, while the two downsample functions do not test, so fitsStem must be asked
 * first. downsampleFirst moves the channels innermost, the layout downsample reads and writes, so
 * it has to run before it.
 */
#include "Qwen3ASR/EncoderKernels.h"

#include "MLXCommon/Bfloat16Product.h"
#include "MLXCommon/ProductKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace Qwen3ASR::EncoderKernels {

using MLXCommon::Array;
using MLXCommon::DType;

namespace {

constexpr int kLanes = 16;  // output channels in one vector

} // namespace

namespace {

// Output size of a 3 x 3 stride-2 convolution padded by 1.
std::int64_t downsampled(std::int64_t size) { return (size - 1) / 2 + 1; }

// The 3 x 3 patches of x ne [C, W, H, n] (channels innermost) under every output of a
// stride-2 convolution padded by 1: row (x', y', n) holds taps (ky, kx, c) in the order of
// the weight [O, 3, 3, C].
std::int64_t patchCount(const ggml_tensor* x) { return downsampled(x->ne[1]) * downsampled(x->ne[2]) * x->ne[3]; }

// Splits t into output column, row and image, column fastest. For a 5 x 5 input the output is 3 x
// 3, so t = 14 is column 2, row 1 of image 1; its taps cover input columns 3 to 5 and rows 1 to 3,
// and column 5 is padding.
void patchRow(std::uint32_t* lane, std::int64_t t, const ggml_tensor* x) {
    const auto* data = static_cast<const float*>(x->data);
    const std::int64_t channels = x->ne[0], width = x->ne[1], height = x->ne[2];
    const std::int64_t outWidth = downsampled(width), outHeight = downsampled(height);
    const std::int64_t ox = t % outWidth, oy = t / outWidth % outHeight, n = t / (outWidth * outHeight);
    for (int tap = 0; tap < 9; ++tap) {
        const std::int64_t sx = 2 * ox + tap % 3 - 1, sy = 2 * oy + tap / 3 - 1;
        const bool inside = sx >= 0 && sx < width && sy >= 0 && sy < height;
        // The offset counts pairs of channels, so the taps lie end to end only for an even channel
        // count. Padding has no address in x, hence the null.
        MLXCommon::packBfloat16Pairs(lane, tap * channels / 2,
                                     inside ? data + ((n * height + sy) * width + sx) * channels : nullptr, channels);
    }
}

constexpr MLXCommon::Bfloat16Rows patches{patchCount, patchRow};

} // namespace

// Only reached where available() holds.
#pragma GCC push_options
#pragma GCC target("avx512f")

namespace {

// The stem's first convolution, one input channel: x ne [W, H, 1, n] -> ne [O, W', H', n];
// src: x, the taps ne [O, 9] (float32), the bias.
void firstConvolution(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* in = static_cast<const float*>(x->data);
    const auto* taps = static_cast<const float*>(dst->src[1]->data);
    const auto* bias = static_cast<const float*>(dst->src[2]->data);
    const std::int64_t width = x->ne[0], height = x->ne[1], outputs = dst->ne[0];
    const std::int64_t outWidth = dst->ne[1], outHeight = dst->ne[2], positions = outWidth * outHeight * dst->ne[3];
    // Threads take separate ranges of output positions and write only those rows, so they need no
    // locking.
    const auto mine = MLXCommon::ProductKernels::share(positions, ith, nth);
    for (std::int64_t t = mine.from; t < mine.to; ++t) {
        const std::int64_t ox = t % outWidth, oy = t / outWidth % outHeight, n = t / (outWidth * outHeight);
        __m512 v[9];
        for (int tap = 0; tap < 9; ++tap) {
            const std::int64_t sx = 2 * ox + tap % 3 - 1, sy = 2 * oy + tap / 3 - 1;
            const bool inside = sx >= 0 && sx < width && sy >= 0 && sy < height;
            // With a single input channel, one value per tap serves all outputs; padding counts as
            // zero.
            v[tap] = _mm512_set1_ps(inside ? in[(n * height + sy) * width + sx] : 0.0f);
        }
        float* out = static_cast<float*>(dst->data) + t * outputs;
        for (std::int64_t o = 0; o < outputs; o += kLanes) {
            const int n16 = static_cast<int>(std::min<std::int64_t>(kLanes, outputs - o));
            // The last vector may be partial: with 40 outputs, o = 32 leaves 8 lanes and the mask
            // 0xFF. Without it the loads would pass the end of the bias and the store would spill
            // into the next position, perhaps another thread's.
            const __mmask16 mask = static_cast<__mmask16>((1u << n16) - 1);
            __m512 acc = _mm512_maskz_loadu_ps(mask, bias + o);
            for (int tap = 0; tap < 9; ++tap) {
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, taps + tap * outputs + o), v[tap], acc);
            }
            _mm512_mask_storeu_ps(out + o, mask, acc);
        }
    }
}

} // namespace

#pragma GCC pop_options

bool available() { return MLXCommon::bfloat16ProductAvailable(); }

namespace {

bool fitsWeight(const Array& w, std::int64_t inputs) { return MLXCommon::bfloat16ProductFits(w, inputs); }

ggml_tensor* floatInput(MLXCommon::Graph& graph, const Array& a) {
    return graph.input(a.dtype() == DType::float32 ? a : a.astype(DType::float32));
}

bool isStemKernel(const Array& w) { return w.ndim() == 4 && w.dim(1) == 3 && w.dim(2) == 3; }

} // namespace

// A missing or empty bias is accepted; otherwise it needs one value per output.
bool fits(const MLXCommon::Linear& layer) {
    const Array& w = layer.weight;
    return w.ndim() == 2 && fitsWeight(w, w.dim(1)) &&
           (!layer.bias || layer.bias->size() == 0 || layer.bias->size() == w.dim(0));
}

ggml_tensor* apply(MLXCommon::Graph& graph, const MLXCommon::Linear& layer, ggml_tensor* x) {
    if (!fits(layer) || x->type != GGML_TYPE_F32 || x->ne[0] != layer.weight.dim(1)) return layer(graph, x);
    return MLXCommon::bfloat16Product(graph, x, layer.weight, layer.bias);
}

bool fitsStem(const MLXCommon::Conv2d& first, const MLXCommon::Conv2d& second, const MLXCommon::Conv2d& third) {
    const auto fitsConvolution = [](const MLXCommon::Conv2d& c, std::int64_t inputs) {
        // A patch is multiplied as one flat row, so the width to fit is 9 times the channels: 1152
        // for 128. Unlike in a linear layer, a bias is required.
        return isStemKernel(c.weight) && c.weight.dim(3) == inputs && c.bias.size() == c.weight.dim(0) &&
               fitsWeight(c.weight, 9 * inputs);
    };
    const std::int64_t channels = first.weight.dim(0);
    return isStemKernel(first.weight) && first.weight.dim(3) == 1 && first.bias.size() == channels &&
           fitsConvolution(second, channels) && fitsConvolution(third, second.weight.dim(0));
}

ggml_tensor* downsampleFirst(MLXCommon::Graph& graph, const MLXCommon::Conv2d& conv, ggml_tensor* x) {
    const std::int64_t outputs = conv.weight.dim(0);
    // [O, 3, 3, 1] to the taps' rows of outputs.
    const auto w = conv.weight.toFloats();
    std::vector<float> taps(w.size());
    // Puts the same tap of neighbouring outputs side by side, so that one load serves 16 outputs.
    // With 128 outputs, tap 2 of output 5 moves from w[47] to taps[261].
    for (std::int64_t o = 0; o < outputs; ++o)
        for (int tap = 0; tap < 9; ++tap) taps[static_cast<std::size_t>(tap * outputs + o)] = w[o * 9 + tap];
    // firstConvolution computes addresses from the sizes and ignores strides.
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    // The order is fixed: firstConvolution reads these as src[0], src[1] and src[2].
    ggml_tensor* args[3] = {x, graph.input(Array::fromFloats({9, outputs}, taps)), floatInput(graph, conv.bias)};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_F32, outputs, downsampled(x->ne[0]), downsampled(x->ne[1]), x->ne[3],
                          args, 3, firstConvolution, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* downsample(MLXCommon::Graph& graph, const MLXCommon::Conv2d& conv, ggml_tensor* x) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    // Width and height are ne[1] and ne[2] here, as channels come first. The product's rows run
    // column fastest, then row, then image, so this shape fits them without reordering.
    const std::int64_t ne[4] = {conv.weight.dim(0), downsampled(x->ne[1]), downsampled(x->ne[2]), x->ne[3]};
    ggml_tensor* rows = MLXCommon::bfloat16PackedRows(graph, x, 9 * x->ne[0], patches);
    return MLXCommon::bfloat16PackedProduct(graph, rows, conv.weight, conv.bias, ne);
}

} // namespace Qwen3ASR::EncoderKernels
