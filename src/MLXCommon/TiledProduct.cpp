#include "MLXCommon/TiledProduct.h"

#include "MLXCommon/ProductKernels.h"

#include <ggml-cpu.h>
#include <ggml.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

// GCC 12's AVX-512 headers start vectors from "undefined" values and then warn about them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace MLXCommon {

namespace {

#define HUSHWRIGHT_AVX512 __attribute__((target("avx512f")))

// Below this many activation rows a product reads its weights once for few rows, and
// ggml's vector-dot path (bound by reading the weights) is as good.
constexpr std::int64_t minimumRows = 16;
// Below this depth the sums across lanes at the end of a tile cost more than its products.
constexpr std::int64_t minimumDepth = 64;
// A tile: accumulators for tileM weight rows x tileN activation rows (24 of the 32
// vector registers), over a stretch of depthBlock inputs that keeps the activation rows
// of a tile in the first-level cache.
constexpr int tileM = 4;
constexpr int tileN = 6;
constexpr std::int64_t depthBlock = 1024;
// Weight rows widened to float32 at once (second-level cache), and reused for every
// activation row of the thread's share.
constexpr std::int64_t blockRows = 32;

bool widenable(ggml_type type) {
    switch (type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_BF16:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0: return true;
    default: return false;
    }
}

// y[c][r] (+)= sum over the depth of w[r][i] * x[c][i], for `rows` <= tileM weight rows.
// The last stretch of fewer than 16 inputs is read under a mask.
template <int N>
HUSHWRIGHT_AVX512 void tile(const float* w, std::int64_t wStride, const float* x, std::int64_t xStride,
                            std::int64_t depth, float* y, std::int64_t yStride, int rows, bool accumulate) {
    __m512 acc[tileM][N];
#pragma GCC unroll 8
    for (int r = 0; r < tileM; ++r) {
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) acc[r][c] = _mm512_setzero_ps();
    }
    const auto tail = static_cast<__mmask16>((1u << (depth % 16)) - 1);
    for (std::int64_t i = 0; i < depth; i += 16) {
        const __mmask16 mask = depth - i >= 16 ? static_cast<__mmask16>(0xFFFF) : tail;
        __m512 a[tileM];
#pragma GCC unroll 8
        for (int r = 0; r < tileM; ++r) a[r] = _mm512_maskz_loadu_ps(mask, w + r * wStride + i);
#pragma GCC unroll 8
        for (int c = 0; c < N; ++c) {
            const __m512 b = _mm512_maskz_loadu_ps(mask, x + c * xStride + i);
#pragma GCC unroll 8
            for (int r = 0; r < tileM; ++r) acc[r][c] = _mm512_fmadd_ps(a[r], b, acc[r][c]);
        }
    }
    // Fixed trip counts throughout keep the accumulators in registers.
#pragma GCC unroll 8
    for (int c = 0; c < N; ++c) {
#pragma GCC unroll 8
        for (int r = 0; r < tileM; ++r) {
            if (r >= rows) continue;
            const float sum = _mm512_reduce_add_ps(acc[r][c]);
            float& out = y[c * yStride + r];
            out = accumulate ? out + sum : sum;
        }
    }
}

using TileFunction = void (*)(const float*, std::int64_t, const float*, std::int64_t, std::int64_t, float*,
                              std::int64_t, int, bool);
constexpr TileFunction tiles[tileN + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

// bfloat16 is the top half of a float32; float16 has its own conversion instruction.
HUSHWRIGHT_AVX512 void widenHalves(const std::uint16_t* in, float* out, std::int64_t n, bool bfloat) {
    std::int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        const __m512 f = bfloat ? _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16))
                                : _mm512_cvtph_ps(h);
        _mm512_storeu_ps(out + i, f);
    }
    for (; i < n; ++i) out[i] = bfloat ? ggml_bf16_to_fp32(ggml_bf16_t{in[i]}) : ggml_fp16_to_fp32(in[i]);
}

// Rows [first, first + count) of w as float32 rows of `depth`, zero beyond the matrix,
// each group of a row raised by its group bias when there are any.
const float* widenRows(const ggml_tensor* w, const ggml_tensor* groupBias, std::int64_t first, std::int64_t count,
                       std::vector<float>& buffer) {
    const std::int64_t depth = w->ne[0], outputs = w->ne[1];
    const std::int64_t valid = std::min(count, outputs - first);
    const char* base = static_cast<const char*>(w->data) + first * w->nb[1];
    if (w->type == GGML_TYPE_F32 && valid == count && !groupBias) return reinterpret_cast<const float*>(base);
    buffer.resize(static_cast<std::size_t>(count * depth));
    const auto toFloat = ggml_get_type_traits(w->type)->to_float;
    for (std::int64_t r = 0; r < valid; ++r) {
        float* out = buffer.data() + r * depth;
        const char* row = base + r * w->nb[1];
        if (w->type == GGML_TYPE_F32) std::memcpy(out, row, static_cast<std::size_t>(depth) * 4);
        else if (w->type == GGML_TYPE_BF16 || w->type == GGML_TYPE_F16) {
            widenHalves(reinterpret_cast<const std::uint16_t*>(row), out, depth, w->type == GGML_TYPE_BF16);
        } else toFloat(row, out, depth);
        if (groupBias) {
            const std::int64_t groups = groupBias->ne[0], groupSize = depth / groups;
            const float* bias = static_cast<const float*>(groupBias->data) + (first + r) * groups;
            for (std::int64_t g = 0; g < groups; ++g) {
                for (std::int64_t k = 0; k < groupSize; ++k) out[g * groupSize + k] += bias[g];
            }
        }
    }
    std::fill(buffer.begin() + valid * depth, buffer.end(), 0.0f);
    return buffer.data();
}

void product(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* groupBias = dst->src[2];
    const std::int64_t depth = w->ne[0], outputs = w->ne[1];
    const std::int64_t n = x->ne[1] * x->ne[2] * x->ne[3];
    const std::int64_t xStride = x->nb[1] / sizeof(float), yStride = dst->nb[1] / sizeof(float);
    const auto* xs = static_cast<const float*>(x->data);
    auto* ys = static_cast<float*>(dst->data);

    // Units of work: a block of weight rows over a share of the activation rows; the rows
    // are shared out only when there are fewer blocks than threads.
    const std::int64_t blocks = (outputs + blockRows - 1) / blockRows;
    Workers* workers = nth == 1 ? Workers::current() : nullptr;
    const std::int64_t parts = std::max<std::int64_t>(1, (workers ? workers->threads() : nth) / blocks);
    const std::int64_t tilesPerPart = ((n + tileN - 1) / tileN + parts - 1) / parts;
    const std::int64_t units = blocks * parts;
    const auto unitBytes = static_cast<std::int64_t>(w->nb[1]) * blockRows / parts;
    ProductKernels::forShare(units, unitBytes, ith, nth, [&](std::int64_t from, std::int64_t to) {
        thread_local std::vector<float> buffer;
        for (std::int64_t u = from; u < to; ++u) {
            const std::int64_t block = u / parts, part = u % parts;
            const std::int64_t firstRow = block * blockRows;
            const std::int64_t rows = std::min(blockRows, outputs - firstRow);
            const std::int64_t c0 = part * tilesPerPart * tileN, c1 = std::min(n, c0 + tilesPerPart * tileN);
            if (c0 >= c1) continue;
            const float* wb = widenRows(w, groupBias, firstRow, blockRows, buffer);
            for (std::int64_t i = 0; i < depth; i += depthBlock) {
                const std::int64_t stretch = std::min(depthBlock, depth - i);
                for (std::int64_t c = c0; c < c1; c += tileN) {
                    const int cn = static_cast<int>(std::min<std::int64_t>(tileN, c1 - c));
                    for (std::int64_t g = 0; g < rows; g += tileM) {
                        tiles[cn](wb + g * depth + i, depth, xs + c * xStride + i, xStride, stretch,
                                  ys + c * yStride + firstRow + g, yStride,
                                  static_cast<int>(std::min<std::int64_t>(tileM, rows - g)), i > 0);
                    }
                }
            }
        }
    });
}

} // namespace

bool tiledProductApplies(const ggml_tensor* w, const ggml_tensor* x) {
    return ProductKernels::cpu().avx512 && widenable(w->type) && x->type == GGML_TYPE_F32 && w->ne[0] == x->ne[0] &&
           w->ne[2] == 1 && w->ne[3] == 1 && w->nb[1] == ggml_row_size(w->type, w->ne[0]) &&
           w->ne[0] >= minimumDepth &&
           x->ne[1] * x->ne[2] * x->ne[3] >= minimumRows;
}

namespace {

// Few activation rows in an in-order graph: ggml's own row dot products, the input
// converted to the weights' dot type as ggml's product converts it (so the same sums),
// with the weight rows shared out rather than left to the one thread that runs the graph.
bool dotRowsApply(const Graph& graph, const ggml_tensor* w, const ggml_tensor* x) {
    return graph.schedule() == Graph::Schedule::inOrder && (w->type == GGML_TYPE_Q4_1 || w->type == GGML_TYPE_Q5_1) &&
           x->type == GGML_TYPE_F32 && w->ne[0] == x->ne[0] && w->ne[2] == 1 && w->ne[3] == 1 &&
           w->nb[1] == ggml_row_size(w->type, w->ne[0]);
}

void dotRows(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const std::int64_t depth = w->ne[0], n = ggml_nrows(x);
    if (const auto mine = ProductKernels::share(w->ne[1], ith, nth); mine.from >= mine.to) return;
    const auto* traits = ggml_get_type_traits_cpu(w->type);
    const ggml_type dotType = traits->vec_dot_type;
    const std::size_t rowSize = ggml_row_size(dotType, depth);
    thread_local std::vector<char> converted;
    converted.resize(static_cast<std::size_t>(n) * rowSize);
    const auto fromFloat = ggml_get_type_traits_cpu(dotType)->from_float;
    for (std::int64_t t = 0; t < n; ++t) {
        fromFloat(reinterpret_cast<const float*>(static_cast<const char*>(x->data) + t * x->nb[1]),
                  converted.data() + t * rowSize, depth);
    }
    const char* xs = converted.data();
    const char* ws = static_cast<const char*>(w->data);
    auto* ys = static_cast<float*>(dst->data);
    const std::int64_t yStride = dst->nb[1] / sizeof(float);
    const auto dot = traits->vec_dot;
    ProductKernels::forShare(w->ne[1], static_cast<std::int64_t>(w->nb[1]), ith, nth,
                             [&](std::int64_t from, std::int64_t to) {
                                 for (std::int64_t t = 0; t < n; ++t) {
                                     for (std::int64_t r = from; r < to; ++r) {
                                         dot(static_cast<int>(depth), ys + t * yStride + r, 0, ws + r * w->nb[1], 0,
                                             xs + t * rowSize, 0, 1);
                                     }
                                 }
                             });
}

ggml_tensor* tiled(Graph& graph, ggml_tensor* w, ggml_tensor* x, ggml_tensor* groupBias) {
    ggml_context* ctx = graph.ctx();
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor* args[] = {w, x, groupBias};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, groupBias ? 3 : 2,
                          product, GGML_N_TASKS_MAX, nullptr);
}

} // namespace

ggml_tensor* tiledProduct(Graph& graph, ggml_tensor* w, ggml_tensor* x) {
    if (tiledProductApplies(w, x)) return tiled(graph, w, x, nullptr);
    if (!dotRowsApply(graph, w, x)) return ggml_mul_mat(graph.ctx(), w, x);
    ggml_context* ctx = graph.ctx();
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor* args[] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, dotRows,
                          GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor* tiledProduct(Graph& graph, ggml_tensor* w, ggml_tensor* x, ggml_tensor* groupBias) {
    if (!tiledProductApplies(w, x)) throw std::logic_error("tiled product does not fit its operands");
    return tiled(graph, w, x, groupBias);
}

} // namespace MLXCommon
