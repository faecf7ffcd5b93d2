#include "Qwen3ASR/EncoderKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace Qwen3ASR::EncoderKernels {

using MLXCommon::Array;
using MLXCommon::DType;

namespace {

constexpr int kLanes = 16;   // rows of x in one vector
constexpr int kBlocks = 3;   // vectors of rows per tile: 48 rows
constexpr int kOutputs = 8;  // outputs per tile: 3 x 8 accumulators, all in registers

} // namespace

// Only reached where available() holds.
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bf16")

namespace {

// Converts `count` (even) floats to bfloat16 pairs first .. first + count / 2 of one packed
// row (`lane` points at the row's lane of pair 0); no source writes zeros.
void packPairs(std::uint32_t* lane, std::int64_t first, const float* source, std::int64_t count) {
    std::uint32_t* out = lane + first * kLanes;
    if (!source) {
        for (std::int64_t p = 0; p < count / 2; ++p) out[p * kLanes] = 0;
        return;
    }
    alignas(32) std::uint32_t converted[kLanes / 2];
    for (std::int64_t k = 0; k < count; k += kLanes) {
        const int n = static_cast<int>(std::min<std::int64_t>(kLanes, count - k));
        const __mmask16 mask = static_cast<__mmask16>((1u << n) - 1);
        const __m256bh h = _mm512_cvtneps_pbh(_mm512_maskz_loadu_ps(mask, source + k));
        _mm256_store_si256(reinterpret_cast<__m256i*>(converted), reinterpret_cast<const __m256i&>(h));
        for (int j = 0; j < n / 2; ++j) out[(k / 2 + j) * kLanes] = converted[j];
    }
}

// Rows of K inputs to ne [16 * K / 2, ceil(T / 16)] pairs of bfloat16: block b holds for
// every pair p of inputs the pairs of rows 16b .. 16b + 15, rows past T zero. `Row` packs
// row t of the source into its lane.
template <typename Row>
void packRows(ggml_tensor* dst, int ith, int nth, std::int64_t rows, Row row) {
    const std::int64_t pairs = dst->ne[0] / kLanes, padded = dst->ne[1] * kLanes;
    // Whole blocks a thread: the 16 rows of a block share every cache line.
    const std::int64_t per = (dst->ne[1] + nth - 1) / nth * kLanes;
    const std::int64_t from = std::min(padded, per * ith), to = std::min(padded, from + per);
    auto* out = static_cast<std::uint32_t*>(dst->data);
    for (std::int64_t t = from; t < to; ++t) {
        std::uint32_t* lane = out + (t / kLanes) * pairs * kLanes + t % kLanes;
        if (t < rows) {
            row(lane, t);
        } else {
            packPairs(lane, 0, nullptr, 2 * pairs);
        }
    }
}

// The rows of x ne [I, T...].
void packMatrix(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* data = static_cast<const float*>(x->data);
    const std::int64_t inputs = x->ne[0];
    packRows(dst, ith, nth, ggml_nrows(x),
             [&](std::uint32_t* lane, std::int64_t t) { packPairs(lane, 0, data + t * inputs, inputs); });
}

// Output size of a 3 x 3 stride-2 convolution padded by 1.
std::int64_t downsampled(std::int64_t size) { return (size - 1) / 2 + 1; }

// The 3 x 3 patches of x ne [C, W, H, n] (channels innermost) under every output of a
// stride-2 convolution padded by 1: row (x', y', n) holds taps (ky, kx, c) in the order of
// the weight [O, 3, 3, C].
void packPatches(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* data = static_cast<const float*>(x->data);
    const std::int64_t channels = x->ne[0], width = x->ne[1], height = x->ne[2];
    const std::int64_t outWidth = downsampled(width), outHeight = downsampled(height);
    packRows(dst, ith, nth, outWidth * outHeight * x->ne[3], [&](std::uint32_t* lane, std::int64_t t) {
        const std::int64_t ox = t % outWidth, oy = t / outWidth % outHeight, n = t / (outWidth * outHeight);
        for (int tap = 0; tap < 9; ++tap) {
            const std::int64_t sx = 2 * ox + tap % 3 - 1, sy = 2 * oy + tap / 3 - 1;
            const bool inside = sx >= 0 && sx < width && sy >= 0 && sy < height;
            packPairs(lane, tap * channels / 2, inside ? data + ((n * height + sy) * width + sx) * channels : nullptr,
                      channels);
        }
    });
}

// The stem's first convolution, one input channel: x ne [W, H, 1, n] -> ne [O, W', H', n];
// src: x, the taps ne [O, 9] (float32), the bias.
void firstConvolution(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* in = static_cast<const float*>(x->data);
    const auto* taps = static_cast<const float*>(dst->src[1]->data);
    const auto* bias = static_cast<const float*>(dst->src[2]->data);
    const std::int64_t width = x->ne[0], height = x->ne[1], outputs = dst->ne[0];
    const std::int64_t outWidth = dst->ne[1], outHeight = dst->ne[2], positions = outWidth * outHeight * dst->ne[3];
    const std::int64_t per = (positions + nth - 1) / nth;
    const std::int64_t from = std::min(positions, per * ith), to = std::min(positions, from + per);
    for (std::int64_t t = from; t < to; ++t) {
        const std::int64_t ox = t % outWidth, oy = t / outWidth % outHeight, n = t / (outWidth * outHeight);
        __m512 v[9];
        for (int tap = 0; tap < 9; ++tap) {
            const std::int64_t sx = 2 * ox + tap % 3 - 1, sy = 2 * oy + tap / 3 - 1;
            const bool inside = sx >= 0 && sx < width && sy >= 0 && sy < height;
            v[tap] = _mm512_set1_ps(inside ? in[(n * height + sy) * width + sx] : 0.0f);
        }
        float* out = static_cast<float*>(dst->data) + t * outputs;
        for (std::int64_t o = 0; o < outputs; o += kLanes) {
            const int n16 = static_cast<int>(std::min<std::int64_t>(kLanes, outputs - o));
            const __mmask16 mask = static_cast<__mmask16>((1u << n16) - 1);
            __m512 acc = _mm512_maskz_loadu_ps(mask, bias + o);
            for (int tap = 0; tap < 9; ++tap) {
                acc = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, taps + tap * outputs + o), v[tap], acc);
            }
            _mm512_mask_storeu_ps(out + o, mask, acc);
        }
    }
}

// Rows [t0, t0 + 16 R) by outputs [o0, o0 + 8).
template <int R>
inline __attribute__((always_inline)) void tile(const std::uint32_t* packed, const std::uint32_t* weight,
                                                std::int64_t pairs, std::int64_t rows, std::int64_t outputs,
                                                std::int64_t t0, std::int64_t o0, const float* bias, float* y) {
    __m512 acc[R][kOutputs];
#pragma GCC unroll 8
    for (int c = 0; c < kOutputs; ++c)
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) acc[r][c] = _mm512_setzero_ps();
    const std::uint32_t* xb = packed + (t0 / kLanes) * pairs * kLanes;
    const std::uint32_t* w = weight + o0 * pairs;
    for (std::int64_t p = 0; p < pairs; ++p) {
        __m512bh xv[R];
#pragma GCC unroll 3
        for (int r = 0; r < R; ++r) {
            const __m512i v = _mm512_loadu_si512(xb + (r * pairs + p) * kLanes);
            xv[r] = reinterpret_cast<const __m512bh&>(v);
        }
#pragma GCC unroll 8
        for (int c = 0; c < kOutputs; ++c) {
            const __m512i b = _mm512_set1_epi32(static_cast<int>(w[c * pairs + p]));
            const __m512bh wb = reinterpret_cast<const __m512bh&>(b);
#pragma GCC unroll 3
            for (int r = 0; r < R; ++r) acc[r][c] = _mm512_dpbf16_ps(acc[r][c], xv[r], wb);
        }
    }
    alignas(64) float sums[kOutputs][kLanes];
    for (int r = 0; r < R; ++r) {
        for (int c = 0; c < kOutputs; ++c) _mm512_store_ps(sums[c], acc[r][c]);
        for (int l = 0; l < kLanes; ++l) {
            const std::int64_t t = t0 + r * kLanes + l;
            if (t >= rows) break;
            float* out = y + t * outputs + o0;
            for (int c = 0; c < kOutputs; ++c) out[c] = sums[c][l] + (bias ? bias[o0 + c] : 0.0f);
        }
    }
}

// dst ne [O, T...]; src: the packed rows, the weight [O, K] (bfloat16), the bias or none.
void multiply(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* packed = dst->src[0];
    const ggml_tensor* weight = dst->src[1];
    const float* bias = dst->src[2] ? static_cast<const float*>(dst->src[2]->data) : nullptr;
    const std::int64_t pairs = packed->ne[0] / kLanes, outputs = dst->ne[0], rows = ggml_nrows(dst);
    const std::int64_t blocks = packed->ne[1];
    const std::int64_t rowTiles = (blocks + kBlocks - 1) / kBlocks, outputTiles = outputs / kOutputs;
    // Outputs outermost: a thread keeps its 8 weight rows in cache over every row tile.
    const std::int64_t items = rowTiles * outputTiles;
    const std::int64_t per = (items + nth - 1) / nth;
    const std::int64_t from = std::min(items, per * ith), to = std::min(items, from + per);
    const auto* x = static_cast<const std::uint32_t*>(packed->data);
    const auto* w = static_cast<const std::uint32_t*>(weight->data);
    auto* y = static_cast<float*>(dst->data);
    for (std::int64_t item = from; item < to; ++item) {
        const std::int64_t o0 = item / rowTiles * kOutputs, tileRow = item % rowTiles;
        const std::int64_t t0 = tileRow * kBlocks * kLanes;
        switch (std::min<std::int64_t>(kBlocks, blocks - tileRow * kBlocks)) {
        case 3: tile<3>(x, w, pairs, rows, outputs, t0, o0, bias, y); break;
        case 2: tile<2>(x, w, pairs, rows, outputs, t0, o0, bias, y); break;
        default: tile<1>(x, w, pairs, rows, outputs, t0, o0, bias, y); break;
        }
    }
}

} // namespace

#pragma GCC pop_options

bool available() {
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bf16");
    }();
    return supported;
}

namespace {

bool fitsWeight(const Array& w, std::int64_t inputs) {
    return available() && w.dtype() == DType::bfloat16 && inputs % 2 == 0 && w.dim(0) % kOutputs == 0;
}

ggml_tensor* floatInput(MLXCommon::Graph& graph, const Array& a) {
    return graph.input(a.dtype() == DType::float32 ? a : a.astype(DType::float32));
}

// y ne [O, rows...] = the packed rows (K inputs each) by weight [O, K], plus bias.
ggml_tensor* product(MLXCommon::Graph& graph, ggml_tensor* packed, const Array& weight,
                     const std::optional<Array>& bias, const std::int64_t (&ne)[4]) {
    const bool biased = bias && bias->size() > 0;
    ggml_tensor* args[3] = {packed, graph.input(weight), biased ? floatInput(graph, *bias) : nullptr};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args, biased ? 3 : 2, multiply,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* packed(MLXCommon::Graph& graph, ggml_tensor* x, std::int64_t inputs, std::int64_t rows,
                    ggml_custom_op_t packer) {
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_I32, kLanes * inputs / 2, (rows + kLanes - 1) / kLanes, 1, 1, args, 1,
                          packer, GGML_N_TASKS_MAX, nullptr);
}

bool isStemKernel(const Array& w) { return w.ndim() == 4 && w.dim(1) == 3 && w.dim(2) == 3; }

} // namespace

bool fits(const MLXCommon::Linear& layer) {
    const Array& w = layer.weight;
    return w.ndim() == 2 && fitsWeight(w, w.dim(1)) &&
           (!layer.bias || layer.bias->size() == 0 || layer.bias->size() == w.dim(0));
}

ggml_tensor* apply(MLXCommon::Graph& graph, const MLXCommon::Linear& layer, ggml_tensor* x) {
    if (!fits(layer) || x->type != GGML_TYPE_F32 || x->ne[0] != layer.weight.dim(1)) return layer(graph, x);
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    const std::int64_t ne[4] = {layer.weight.dim(0), x->ne[1], x->ne[2], x->ne[3]};
    return product(graph, packed(graph, x, x->ne[0], ggml_nrows(x), packMatrix), layer.weight, layer.bias, ne);
}

bool fitsStem(const MLXCommon::Conv2d& first, const MLXCommon::Conv2d& second, const MLXCommon::Conv2d& third) {
    const auto fitsConvolution = [](const MLXCommon::Conv2d& c, std::int64_t inputs) {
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
    for (std::int64_t o = 0; o < outputs; ++o)
        for (int tap = 0; tap < 9; ++tap) taps[static_cast<std::size_t>(tap * outputs + o)] = w[o * 9 + tap];
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    ggml_tensor* args[3] = {x, graph.input(Array::fromFloats({9, outputs}, taps)), floatInput(graph, conv.bias)};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_F32, outputs, downsampled(x->ne[0]), downsampled(x->ne[1]), x->ne[3],
                          args, 3, firstConvolution, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* downsample(MLXCommon::Graph& graph, const MLXCommon::Conv2d& conv, ggml_tensor* x) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    const std::int64_t ne[4] = {conv.weight.dim(0), downsampled(x->ne[1]), downsampled(x->ne[2]), x->ne[3]};
    ggml_tensor* rows = packed(graph, x, 9 * x->ne[0], ne[1] * ne[2] * ne[3], packPatches);
    return product(graph, rows, conv.weight, conv.bias, ne);
}

} // namespace Qwen3ASR::EncoderKernels
