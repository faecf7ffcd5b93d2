#include "MLXCommon/SDPA.h"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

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

ggml_tensor* attend(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale, const Mask& mask) {
    ggml_context* ctx = graph.ctx();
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

ggml_tensor* mergeHeads(Graph& graph, ggml_tensor* heads) {
    ggml_context* ctx = graph.ctx();
    // ne [D, L, H, B] -> [D, H, L, B] -> [H*D, L, B].
    ggml_tensor* t = ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 1, 3));
    return ggml_reshape_3d(ctx, t, t->ne[0] * t->ne[1], t->ne[2], t->ne[3]);
}

} // namespace MLXCommon::SDPA
