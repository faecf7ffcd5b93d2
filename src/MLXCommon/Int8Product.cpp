#include "MLXCommon/Int8Product.h"

#include "MLXCommon/ProductKernels.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ggml.h>
#include <immintrin.h>
#include <vector>

// GCC 12's AVX-512 headers start vectors from "undefined" values (the reductions among
// them) and then warn about them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

namespace MLXCommon {

namespace {

constexpr std::int64_t kBlock = 32;      // values of a Q8_0 block and of an input rounding block
constexpr std::int64_t kBlockBytes = 34; // float16 scale, 32 values
constexpr int kTokens = 4;               // activation rows sharing one pass over a weight row

// The activation rows rounded per block: q = round(x / d) with d = max |x| / 127, and the
// float sums of each weight group. Blocks are padded to an even count (zero) so that two
// blocks fill one vector. What every weight row uses again is laid out per pair of
// blocks, as the row kernel reads it: the two scales spread over their lanes, and
// -128 times each lane's four values (the VNNI kernel multiplies the weights as the
// unsigned q rather than q - 128 and starts each dot product from this).
struct Rounded {
    std::int64_t blocks = 0, groups = 0;
    std::vector<std::int8_t> q;       // [token][blocks * 32]
    std::vector<float> d;             // [token][blocks]
    std::vector<float> sums;          // [token][groups]
    std::vector<float> pairScales;    // [token][blocks / 2][16]
    std::vector<std::int32_t> offset; // [token][blocks / 2][16]
};

#define HUSHWRIGHT_INT8 __attribute__((target("avx512f,avx512bw,f16c")))

HUSHWRIGHT_INT8 void roundRows(const float* x, std::int64_t depth, std::int64_t groupSize,
                               std::int64_t tokens, std::int64_t xStride, Rounded& r) {
    r.blocks = (depth / kBlock + 1) / 2 * 2;
    r.groups = depth / groupSize;
    r.q.assign(static_cast<std::size_t>(tokens * r.blocks * kBlock), 0);
    r.d.assign(static_cast<std::size_t>(tokens * r.blocks), 0.0f);
    r.sums.assign(static_cast<std::size_t>(tokens * r.groups), 0.0f);
    for (std::int64_t t = 0; t < tokens; ++t) {
        const float* row = x + t * xStride;
        for (std::int64_t b = 0; b < depth / kBlock; ++b) {
            const __m512 lo = _mm512_loadu_ps(row + b * kBlock), hi = _mm512_loadu_ps(row + b * kBlock + 16);
            const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(lo), _mm512_abs_ps(hi)));
            const float d = amax / 127.0f;
            const __m512 inverse = _mm512_set1_ps(d > 0.0f ? 1.0f / d : 0.0f);
            std::int8_t* q = r.q.data() + (t * r.blocks + b) * kBlock;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q),
                             _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(_mm512_mul_ps(lo, inverse))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16),
                             _mm512_cvtsepi32_epi8(_mm512_cvtps_epi32(_mm512_mul_ps(hi, inverse))));
            r.d[static_cast<std::size_t>(t * r.blocks + b)] = d;
            r.sums[static_cast<std::size_t>(t * r.groups + b * kBlock / groupSize)] +=
                _mm512_reduce_add_ps(_mm512_add_ps(lo, hi));
        }
    }
    r.pairScales.resize(static_cast<std::size_t>(tokens * r.blocks * 8));
    r.offset.resize(r.pairScales.size());
    const __m512i ones = _mm512_set1_epi8(1);
    for (std::int64_t t = 0; t < tokens; ++t) {
        for (std::int64_t b = 0; b < r.blocks; b += 2) {
            const auto at = static_cast<std::size_t>((t * r.blocks + b) * 8);
            const float* d = r.d.data() + t * r.blocks + b;
            _mm512_storeu_ps(r.pairScales.data() + at, _mm512_mask_blend_ps(static_cast<__mmask16>(0xFF00),
                                                                            _mm512_set1_ps(d[0]), _mm512_set1_ps(d[1])));
            const __m512i q = _mm512_loadu_si512(r.q.data() + (t * r.blocks + b) * kBlock);
            const __m512i fours = _mm512_madd_epi16(_mm512_maddubs_epi16(ones, q), _mm512_set1_epi16(1));
            _mm512_storeu_si512(r.offset.data() + at, _mm512_sub_epi32(_mm512_setzero_si512(), _mm512_slli_epi32(fours, 7)));
        }
    }
}

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,f16c")
#endif
namespace words {
// Without VNNI, |w| times x carrying w's sign (|w| <= 128 and |x| <= 127 keep the pairs of
// the word step within 16 bits), byte pairs to 16 bits and then to 32.
struct Dot {
    __m512i magnitude;
    __mmask64 negative;
    explicit Dot(__m512i values) : magnitude(_mm512_abs_epi8(values)), negative(_mm512_movepi8_mask(values)) {}
    __m512i operator()(__m512i x, const std::int32_t*) const {
        const __m512i signedX = _mm512_mask_sub_epi8(x, negative, _mm512_setzero_si512(), x);
        return _mm512_madd_epi16(_mm512_maddubs_epi16(magnitude, signedX), _mm512_set1_epi16(1));
    }
};
#include "MLXCommon/Int8ProductRows.inc"
} // namespace words
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512vnni,f16c"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vnni,f16c")
#endif
namespace vnni {
// (q - 128) . x as q . x - 128 (sum of x): the unsigned q is one flip of the stored
// sign bit, and the second term, the same for every weight row, starts the sum.
struct Dot {
    __m512i unsignedValues;
    explicit Dot(__m512i values) : unsignedValues(_mm512_xor_si512(values, _mm512_set1_epi8(static_cast<char>(0x80)))) {}
    __m512i operator()(__m512i x, const std::int32_t* offset) const {
        return _mm512_dpbusd_epi32(_mm512_loadu_si512(offset), unsignedValues, x);
    }
};
#include "MLXCommon/Int8ProductRows.inc"
} // namespace vnni
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// With ggml's threads every thread rounds the (few) activation rows itself, so none waits
// on another, and takes its share of the weight rows; in an in-order graph the caller
// rounds them once and shares the weight rows out.
void product(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* groupBias = dst->src[1];
    const ggml_tensor* x = dst->src[2];
    const std::int64_t depth = w->ne[0], tokens = ggml_nrows(x);
    if (const auto mine = ProductKernels::share(w->ne[1], ith, nth); mine.from >= mine.to) return;
    thread_local Rounded rounded;
    roundRows(static_cast<const float*>(x->data), depth, depth / groupBias->ne[0], tokens,
              static_cast<std::int64_t>(x->nb[1] / sizeof(float)), rounded);
    const Rounded& r = rounded;
    const auto* bias = static_cast<const float*>(groupBias->data);
    auto* y = static_cast<float*>(dst->data);
    const auto yStride = static_cast<std::int64_t>(dst->nb[1] / sizeof(float));
    const bool vnni = ProductKernels::cpu().vnni;
    ProductKernels::forShare(w->ne[1], static_cast<std::int64_t>(w->nb[1]), ith, nth,
                             [&](std::int64_t from, std::int64_t to) {
                                 if (vnni) vnni::rows(w, bias, r, tokens, from, to, y, yStride);
                                 else words::rows(w, bias, r, tokens, from, to, y, yStride);
                             });
}

} // namespace

bool int8ProductApplies(const ggml_tensor* w, const ggml_tensor* x) {
    return ProductKernels::cpu().avx512bw && w->type == GGML_TYPE_Q8_0 && x->type == GGML_TYPE_F32 &&
           w->ne[0] == x->ne[0] && w->ne[2] == 1 && w->ne[3] == 1 &&
           w->nb[1] == ggml_row_size(w->type, w->ne[0]);
}

ggml_tensor* int8Product(Graph& graph, ggml_tensor* w, ggml_tensor* groupBias, ggml_tensor* x) {
    ggml_context* ctx = graph.ctx();
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor* args[] = {w, groupBias, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 3, product,
                          GGML_N_TASKS_MAX, nullptr);
}

} // namespace MLXCommon
