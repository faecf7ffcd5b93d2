/*
 * Multiplies a matrix of 8-bit grouped weights by float inputs with AVX-512 VNNI integer dot
 * products. The weights are repacked once into panels of 16 rows; int8PanelProduct then adds a
 * custom ggml node that shares those read-only panels between the threads. When the node runs,
 * each thread takes rectangles of tokens by panels, rounds the tokens to signed bytes in its own
 * scratch and hands them to fixed-size tiles that write separate parts of the output. The caller
 * must have seen int8PanelsAvailable return true before such a node runs, as the kernels do not
 * test the CPU themselves.
 */
#include "MLXCommon/Int8Panels.h"

#include "MLXCommon/ProductKernels.h"

#include <ggml.h>
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace MLXCommon {

namespace {

// Must stay twice kBlock: roundToken adds two blocks into each group sum, and tile visits blocks
// 2g and 2g + 1 for group g.
constexpr std::int64_t kGroup = 64;  // weight scale and bias group
constexpr std::int64_t kBlock = 32;  // input rounding block
constexpr std::int64_t kLanes = 16;  // output rows per panel (one 512-bit register of floats)
// Six full tiles of 6 tokens, so only the last block of a product needs narrower tiles.
constexpr std::int64_t kTokenBlock = 36;

} // namespace

// Panel p holds rows 16p ... 16p + 15; within it the weights are [inputs / 4][16 rows][4
// values], so one 64-byte load feeds one dot-product step of all 16 rows. Rows past the end
// are zero.
struct Int8Panels {
    // inputs must be a multiple of 64, since only whole groups are summed. panels is rows / 16
    // rounded up: 40 rows give 3 panels, the last with 8 rows in use.
    std::int64_t rows = 0, inputs = 0, groups = 0, panels = 0;
    std::vector<std::uint8_t> weights;
    std::vector<float> scales;   // [panel][group][16]
    std::vector<float> offsets;  // [panel][group][16]: group bias + 128 * scale
    std::vector<float> bias;     // [panel * 16]
};

namespace {

// One token's input rounded per block of 32: values q = round(x / d) with d = max |x| / 127,
// m = 128 * d * sum(q) per block, and the float sum of each group of 64.
struct TokenScratch {
    std::vector<std::int8_t> q;
    std::vector<float> d, m, sums;
    // The scratch outlives a call, so resizing allocates only when a block is larger than those
    // before it. Old contents remain, and roundToken overwrites them.
    void fit(std::int64_t tokens, std::int64_t inputs) {
        q.resize(static_cast<std::size_t>(tokens * inputs));
        d.resize(static_cast<std::size_t>(tokens * inputs / kBlock));
        m.resize(d.size());
        sums.resize(static_cast<std::size_t>(tokens * inputs / kGroup));
    }
};

// Lets the compiler emit these instructions in the marked functions even when the rest of the
// build targets an older CPU.
#define HUSHWRIGHT_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))
// GCC 12 takes the deliberately undefined registers inside the reduction and narrowing
// intrinsics for uninitialised variables.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

HUSHWRIGHT_VNNI void roundToken(const float* x, std::int64_t inputs, std::int8_t* q, float* d, float* m, float* sums) {
    for (std::int64_t b = 0; b < inputs / kBlock; ++b) {
        const __m512 lo = _mm512_loadu_ps(x + b * kBlock), hi = _mm512_loadu_ps(x + b * kBlock + 16);
        const float amax = _mm512_reduce_max_ps(_mm512_max_ps(_mm512_abs_ps(lo), _mm512_abs_ps(hi)));
        const float scale = amax / 127.0f;
        // A block of zeros has scale 0; the inverse is then set to 0 instead of dividing, so q, d
        // and m all come out as 0. Otherwise, a largest magnitude of 2.54 gives scale 0.02, and an
        // input of 1.0 becomes 50.
        const __m512 inverse = _mm512_set1_ps(scale > 0.0f ? 1.0f / scale : 0.0f);
        const __m512i qlo = _mm512_cvtps_epi32(_mm512_mul_ps(lo, inverse));
        const __m512i qhi = _mm512_cvtps_epi32(_mm512_mul_ps(hi, inverse));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock), _mm512_cvtsepi32_epi8(qlo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + b * kBlock + 16), _mm512_cvtsepi32_epi8(qhi));
        d[b] = scale;
        // Summed from the rounded values, not from x, so that it cancels exactly the 128 * q
        // contained in the dot products.
        m[b] = 128.0f * scale * static_cast<float>(_mm512_reduce_add_epi32(_mm512_add_epi32(qlo, qhi)));
        const float sum = _mm512_reduce_add_ps(_mm512_add_ps(lo, hi));
        // The even block overwrites what an earlier token left in the scratch and the odd one adds
        // to it, so blocks must be visited in ascending order.
        if (b % 2 == 0) sums[b / 2] = sum; else sums[b / 2] += sum;
    }
}

// Rows of R panels for C tokens: y[token][row] = sum over groups of
//   scale * sum over blocks of d * (dot(w, q) - 128 * sum(q)) + offset * sum(x), plus the bias.
template <int R, int C>
HUSHWRIGHT_VNNI void tile(const Int8Panels& p, std::int64_t panel, const TokenScratch& s, std::int64_t token,
                         float* y) {
    const std::int64_t K = p.inputs, G = p.groups, B = K / kBlock;
    // The largest tile, R = 2 and C = 6, has 12 sums, 12 dot products, 2 weight vectors and 1
    // input vector live in the inner loop: 27 of the 32 vector registers.
    __m512 acc[R][C];
    for (int r = 0; r < R; ++r) for (int c = 0; c < C; ++c) acc[r][c] = _mm512_setzero_ps();
    const std::uint8_t* w[R];
    for (int r = 0; r < R; ++r) w[r] = p.weights.data() + (panel + r) * K * kLanes;
    const std::int8_t* xq[C];
    for (int c = 0; c < C; ++c) xq[c] = s.q.data() + (token + c) * K;
    for (std::int64_t g = 0; g < G; ++g) {
        for (std::int64_t b = 2 * g; b < 2 * g + 2; ++b) {
            __m512i dot[R][C];
            for (int r = 0; r < R; ++r) for (int c = 0; c < C; ++c) dot[r][c] = _mm512_setzero_si512();
            for (std::int64_t k = b * kBlock; k < (b + 1) * kBlock; k += 4) {
                __m512i wv[R];
                for (int r = 0; r < R; ++r) wv[r] = _mm512_loadu_si512(w[r] + k * kLanes);
                for (int c = 0; c < C; ++c) {
                    std::int32_t four;
                    // The same four input bytes go to all 16 lanes, where each lane meets its own
                    // row's four weights.
                    std::memcpy(&four, xq[c] + k, 4);
                    const __m512i xv = _mm512_set1_epi32(four);
                    // The operand order matters: weights are unsigned, inputs signed. A block adds
                    // 32 products of at most 255 * 127, about a million in all, far inside 32
                    // bits.
                    for (int r = 0; r < R; ++r) dot[r][c] = _mm512_dpbusd_epi32(dot[r][c], wv[r], xv);
                }
            }
            for (int r = 0; r < R; ++r) {
                const __m512 scale = _mm512_loadu_ps(p.scales.data() + ((panel + r) * G + g) * kLanes);
                for (int c = 0; c < C; ++c) {
                    const std::int64_t at = (token + c) * B + b;
                    // For a single weight byte 130 with q = 50 and d = 0.02, dot * d is 130 and m
                    // is 128, leaving 2: the centred weight (130 - 128) times the input 1.0.
                    const __m512 t = _mm512_fmsub_ps(_mm512_cvtepi32_ps(dot[r][c]), _mm512_set1_ps(s.d[at]),
                                                     _mm512_set1_ps(s.m[at]));
                    acc[r][c] = _mm512_fmadd_ps(scale, t, acc[r][c]);
                }
            }
        }
        for (int r = 0; r < R; ++r) {
            // This part uses the float sum of the inputs, so input rounding touches only the
            // centred weights and not the constant share of the group.
            const __m512 offset = _mm512_loadu_ps(p.offsets.data() + ((panel + r) * G + g) * kLanes);
            for (int c = 0; c < C; ++c) {
                acc[r][c] = _mm512_fmadd_ps(offset, _mm512_set1_ps(s.sums[(token + c) * G + g]), acc[r][c]);
            }
        }
    }
    for (int r = 0; r < R; ++r) {
        const std::int64_t row = (panel + r) * kLanes;
        // Only the last panel can be partly filled. With 40 rows, panel 2 starts at row 32 and
        // stores 8 lanes; a full store would spill into the next token's first rows, or past the
        // end of the output.
        const int valid = static_cast<int>(std::min<std::int64_t>(kLanes, p.rows - row));
        const __mmask16 keep = static_cast<__mmask16>(valid == 16 ? 0xFFFF : (1u << valid) - 1);
        const __m512 bias = _mm512_loadu_ps(p.bias.data() + row);
        for (int c = 0; c < C; ++c) {
            _mm512_mask_storeu_ps(y + (token + c) * p.rows + row, keep, _mm512_add_ps(acc[r][c], bias));
        }
    }
}

template <int R>
HUSHWRIGHT_VNNI void tokenTiles(const Int8Panels& p, std::int64_t panel, const TokenScratch& s, std::int64_t tokens,
                               float* y) {
    std::int64_t t = 0;
    // Tile widths are template arguments, so the remainder picks its own instance: 16 tokens run
    // as 6 + 6 + 4.
    for (; t + 6 <= tokens; t += 6) tile<R, 6>(p, panel, s, t, y);
    switch (tokens - t) {
    case 5: tile<R, 5>(p, panel, s, t, y); break;
    case 4: tile<R, 4>(p, panel, s, t, y); break;
    case 3: tile<R, 3>(p, panel, s, t, y); break;
    case 2: tile<R, 2>(p, panel, s, t, y); break;
    case 1: tile<R, 1>(p, panel, s, t, y); break;
    default: break;
    }
}

// Work is split into blocks of tokens times ranges of panels, shared out to the threads;
// each thread rounds the tokens of its blocks itself, so no thread waits on another.
HUSHWRIGHT_VNNI void product(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const auto& p = *static_cast<const Int8Panels*>(userdata);
    const ggml_tensor* x = dst->src[0];
    const std::int64_t N = ggml_nelements(x) / p.inputs;
    const std::int64_t tokenBlocks = (N + kTokenBlock - 1) / kTokenBlock;
    const std::int64_t pairs = (p.panels + 1) / 2;
    // Aims at about two chunks per thread. Many token blocks need no panel split, while a single
    // token is divided by panels alone: with 8 threads, into up to 16 ranges. Ranges are counted
    // in pairs of panels to suit the two-panel tiles.
    const std::int64_t panelSplits = std::clamp<std::int64_t>((2 * nth + tokenBlocks - 1) / tokenBlocks, 1, pairs);
    const std::int64_t pairsPerSplit = (pairs + panelSplits - 1) / panelSplits;
    thread_local TokenScratch scratch;
    const auto* input = static_cast<const float*>(x->data);
    auto* output = static_cast<float*>(dst->data);
    const auto mine = ProductKernels::share(tokenBlocks * panelSplits, ith, nth);
    for (std::int64_t chunk = mine.from; chunk < mine.to; ++chunk) {
        // The token block varies fastest in the chunk number and the panel range slowest, so every
        // chunk is a distinct rectangle of the output and needs no locking.
        const std::int64_t first = (chunk % tokenBlocks) * kTokenBlock;
        const std::int64_t tokens = std::min(kTokenBlock, N - first);
        const std::int64_t panelBegin = (chunk / tokenBlocks) * pairsPerSplit * 2;
        const std::int64_t panelEnd = std::min(p.panels, panelBegin + pairsPerSplit * 2);
        // Rounding pairsPerSplit up can leave the last ranges empty: 16 pairs in 10 splits give 2
        // pairs each, so splits 8 and 9 start at or beyond panel 32.
        if (panelBegin >= panelEnd) continue;
        scratch.fit(tokens, p.inputs);
        const std::int64_t B = p.inputs / kBlock, G = p.groups;
        for (std::int64_t t = 0; t < tokens; ++t) {
            roundToken(input + (first + t) * p.inputs, p.inputs, scratch.q.data() + t * p.inputs,
                       scratch.d.data() + t * B, scratch.m.data() + t * B, scratch.sums.data() + t * G);
        }
        // Tokens are numbered from 0 within the scratch, so the output pointer is moved to the
        // block's first token to match.
        float* y = output + first * p.rows;
        std::int64_t panel = panelBegin;
        for (; panel + 2 <= panelEnd; panel += 2) tokenTiles<2>(p, panel, scratch, tokens, y);
        if (panel < panelEnd) tokenTiles<1>(p, panel, scratch, tokens, y);
    }
}

#pragma GCC diagnostic pop

} // namespace

// Expects weight as [rows, inputs / 4] packed 32-bit words, and scales and biases as [rows,
// groups]; none of this is checked. Everything is copied, so the result does not refer to the
// source arrays.
std::shared_ptr<const Int8Panels> packInt8Panels(const Array& weight, const Array& scales, const Array& biases,
                                                 const std::optional<Array>& bias) {
    auto p = std::make_shared<Int8Panels>();
    p->rows = weight.dim(0);
    p->inputs = weight.dim(1) * 4;
    p->groups = p->inputs / kGroup;
    p->panels = (p->rows + kLanes - 1) / kLanes;
    const std::int64_t K = p->inputs, G = p->groups;
    p->weights.assign(static_cast<std::size_t>(p->panels * K * kLanes), 0);
    p->scales.assign(static_cast<std::size_t>(p->panels * G * kLanes), 0.0f);
    p->offsets.assign(p->scales.size(), 0.0f);
    p->bias.assign(static_cast<std::size_t>(p->panels * kLanes), 0.0f);
    const auto s = scales.toFloats(), b = biases.toFloats();
    const auto rowBias = bias ? bias->toFloats() : std::vector<float>{};
    // Each row's 8-bit values lie in its 32-bit words lowest byte first.
    const auto* bytes = static_cast<const std::uint8_t*>(weight.data());
    for (std::int64_t row = 0; row < p->rows; ++row) {
        const std::int64_t panel = row / kLanes, lane = row % kLanes;
        std::uint8_t* out = p->weights.data() + panel * K * kLanes + lane * 4;
        // Row 18 is lane 2 of panel 1, so its inputs 8 to 11 land 8 * 16 + 2 * 4 = 136 bytes into
        // that panel.
        for (std::int64_t k = 0; k < K; k += 4) std::memcpy(out + k * kLanes, bytes + row * K + k, 4);
        for (std::int64_t g = 0; g < G; ++g) {
            const float scale = s[static_cast<std::size_t>(row * G + g)];
            const std::size_t at = static_cast<std::size_t>((panel * G + g) * kLanes + lane);
            p->scales[at] = scale;
            // Moves the zero point to byte 128. With scale 0.01 and group bias -1.28 the offset is
            // 0, and byte 130 stands for 2 * 0.01 = 0.02, the same as 130 * 0.01 - 1.28.
            p->offsets[at] = b[static_cast<std::size_t>(row * G + g)] + 128.0f * scale;
        }
        // Without a bias the zeros assigned above stay, and tile adds them like any other.
        if (!rowBias.empty()) p->bias[static_cast<std::size_t>(row)] = rowBias[static_cast<std::size_t>(row)];
    }
    return p;
}

bool int8PanelsAvailable() { return ProductKernels::cpu().vnni; }

ggml_tensor* int8PanelProduct(Graph& graph, const std::shared_ptr<const Int8Panels>& panels, ggml_tensor* x) {
    ggml_context* ctx = graph.ctx();
    // product steps through the tokens as one dense run of floats, so a view with gaps has to be
    // copied first. x must be float32 with inputs values per token.
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    // The packed weights ride along as an input so that the graph keeps them alive.
    ggml_tensor* weights = graph.inputRaw(GGML_TYPE_I8, {static_cast<std::int64_t>(panels->weights.size())}, panels,
                                          panels->weights.data());
    ggml_tensor* args[] = {x, weights};
    // The callback gets the panels as a bare pointer and only reads them; the cast is there
    // because ggml takes a non-const one. An inOrder graph plans one thread, so there a single
    // call does all chunks.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, panels->rows, x->ne[1], x->ne[2], x->ne[3], args, 2, product,
                          GGML_N_TASKS_MAX, const_cast<Int8Panels*>(panels.get()));
}

} // namespace MLXCommon
