#include "MLXCommon/Bfloat16Product.h"

#include "MLXCommon/ProductKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace MLXCommon {

namespace {

constexpr int kLanes = 16;   // rows of x in one vector
constexpr int kBlocks = 3;   // vectors of rows per tile: 48 rows
constexpr int kOutputs = 8;  // outputs per tile: 3 x 8 accumulators, all in registers

} // namespace

// Only reached where bfloat16ProductAvailable() holds.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bf16"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bf16")
#endif

// Converts `count` (even) floats to bfloat16 pairs first .. first + count / 2 of one packed
// row (`lane` points at the row's lane of pair 0); no source writes zeros.
void packBfloat16Pairs(std::uint32_t* lane, std::int64_t first, const float* source, std::int64_t count) {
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

namespace {

// Rows of K inputs to ne [16 * K / 2, ceil(T / 16)] pairs of bfloat16: block b holds for
// every pair p of inputs the pairs of rows 16b .. 16b + 15, rows past T zero. `Row` packs
// row t of the source into its lane.
template <typename Row>
void packRows(ggml_tensor* dst, int ith, int nth, std::int64_t rows, Row row) {
    const std::int64_t pairs = dst->ne[0] / kLanes;
    // Whole blocks a thread: the 16 rows of a block share every cache line.
    const auto blocks = MLXCommon::ProductKernels::share(dst->ne[1], ith, nth);
    auto* out = static_cast<std::uint32_t*>(dst->data);
    for (std::int64_t t = blocks.from * kLanes; t < blocks.to * kLanes; ++t) {
        std::uint32_t* lane = out + (t / kLanes) * pairs * kLanes + t % kLanes;
        if (t < rows) {
            row(lane, t);
        } else {
            packBfloat16Pairs(lane, 0, nullptr, 2 * pairs);
        }
    }
}

// The rows of x ne [I, T...].
void packMatrix(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* x = dst->src[0];
    const auto* data = static_cast<const float*>(x->data);
    const std::int64_t inputs = x->ne[0];
    packRows(dst, ith, nth, ggml_nrows(x),
             [&](std::uint32_t* lane, std::int64_t t) { packBfloat16Pairs(lane, 0, data + t * inputs, inputs); });
}

// Rows packed by a caller's row function (userdata).
void packWith(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto& rows = *static_cast<const Bfloat16Rows*>(userdata);
    const ggml_tensor* x = dst->src[0];
    packRows(dst, ith, nth, rows.count(x), [&](std::uint32_t* lane, std::int64_t t) { rows.row(lane, t, x); });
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
    const auto mine = MLXCommon::ProductKernels::share(items, ith, nth);
    const auto* x = static_cast<const std::uint32_t*>(packed->data);
    const auto* w = static_cast<const std::uint32_t*>(weight->data);
    auto* y = static_cast<float*>(dst->data);
    for (std::int64_t item = mine.from; item < mine.to; ++item) {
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

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool bfloat16ProductAvailable() { return ProductKernels::cpu().bfloat16; }

bool bfloat16ProductFits(const Array& weight, std::int64_t inputs) {
    return bfloat16ProductAvailable() && weight.dtype() == DType::bfloat16 && inputs % 2 == 0 &&
           weight.dim(0) % kOutputs == 0;
}

namespace {

ggml_tensor* floatInput(Graph& graph, const Array& a) {
    return graph.input(a.dtype() == DType::float32 ? a : a.astype(DType::float32));
}

// y ne [O, rows...] = the packed rows (K inputs each) by weight [O, K], plus bias.
ggml_tensor* productOf(Graph& graph, ggml_tensor* packed, const Array& weight,
                     const std::optional<Array>& bias, const std::int64_t (&ne)[4]) {
    const bool biased = bias && bias->size() > 0;
    ggml_tensor* args[3] = {packed, graph.input(weight), biased ? floatInput(graph, *bias) : nullptr};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3], args, biased ? 3 : 2, multiply,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* packedBy(Graph& graph, ggml_tensor* x, std::int64_t inputs, std::int64_t rows,
                    ggml_custom_op_t packer, void* userdata) {
    ggml_tensor* args[1] = {x};
    return ggml_custom_4d(graph.ctx(), GGML_TYPE_I32, kLanes * inputs / 2, (rows + kLanes - 1) / kLanes, 1, 1, args, 1,
                          packer, GGML_N_TASKS_MAX, userdata);
}

} // namespace

ggml_tensor* bfloat16Product(Graph& graph, ggml_tensor* x, const Array& weight, const std::optional<Array>& bias) {
    if (!ggml_is_contiguous(x)) x = ggml_cont(graph.ctx(), x);
    const std::int64_t ne[4] = {weight.dim(0), x->ne[1], x->ne[2], x->ne[3]};
    return productOf(graph, packedBy(graph, x, x->ne[0], ggml_nrows(x), packMatrix, nullptr), weight, bias, ne);
}

ggml_tensor* bfloat16PackedRows(Graph& graph, ggml_tensor* x, std::int64_t inputs, const Bfloat16Rows& rows) {
    return packedBy(graph, x, inputs, rows.count(x), packWith, const_cast<Bfloat16Rows*>(&rows));
}

ggml_tensor* bfloat16PackedProduct(Graph& graph, ggml_tensor* packed, const Array& weight,
                                   const std::optional<Array>& bias, const std::int64_t (&ne)[4]) {
    return productOf(graph, packed, weight, bias, ne);
}

} // namespace MLXCommon
