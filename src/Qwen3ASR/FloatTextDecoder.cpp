/*
 * Runs a Qwen3 text decoder in float32 on ggml, and puts the quantised decoder behind the same
 * aligner interface. Embeddings pass through the layers one compute graph at a time: a graph's
 * hidden states leave as an Array and enter the next graph as its input. Past keys and values come
 * from the caller's cache, and the cache handed back spans old and new positions together, so it
 * replaces the one passed in rather than extending it. The quantised path copies such a cache into
 * its own half-precision buffers before it runs.
 */
#include "Qwen3ASR/FloatTextDecoder.h"

#include <ggml.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

namespace Qwen3ASR {

using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::Graph;
namespace SDPA = MLXCommon::SDPA;

namespace {
constexpr std::size_t MiB = std::size_t(1) << 20;

// Intermediates of one layer over `rows` positions attending over `positions`. The fused
// attention kernel keeps its scores in per-thread tiles and the mask is an input, so
// nothing here grows with length x positions.
std::size_t layerGraphBytes(const TextDecoderConfig& c, std::int64_t batch, std::int64_t length,
                            std::int64_t positions) {
    // Every term counts float32 values, hence the factor 4. With hiddenSize 1024, intermediateSize
    // 3072, 16 heads and headDim 64, one row costs (16384 + 18432 + 8192) * 4 = 172032 bytes. Keys
    // and values are budgeted as six copies over all attended positions, cached ones included.
    const std::int64_t rows = batch * length;
    const std::int64_t activations = rows * (16 * c.hiddenSize + 6 * c.intermediateSize + 8 * c.numHeads * c.headDim) * 4;
    const std::int64_t keyValues = batch * positions * c.numKVHeads * c.headDim * 4 * 6;
    return static_cast<std::size_t>(activations + keyValues) + 32 * MiB;
}

// An absent cache and an empty one both mean a start at position 0. The length is read from the
// first layer alone, so the other layers must hold the same number of positions.
std::int64_t cachedLength(const std::optional<DecoderCache>& cache) {
    return cache && !cache->empty() ? cache->front().keys.dim(2) : 0;
}
} // namespace

// Scores are scaled by 1 / sqrt(headDim), which is 0.125 for a headDim of 64. With numKVHeads
// below numHeads, the key and value projections are narrower than the query projection.
FloatTextAttention::FloatTextAttention(const TextDecoderConfig& c)
    : numHeads(static_cast<int>(c.numHeads)), numKVHeads(static_cast<int>(c.numKVHeads)),
      headDim(static_cast<int>(c.headDim)), scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      qProj(c.hiddenSize, c.numHeads * c.headDim, false), kProj(c.hiddenSize, c.numKVHeads * c.headDim, false),
      vProj(c.hiddenSize, c.numKVHeads * c.headDim, false), oProj(c.numHeads * c.headDim, c.hiddenSize, false),
      qNorm(c.headDim, c.rmsNormEps), kNorm(c.headDim, c.rmsNormEps), rope(static_cast<int>(c.headDim), c.ropeTheta) {
    registerModule("qProj", qProj);
    registerModule("kProj", kProj);
    registerModule("vProj", vProj);
    registerModule("oProj", oProj);
    registerModule("qNorm", qNorm);
    registerModule("kNorm", kNorm);
}

FloatTextAttention::Output FloatTextAttention::operator()(Graph& g, ggml_tensor* x, const SDPA::Mask& mask,
                                                          ggml_tensor* cachedKeys, ggml_tensor* cachedValues,
                                                          int offset) const {
    ggml_context* ctx = g.ctx();
    const std::int64_t length = x->ne[1], batch = x->ne[2];
    // [B, L, heads, D] (ne [D, heads, L, B]), normalised per head before any transposition.
    const auto heads = [&](ggml_tensor* t, int n) { return ggml_reshape_4d(ctx, t, headDim, n, length, batch); };
    ggml_tensor* q = qNorm(g, heads(qProj(g, x), numHeads));
    ggml_tensor* k = kNorm(g, heads(kProj(g, x), numKVHeads));
    ggml_tensor* v = heads(vProj(g, x), numKVHeads);
    // [B, heads, L, D], rotated at the cache's length.
    q = rope(g, ggml_permute(ctx, q, 0, 2, 1, 3), offset);
    k = rope(g, ggml_permute(ctx, k, 0, 2, 1, 3), offset);
    // Values take no rotary embedding. ggml_permute only changes the strides of a view, so
    // ggml_cont writes the values out contiguously in the new order.
    v = ggml_cont(ctx, ggml_permute(ctx, v, 0, 2, 1, 3));
    // Axis 1 is the sequence axis here, and the cached part goes first to keep positions in order.
    // Cached keys were rotated when they were made, so they are joined after the rotation of the
    // new ones; joining earlier would rotate them twice.
    if (cachedKeys) {
        k = ggml_concat(ctx, cachedKeys, k, 1);
        v = ggml_concat(ctx, cachedValues, v, 1);
    }
    ggml_tensor* out = SDPA::attendAndMerge(g, q, k, v, scale, mask);
    return {oProj(g, out), k, v};
}

FloatTextMLP::FloatTextMLP(const TextDecoderConfig& c)
    : gateProj(c.hiddenSize, c.intermediateSize, false), upProj(c.hiddenSize, c.intermediateSize, false),
      downProj(c.intermediateSize, c.hiddenSize, false) {
    registerModule("gateProj", gateProj);
    registerModule("upProj", upProj);
    registerModule("downProj", downProj);
}

ggml_tensor* FloatTextMLP::operator()(Graph& g, ggml_tensor* x) const {
    // The activated gate scales the up projection element by element, so both projections must
    // have the same width.
    return downProj(g, ggml_mul(g.ctx(), MLXCommon::silu(g, gateProj(g, x)), upProj(g, x)));
}

FloatTextDecoderLayer::FloatTextDecoderLayer(const TextDecoderConfig& c)
    : selfAttn(c), mlp(c), inputLayerNorm(c.hiddenSize, c.rmsNormEps), postAttentionLayerNorm(c.hiddenSize, c.rmsNormEps) {
    registerModule("selfAttn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("inputLayerNorm", inputLayerNorm);
    registerModule("postAttentionLayerNorm", postAttentionLayerNorm);
}

FloatTextAttention::Output FloatTextDecoderLayer::operator()(Graph& g, ggml_tensor* x, const SDPA::Mask& mask,
                                                             ggml_tensor* cachedKeys, ggml_tensor* cachedValues,
                                                             int offset) const {
    ggml_context* ctx = g.ctx();
    auto attention = selfAttn(g, inputLayerNorm(g, x), mask, cachedKeys, cachedValues, offset);
    // The residual adds the input as it was before the norm; the same holds for the MLP below,
    // which adds to h. Only `out` is then overwritten, so the keys and values of the attention
    // travel on to the caller unchanged.
    ggml_tensor* h = ggml_add(ctx, x, attention.out);
    attention.out = ggml_add(ctx, h, mlp(g, postAttentionLayerNorm(g, h)));
    return attention;
}

FloatTextModel::FloatTextModel(const TextDecoderConfig& c)
    : config(c), embedTokens(c.vocabSize, c.hiddenSize), norm(c.hiddenSize, c.rmsNormEps) {
    for (std::int64_t i = 0; i < c.numLayers; ++i) layers.push_back(std::make_unique<FloatTextDecoderLayer>(c));
    registerModule("embedTokens", embedTokens);
    registerModules("layers", layers);
    registerModule("norm", norm);
}

Array FloatTextModel::embeddings(const Array& ids) const {
    // Room for three float32 values per output element, plus a fixed margin: 100 ids at hiddenSize
    // 1024 give 1228800 bytes and 16 MiB.
    Graph g(static_cast<std::size_t>(ids.size() * config.hiddenSize * 12) + 16 * MiB);
    return g.compute(embedTokens(g, g.input(ids)), 3);
}

std::pair<Array, DecoderCache> FloatTextModel::decode(const Array& inputsEmbeds,
                                                      const std::optional<Array>& attentionMask,
                                                      const std::optional<DecoderCache>& cache) const {
    return (*this)(nullptr, &inputsEmbeds, attentionMask, cache);
}

std::pair<Array, DecoderCache> FloatTextModel::operator()(const Array* inputIds, const Array* inputsEmbeds,
                                                          const std::optional<Array>& attentionMask,
                                                          const std::optional<DecoderCache>& cache) const {
    if (!inputIds && !inputsEmbeds) throw std::invalid_argument("Either inputIds or inputsEmbeds must be provided");
    // Embeddings win when both inputs are given, and the ids are then not looked at.
    return run(inputsEmbeds ? *inputsEmbeds : embeddings(*inputIds), attentionMask, cache, true);
}

Array FloatTextModel::hiddenStates(const Array& inputsEmbeds) const {
    return run(inputsEmbeds, std::nullopt, std::nullopt, false).first;
}

std::pair<Array, DecoderCache> FloatTextModel::run(Array h, const std::optional<Array>& attentionMask,
                                                   const std::optional<DecoderCache>& cache, bool collect) const {
    if (h.dtype() != DType::float32) h = h.astype(DType::float32);
    const std::int64_t batch = h.dim(0), length = h.dim(1);
    const std::int64_t offset = cachedLength(cache);
    // Layers are paired with cache entries by index, so a cache of another depth is refused before
    // any graph is built. An empty cache passes and counts as none.
    if (cache && !cache->empty() && cache->size() != layers.size()) {
        throw std::invalid_argument("a cache of " + std::to_string(cache->size()) + " layers for a decoder of " +
                                    std::to_string(layers.size()));
    }

    // Without a mask, causal over the cache: the positions createCausalMask hides, without
    // a float mask of length x (offset + length) to convert for every layer.
    SDPA::Mask mask = SDPA::Mask::none();
    // A given mask takes the place of the causal one and is not combined with it, so it must
    // itself hide future positions. A single new position has no future to hide and may attend to
    // the whole cache, so it runs without a mask.
    if (attentionMask) mask = SDPA::Mask::array(*attentionMask);
    else if (length > 1) mask = SDPA::Mask::causal();

    // One graph per layer keeps the intermediates of a long sequence bounded.
    DecoderCache out;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        Graph g(layerGraphBytes(config, batch, length, offset + length));
        ggml_tensor* cachedKeys = nullptr;
        ggml_tensor* cachedValues = nullptr;
        // With nothing cached the pointers stay null, and attention then skips its concatenation.
        if (offset > 0) {
            cachedKeys = g.input((*cache)[i].keys.astype(DType::float32));
            cachedValues = g.input((*cache)[i].values.astype(DType::float32));
        }
        auto step = (*layers[i])(g, g.input(h), mask, cachedKeys, cachedValues, static_cast<int>(offset));
        // The final norm joins the last layer's graph, which spares a separate one. Keys and
        // values are not affected by it.
        ggml_tensor* x = i + 1 == layers.size() ? norm(g, step.out) : step.out;
        // Without collecting, only the hidden states are requested from the graph and the returned
        // cache stays empty.
        if (!collect) {
            h = g.compute(x, 3);
            continue;
        }
        // All three results come from one compute call, so the layer is evaluated once. The
        // numbers are the ranks of the results: [B, L, hidden] for the states, [B, KV, S, D] for
        // keys and values.
        auto results = g.compute({x, step.keys, step.values}, {3, 4, 4});
        h = std::move(results[0]);
        out.push_back({std::move(results[1]), std::move(results[2])});
    }
    // With no layers the loop never reaches its norm, so it is applied here.
    if (layers.empty()) {
        Graph g(layerGraphBytes(config, batch, length, length));
        h = g.compute(norm(g, g.input(h)), 3);
    }
    return {std::move(h), std::move(out)};
}

Array QuantizedAlignerDecoder::hiddenStates(const Array& inputsEmbeds) const {
    // The cache is sized for exactly this input and dropped on return, since a single pass has no
    // later call to serve.
    KVCache kv = model->makeCache(inputsEmbeds.dim(0), inputsEmbeds.dim(1));
    return (*model)(nullptr, &inputsEmbeds, std::nullopt, kv);
}

std::pair<Array, DecoderCache> QuantizedAlignerDecoder::decode(const Array& inputsEmbeds,
                                                               const std::optional<Array>& attentionMask,
                                                               const std::optional<DecoderCache>& cache) const {
    const std::int64_t batch = inputsEmbeds.dim(0), length = inputsEmbeds.dim(1);
    const std::int64_t offset = cachedLength(cache);
    // The capacity has to cover the cached positions as well as the new ones, because both end up
    // in the same buffers.
    KVCache kv = model->makeCache(batch, offset + length);
    if (offset > 0) {
        if (static_cast<std::int64_t>(cache->size()) != kv.layerCount()) {
            throw std::invalid_argument("a cache of " + std::to_string(cache->size()) + " layers for a decoder of " +
                                        std::to_string(kv.layerCount()));
        }
        // The quantised decoder reads its float16 cache laid out [B, KV, capacity, D].
        const std::int64_t rows = batch * kv.kvHeads(), d = kv.headDim(), capacity = kv.capacity();
        for (std::int64_t l = 0; l < kv.layerCount(); ++l) {
            const auto& given = (*cache)[static_cast<std::size_t>(l)];
            for (const bool isKeys : {true, false}) {
                const Array half = (isKeys ? given.keys : given.values).astype(DType::float16);
                auto& target = isKeys ? *kv.layer(l).keys : *kv.layer(l).values;
                // Source rows are packed at `offset` positions, target rows are spaced by
                // `capacity`, so one copy of the whole block would misplace every row after the
                // first. With offset 3, capacity 8 and d 64, row 1 is read from element 192 and
                // written at element 512, 384 bytes long.
                for (std::int64_t r = 0; r < rows; ++r) {
                    std::memcpy(target.data() + r * capacity * d, half.data<std::uint16_t>() + r * offset * d,
                                static_cast<std::size_t>(offset * d) * 2);
                }
            }
        }
        // The copies above write straight into the buffers, so the number of filled positions has
        // to be set by hand before the decoder runs.
        kv.setLength(offset);
    }
    Array hidden = (*model)(nullptr, &inputsEmbeds, attentionMask, kv);
    DecoderCache out;
    for (std::int64_t l = 0; l < kv.layerCount(); ++l) out.push_back({kv.keys(l), kv.values(l)});
    return {std::move(hidden), std::move(out)};
}

} // namespace Qwen3ASR
