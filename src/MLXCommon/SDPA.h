#pragma once
// Attention on ggml's fused scaled dot-product kernel: split into heads, attend, merge.
//
//   ggml_tensor* out = SDPA::multiHead(g, q, k, v, 16, 64, 0.125f, nullptr);   // [B, L, 16 * 64]
//   ggml_tensor* y = SDPA::attendAndMerge(g, qh, kh, vh, scale, SDPA::Mask::causal());
//
// Keys and values go through the kernel as float16. Masks are additive: 0 keeps a key,
// -infinity hides it; an array mask is [L, S] (float).

#include <optional>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

namespace MLXCommon::SDPA {

struct Mask {
    enum class Mode { none, causal, array, arrays };
    Mode mode = Mode::none;
    std::vector<Array> masks;
    static Mask none() { return {}; }
    static Mask causal() { return {Mode::causal, {}}; }
    static Mask array(Array mask) { return {Mode::array, {std::move(mask)}}; }
    static Mask arrays(std::vector<Array> masks) { return {Mode::arrays, std::move(masks)}; }
};

// q [B, L, heads * headDim], k and v [B, S, heads * headDim] -> [B, L, heads * headDim].
ggml_tensor* multiHead(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int numHeads, int headDim,
                       float scale, const std::optional<Array>& mask);
// Grouped-query form: k and v carry numKVHeads heads, each shared by numQueryHeads / numKVHeads.
ggml_tensor* multiHead(Graph& graph, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int numQueryHeads,
                       int numKVHeads, int headDim, float scale, const std::optional<Array>& mask);
// q [B, H, L, D], k and v [B, Hkv, S, D] -> [B, L, H * D].
ggml_tensor* attendAndMerge(Graph& graph, ggml_tensor* qHeads, ggml_tensor* kHeads, ggml_tensor* vHeads, float scale,
                            const std::optional<Array>& mask);
// With several masks they are summed.
ggml_tensor* attendAndMerge(Graph& graph, ggml_tensor* qHeads, ggml_tensor* kHeads, ggml_tensor* vHeads, float scale,
                            const Mask& mask);
// One query position (q [B, H, 1, D]) against the whole of a float16 cache, keys and
// values [B, Hkv, capacity, D]: the positions before `position` (int32, one value, read
// when the graph runs) and the step's own are attended, so one graph serves every step
// of a decode -> [B, 1, H * D]. Available in in-order graphs on processors with AVX-512,
// for heads of a multiple of 16 values.
bool cacheAttentionAvailable(Graph::Schedule schedule, std::int64_t headDim);
ggml_tensor* attendCache(Graph& graph, ggml_tensor* qHeads, ggml_tensor* keys, ggml_tensor* values,
                         ggml_tensor* position, float scale);
// [B, H, L, D] -> [B, L, H * D].
ggml_tensor* mergeHeads(Graph& graph, ggml_tensor* heads);

} // namespace MLXCommon::SDPA
