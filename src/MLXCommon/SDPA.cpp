#include "MLXCommon/SDPA.h"

#include "MLXCommon/ProductKernels.h"

#include <ggml.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

// GCC 12's AVX-512 headers start vectors from "undefined" values and then warn about them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace MLXCommon::SDPA {

namespace {

// [B, S, heads * D] (ne [heads*D, S, B]) -> [B, heads, S, D] (ne [D, S, heads, B]).
ggml_tensor* splitHeads(Graph& graph, ggml_tensor* x, int heads, int headDim) {
    ggml_context* ctx = graph.ctx();
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    ggml_tensor* t = ggml_reshape_4d(ctx, x, headDim, heads, x->ne[1], x->ne[2]);  // [D, H, S, B]
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));                       // [D, S, H, B]
}

// The kernel's float16 mask [S, L] from additive float masks (summed), or a causal one.
ggml_tensor* kernelMask(Graph& graph, const Mask& mask, std::int64_t queries, std::int64_t keys) {
    if (mask.mode == Mask::Mode::none) return nullptr;
    if (mask.mode == Mask::Mode::causal) {
        // Written as float16 directly: every layer of a long prefill builds one.
        constexpr std::uint16_t hidden = 0xFC00;  // -infinity
        std::vector<std::uint16_t> halves(static_cast<std::size_t>(queries * keys), 0);
        const std::int64_t offset = keys - queries;
        for (std::int64_t i = 0; i < queries; ++i) {
            const std::int64_t from = std::max<std::int64_t>(0, i + offset + 1);
            std::fill(halves.begin() + i * keys + std::min(from, keys), halves.begin() + (i + 1) * keys, hidden);
        }
        return graph.input(Array::fromBytes({queries, keys}, DType::float16, halves.data()));
    }
    std::vector<float> values(static_cast<std::size_t>(queries * keys), 0.0f);
    {
        for (const auto& m : mask.masks) {
            if (m.size() != queries * keys) {
                throw std::invalid_argument("attention mask " + shapeText(m.shape()) + " does not fit " +
                                            std::to_string(queries) + " queries and " + std::to_string(keys) + " keys");
            }
            const auto add = m.toFloats();
            for (std::size_t i = 0; i < values.size(); ++i) values[i] += add[i];
        }
    }
    return graph.input(Array::fromFloatsAs({queries, keys}, values, DType::float16));
}

// One query position against a float16 cache (a decode step) in an in-order graph: ggml's
// kernel would run on the graph's one thread, so here each key-value head (with the query
// heads that share it, reading its keys and values once for all of them) is an item the
// graph's workers share. Scores, softmax and sums in float32.
bool decodeAttentionApplies(const Graph& graph, const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                            const Mask& mask) {
    return graph.schedule() == Graph::Schedule::inOrder && ProductKernels::cpu().avx512 &&
           mask.mode == Mask::Mode::none && q->type == GGML_TYPE_F32 && q->ne[1] == 1 && k->type == GGML_TYPE_F16 &&
           v->type == GGML_TYPE_F16 && q->nb[0] == sizeof(float) && k->nb[0] == 2 && v->nb[0] == 2 &&
           q->ne[0] % 16 == 0 && k->ne[0] == q->ne[0] && v->ne[0] == q->ne[0] && k->ne[1] == v->ne[1] &&
           k->ne[1] > 0 && k->ne[2] == v->ne[2] && q->ne[2] % k->ne[2] == 0 && k->ne[3] == q->ne[3] &&
           v->ne[3] == q->ne[3];
}

__attribute__((target("avx512f,f16c"))) void attendHead(const ggml_tensor* q, const ggml_tensor* k,
                                                         const ggml_tensor* v, ggml_tensor* dst, float scale,
                                                         std::int64_t keys, std::int64_t b, std::int64_t h) {
    const std::int64_t depth = q->ne[0], shared = q->ne[2] / k->ne[2];
    thread_local std::vector<float> scores, sums;
    scores.resize(static_cast<std::size_t>(shared * keys));
    sums.assign(static_cast<std::size_t>(shared * depth), 0.0f);
    const char* kb = static_cast<const char*>(k->data) + h * k->nb[2] + b * k->nb[3];
    const char* vb = static_cast<const char*>(v->data) + h * v->nb[2] + b * v->nb[3];
    const auto query = [&](std::int64_t g) {
        return reinterpret_cast<const float*>(static_cast<const char*>(q->data) + (h * shared + g) * q->nb[2] +
                                              b * q->nb[3]);
    };
    for (std::int64_t t = 0; t < keys; ++t) {
        const auto* key = reinterpret_cast<const std::uint16_t*>(kb + t * k->nb[1]);
        for (std::int64_t g = 0; g < shared; ++g) {
            const float* qg = query(g);
            __m512 acc = _mm512_setzero_ps();
            for (std::int64_t d = 0; d < depth; d += 16) {
                const __m512 kv = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(key + d)));
                acc = _mm512_fmadd_ps(kv, _mm512_loadu_ps(qg + d), acc);
            }
            scores[static_cast<std::size_t>(g * keys + t)] = _mm512_reduce_add_ps(acc) * scale;
        }
    }
    for (std::int64_t g = 0; g < shared; ++g) {
        float* s = scores.data() + g * keys;
        const float top = *std::max_element(s, s + keys);
        float total = 0.0f;
        for (std::int64_t t = 0; t < keys; ++t) total += s[t] = std::exp(s[t] - top);
        const float inverse = 1.0f / total;
        for (std::int64_t t = 0; t < keys; ++t) s[t] *= inverse;
    }
    for (std::int64_t t = 0; t < keys; ++t) {
        const auto* value = reinterpret_cast<const std::uint16_t*>(vb + t * v->nb[1]);
        for (std::int64_t d = 0; d < depth; d += 16) {
            const __m512 vv = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(value + d)));
            for (std::int64_t g = 0; g < shared; ++g) {
                float* out = sums.data() + g * depth + d;
                _mm512_storeu_ps(out, _mm512_fmadd_ps(_mm512_set1_ps(scores[static_cast<std::size_t>(g * keys + t)]),
                                                      vv, _mm512_loadu_ps(out)));
            }
        }
    }
    for (std::int64_t g = 0; g < shared; ++g) {
        auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (h * shared + g) * dst->nb[1] +
                                             b * dst->nb[3]);
        std::copy(sums.begin() + g * depth, sums.begin() + (g + 1) * depth, out);
    }
}

void decodeAttention(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const float scale = *static_cast<const float*>(dst->src[3]->data);
    // Against a whole cache, the keys up to the step's position and its own.
    const ggml_tensor* position = dst->src[4];
    const std::int64_t keys =
        position ? std::clamp<std::int64_t>(*static_cast<const std::int32_t*>(position->data) + 1, 1, k->ne[1]) : k->ne[1];
    const std::int64_t heads = k->ne[2];
    const auto itemBytes = static_cast<std::int64_t>(keys * k->ne[0] * 2 * 2);
    ProductKernels::forShare(heads * q->ne[3], itemBytes, ith, nth, [&](std::int64_t from, std::int64_t to) {
        for (std::int64_t i = from; i < to; ++i) attendHead(q, k, v, dst, scale, keys, i / heads, i % heads);
    });
}

ggml_tensor* decodeNode(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                        ggml_tensor* position) {
    ggml_tensor* args[] = {q, k, v, graph.input(Array::fromFloats({1}, {scale})), position};
    // ne [D, H, 1, B] as the fused kernel's: row-major [B, 1, H, D], merged to [B, 1, H * D].
    ggml_tensor* out = ggml_custom_4d(graph.ctx(), GGML_TYPE_F32, q->ne[0], q->ne[2], 1, q->ne[3], args,
                                      position ? 5 : 4, decodeAttention, GGML_N_TASKS_MAX, nullptr);
    return ggml_reshape_3d(graph.ctx(), out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

ggml_tensor* attend(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale, const Mask& mask) {
    ggml_context* ctx = graph.ctx();
    if (decodeAttentionApplies(graph, q, k, v, mask)) return decodeNode(graph, q, k, v, scale, nullptr);
    // q ne [D, L, H, B]; k, v ne [D, S, Hkv, B]. The kernel reads strided views, so a
    // float16 cache is attended where it lies.
    const auto half = [&](ggml_tensor* t) { return t->type == GGML_TYPE_F16 ? t : ggml_cast(ctx, t, GGML_TYPE_F16); };
    ggml_tensor* m = kernelMask(graph, mask, q->ne[1], k->ne[1]);
    ggml_tensor* out = ggml_flash_attn_ext(ctx, q, half(k), half(v), m, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(out, GGML_PREC_F32);
    // out ne [D, H, L, B]: row-major [B, L, H, D], merged to [B, L, H * D].
    return ggml_reshape_3d(ctx, out, out->ne[0] * out->ne[1], out->ne[2], out->ne[3]);
}

Mask fromOptional(const std::optional<Array>& mask) { return mask ? Mask::array(*mask) : Mask::none(); }

} // namespace

ggml_tensor* multiHead(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int numHeads, int headDim,
                       float scale, const std::optional<Array>& mask) {
    return multiHead(graph, q, k, v, numHeads, numHeads, headDim, scale, mask);
}

ggml_tensor* multiHead(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int numQueryHeads,
                       int numKVHeads, int headDim, float scale, const std::optional<Array>& mask) {
    return attend(graph, splitHeads(graph, q, numQueryHeads, headDim), splitHeads(graph, k, numKVHeads, headDim),
                  splitHeads(graph, v, numKVHeads, headDim), scale, fromOptional(mask));
}

ggml_tensor* attendAndMerge(Graph& graph, ggml_tensor* qHeads, ggml_tensor* kHeads, ggml_tensor* vHeads, float scale,
                            const std::optional<Array>& mask) {
    return attend(graph, qHeads, kHeads, vHeads, scale, fromOptional(mask));
}

ggml_tensor* attendAndMerge(Graph& graph, ggml_tensor* qHeads, ggml_tensor* kHeads, ggml_tensor* vHeads, float scale,
                            const Mask& mask) {
    return attend(graph, qHeads, kHeads, vHeads, scale, mask);
}

bool cacheAttentionAvailable(Graph::Schedule schedule, std::int64_t headDim) {
    return schedule == Graph::Schedule::inOrder && ProductKernels::cpu().avx512 && headDim % 16 == 0;
}

ggml_tensor* attendCache(Graph& graph, ggml_tensor* qHeads, ggml_tensor* keys, ggml_tensor* values,
                         ggml_tensor* position, float scale) {
    if (!decodeAttentionApplies(graph, qHeads, keys, values, Mask::none()) || position->type != GGML_TYPE_I32) {
        throw std::invalid_argument("attention against a whole cache takes one query position in an in-order graph");
    }
    return decodeNode(graph, qHeads, keys, values, scale, position);
}

ggml_tensor* mergeHeads(Graph& graph, ggml_tensor* heads) {
    ggml_context* ctx = graph.ctx();
    // ne [D, L, H, B] -> [D, H, L, B] -> [H*D, L, B].
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, t, t->ne[0] * t->ne[1], t->ne[2], t->ne[3]);
}

} // namespace MLXCommon::SDPA
