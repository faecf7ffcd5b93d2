/*
 * Runs a quantised transformer decoder as ggml graphs over a float16 cache of keys and values. A
 * prefill takes many positions at once and returns hidden states, from which the logits of the
 * last position are taken; after that, each step takes one token per clip and returns logits
 * directly. Both paths keep one order: reserve room in the cache, run the graph, which writes the
 * new positions into the cache's own storage, and only then advance the length. The step graph is
 * kept with the cache and reused, so it is valid only while that storage, the batch size and the
 * model stay the same.
 */
#include "Qwen3ASR/TextDecoder.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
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
// Prefills longer than this run one graph per layer, so intermediates stay bounded.
constexpr std::int64_t singleGraphPositions = 32;

int ggmlF16() { return GGML_TYPE_F16; }

// Float32 rows ne [D, L, H, B] (each row contiguous) into a float16 cache ne [D, capacity,
// H, B] from the position in src[2], read when the graph runs; rounded as ggml's copy
// rounds them.
void writeRows(ggml_tensor* dst, int ith, int, void*) {
    // ggml may call a custom operation from several threads; the first one does all the copying.
    if (ith != 0) return;
    const ggml_tensor* rows = dst->src[0];
    const ggml_tensor* cache = dst->src[1];
    const std::int64_t at = *static_cast<const std::int32_t*>(dst->src[2]->data);
    for (std::int64_t b = 0; b < rows->ne[3]; ++b) {
        for (std::int64_t h = 0; h < rows->ne[2]; ++h) {
            // The second condition stops at the cache's capacity, so rows that would land beyond
            // it are not written.
            for (std::int64_t l = 0; l < rows->ne[1] && at + l < cache->ne[1]; ++l) {
                // Addresses come from the byte strides nb because the rows arrive as a permuted
                // view, in which only the innermost D values are sure to be adjacent.
                const auto* from = reinterpret_cast<const float*>(static_cast<const char*>(rows->data) + l * rows->nb[1] +
                                                                  h * rows->nb[2] + b * rows->nb[3]);
                auto* to = reinterpret_cast<ggml_fp16_t*>(static_cast<char*>(cache->data) + (at + l) * cache->nb[1] +
                                                          h * cache->nb[2] + b * cache->nb[3]);
                ggml_cpu_fp32_to_fp16(from, to, rows->ne[0]);
            }
        }
    }
}

// The node's own 1x1x1x1 result is a dummy; its real effect is the write into the cache's memory.
// No other node depends on it, so the caller must expand it into the graph explicitly, ahead of
// the attention that reads the cache. The argument order is what writeRows sees as src[0], src[1]
// and src[2].
ggml_tensor* writeAt(Graph& g, ggml_tensor* rows, ggml_tensor* cache, ggml_tensor* position) {
    ggml_tensor* args[] = {rows, cache, position};
    return ggml_custom_4d(g.ctx(), GGML_TYPE_F32, 1, 1, 1, 1, args, 3, writeRows, 1, nullptr);
}
} // namespace

// A decode step's graph, with the inputs each step rewrites: the token ids and the
// position of the new token.
struct KVCache::StepGraph {
    // Serves as an identity to compare with; a graph built from one model's weights must not run
    // for another.
    const QuantizedTextModel* model = nullptr;
    std::int64_t batch = 0;
    // Each layer's keys and values storage, as the graph reads them (new storage when the cache grows).
    std::vector<const void*> storage;
    // These buffers are shared with the graph's inputs, so writing new values into them changes
    // what the next run reads. They must be overwritten in place, not replaced.
    std::shared_ptr<std::vector<std::int32_t>> ids, position;
    std::unique_ptr<Graph> graph;

    // Tells whether the prepared graph can run for this call. The size check comes first because
    // it makes the indexing below valid. Entry 2 * i is layer i's keys and 2 * i + 1 its values; a
    // cache that has grown has other addresses and fails the comparison.
    bool serves(const QuantizedTextModel& m, KVCache& cache, std::int64_t rows) const {
        if (model != &m || batch != rows || storage.size() != static_cast<std::size_t>(2 * cache.layerCount())) {
            return false;
        }
        for (std::int64_t i = 0; i < cache.layerCount(); ++i) {
            const auto& entry = cache.layer(i);
            if (storage[2 * i] != entry.keys->data() || storage[2 * i + 1] != entry.values->data()) return false;
        }
        return true;
    }
};

// --- KVCache ------------------------------------------------------------------

KVCache::KVCache(std::int64_t layers, std::int64_t batch, std::int64_t kvHeads, std::int64_t headDim,
                 std::int64_t capacity)
    : batch_(batch), kvHeads_(kvHeads), headDim_(headDim), capacity_(std::max<std::int64_t>(capacity, 1)) {
    // Uses the members, so a requested capacity of 0 counts as 1. Each part holds one float16,
    // kept as uint16_t, per clip, head, position and head dimension: 2 clips, 8 heads, 256
    // positions and 128 dimensions make 524288 values, or 1 MiB.
    const auto n = static_cast<std::size_t>(batch_ * kvHeads_ * capacity_ * headDim_);
    for (std::int64_t i = 0; i < layers; ++i) {
        layers_.push_back({std::make_shared<std::vector<std::uint16_t>>(n), std::make_shared<std::vector<std::uint16_t>>(n)});
    }
}

// Makes room for this many positions in total, not in addition. It must run before a graph is
// built or reused, since graphs point straight at the storage.
void KVCache::reserve(std::int64_t positions) {
    if (positions <= capacity_) return;
    // Rounds up to whole blocks so that growth, which copies everything, stays rare. With a block
    // of 256, for instance, 300 positions would become 512.
    const std::int64_t grown = (positions + blockPositions - 1) / blockPositions * blockPositions;
    for (auto& layer : layers_) {
        for (auto* part : {&layer.keys, &layer.values}) {
            auto bigger = std::make_shared<std::vector<std::uint16_t>>(
                static_cast<std::size_t>(batch_ * kvHeads_ * grown * headDim_));
            // Each clip and head has its own run of positions, and the distance between runs
            // changes with the capacity, so runs are moved one by one. Only the filled length_
            // positions are copied; the factor 2 is the size of a float16.
            for (std::int64_t r = 0; r < batch_ * kvHeads_; ++r) {
                std::memcpy(bigger->data() + r * grown * headDim_, (*part)->data() + r * capacity_ * headDim_,
                            static_cast<std::size_t>(length_ * headDim_) * 2);
            }
            *part = std::move(bigger);
        }
    }
    // Changed only after every layer has been moved, because the copies above still need the old
    // stride.
    capacity_ = grown;
    // The prepared step graph has the old addresses and capacity built in; dropping it makes the
    // next step build a new one.
    step_.graph.reset();
}

// Packs the filled positions without the spare capacity between heads, then widens them to
// float32. The result is a copy, so changing it does not touch the cache.
Array KVCache::copyOut(const std::vector<std::uint16_t>& data) const {
    std::vector<std::uint16_t> packed(static_cast<std::size_t>(batch_ * kvHeads_ * length_ * headDim_));
    for (std::int64_t r = 0; r < batch_ * kvHeads_; ++r) {
        std::memcpy(packed.data() + r * length_ * headDim_, data.data() + r * capacity_ * headDim_,
                    static_cast<std::size_t>(length_ * headDim_) * 2);
    }
    return Array::fromBytes({batch_, kvHeads_, length_, headDim_}, DType::float16, packed.data()).astype(DType::float32);
}

// A layer index out of range throws std::out_of_range, through at().
Array KVCache::keys(std::int64_t layer) const { return copyOut(*layers_.at(static_cast<std::size_t>(layer)).keys); }
Array KVCache::values(std::int64_t layer) const { return copyOut(*layers_.at(static_cast<std::size_t>(layer)).values); }

// Joins caches of one clip each into one batch, clip b becoming row b, so clips prefilled
// separately can be decoded together. No caches give a default-constructed one, and the capacity
// is raised to the common length if it is smaller.
KVCache KVCache::stack(const std::vector<const KVCache*>& caches, std::int64_t capacity) {
    if (caches.empty()) return {};
    const KVCache& first = *caches.front();
    KVCache out(first.layerCount(), static_cast<std::int64_t>(caches.size()), first.kvHeads_, first.headDim_,
                std::max(capacity, first.length_));
    out.length_ = first.length_;
    for (std::size_t b = 0; b < caches.size(); ++b) {
        const KVCache& c = *caches[b];
        // The result has a single length_ for all its rows, so clips of different lengths cannot
        // share it.
        if (c.length_ != first.length_ || c.batch_ != 1 || c.layerCount() != first.layerCount()) {
            throw std::invalid_argument("only single-clip caches of equal length stack");
        }
        for (std::int64_t l = 0; l < c.layerCount(); ++l) {
            for (const bool isKeys : {true, false}) {
                const auto& src = isKeys ? *c.layers_[l].keys : *c.layers_[l].values;
                auto& dst = isKeys ? *out.layers_[l].keys : *out.layers_[l].values;
                for (std::int64_t h = 0; h < c.kvHeads_; ++h) {
                    // Clip b's head h goes to run b * kvHeads_ + h; with 8 heads, clip 2 and head
                    // 3 land in run 19. The source has one clip, so its run is simply h, but its
                    // stride is its own capacity.
                    std::memcpy(dst.data() + ((std::int64_t(b) * c.kvHeads_ + h) * out.capacity_) * c.headDim_,
                                src.data() + h * c.capacity_ * c.headDim_,
                                static_cast<std::size_t>(c.length_ * c.headDim_) * 2);
                }
            }
        }
    }
    return out;
}

// --- Layers -------------------------------------------------------------------

QuantizedTextAttention::QuantizedTextAttention(const TextDecoderConfig& c)
    : numHeads(static_cast<int>(c.numHeads)), numKVHeads(static_cast<int>(c.numKVHeads)),
      headDim(static_cast<int>(c.headDim)), scale(1.0f / std::sqrt(static_cast<float>(c.headDim))),
      qProj(c.hiddenSize, c.numHeads * c.headDim, false, int(c.groupSize), int(c.bits)),
      kProj(c.hiddenSize, c.numKVHeads * c.headDim, false, int(c.groupSize), int(c.bits)),
      vProj(c.hiddenSize, c.numKVHeads * c.headDim, false, int(c.groupSize), int(c.bits)),
      oProj(c.numHeads * c.headDim, c.hiddenSize, false, int(c.groupSize), int(c.bits)), qNorm(c.headDim, c.rmsNormEps),
      kNorm(c.headDim, c.rmsNormEps), rope(static_cast<int>(c.headDim), c.ropeTheta) {
    registerModule("qProj", qProj);
    registerModule("kProj", kProj);
    registerModule("vProj", vProj);
    registerModule("oProj", oProj);
    registerModule("qNorm", qNorm);
    registerModule("kNorm", kNorm);
}

// Has two routes. Without a position tensor, the offset is fixed into the graph and views cover
// exactly the positions in use. With one, the offset is ignored and the position is read at run
// time, which lets the same graph serve many steps. Either way, running the graph changes the
// cache, while its length is left to the caller.
ggml_tensor* QuantizedTextAttention::operator()(Graph& g, ggml_tensor* x, const SDPA::Mask& mask, KVCache& cache,
                                                std::int64_t layer, std::int64_t offset, ggml_tensor* position) const {
    ggml_context* ctx = g.ctx();
    const std::int64_t length = x->ne[1], batch = x->ne[2];
    // [B, L, heads, D] (ne [D, heads, L, B]) viewed out of the stacked product, normalised
    // and rotated per head; the cache and attention take them transposed to [B, heads, L, D].
    const auto projected = qkv_(g, x);
    const auto heads = [&](ggml_tensor* t, int n) {
        // Splits the last dimension into heads without copying. With a headDim of 128, head 3 of a
        // position starts at float 384 of its row.
        return ggml_view_4d(ctx, t, headDim, n, length, batch, t->nb[0] * headDim, t->nb[1], t->nb[2], 0);
    };
    // Swaps the head and position axes by changing strides only; no data moves.
    const auto transposed = [&](ggml_tensor* t) { return ggml_permute(ctx, t, 0, 2, 1, 3); };
    const auto rotate = [&](ggml_tensor* t) {
        return position ? rope.positionsMajor(g, t, position) : rope.positionsMajor(g, t, static_cast<int>(offset));
    };
    ggml_tensor* q = rotate(qNorm(g, heads(projected[0], numHeads)));
    ggml_tensor* k = rotate(kNorm(g, heads(projected[1], numKVHeads)));
    // Values are neither normalised nor rotated; only queries and keys take part in the
    // position-dependent match.
    ggml_tensor* v = heads(projected[2], numKVHeads);

    // The new positions go straight into the pre-allocated cache; attention reads all of it.
    auto& entry = cache.layer(layer);
    // The full capacity is part of the tensor shape, which is one more reason why a graph cannot
    // outlive a growth of the cache.
    const std::vector<std::int64_t> ne{headDim, cache.capacity(), numKVHeads, batch};
    ggml_tensor* keys = g.inputRaw(ggmlF16(), ne, entry.keys, entry.keys->data());
    ggml_tensor* values = g.inputRaw(ggmlF16(), ne, entry.values, entry.values->data());
    if (position) {
        // The writes are expanded before the attention is built because no edge of the graph links
        // them: attendCache reads the same memory, and only the node order makes the new row
        // present by then. It also takes the position, as the tensors span the whole capacity,
        // including places not filled yet. The mask plays no part on this route.
        g.expand(writeAt(g, transposed(k), keys, position));
        g.expand(writeAt(g, transposed(v), values, position));
        return oProj(g, SDPA::attendCache(g, transposed(q), keys, values, position, scale));
    }
    const auto view = [&](ggml_tensor* t, std::int64_t from, std::int64_t count) {
        // Selects count positions from position from on; the other axes keep the cache's strides.
        return ggml_view_4d(ctx, t, headDim, count, numKVHeads, batch, t->nb[1], t->nb[2], t->nb[3], from * t->nb[1]);
    };
    // With an offset of 40 and a length of 5, positions 40 to 44 are written and 0 to 44 are then
    // read. ggml_cpy also converts float32 to the cache's float16. As above, the copies have to be
    // expanded before the attention.
    g.expand(ggml_cpy(ctx, transposed(k), view(keys, offset, length)));
    g.expand(ggml_cpy(ctx, transposed(v), view(values, offset, length)));
    ggml_tensor* out = SDPA::attendAndMerge(g, transposed(q), view(keys, 0, offset + length),
                                            view(values, 0, offset + length), scale, mask);
    return oProj(g, out);
}

QuantizedTextMLP::QuantizedTextMLP(const TextDecoderConfig& c)
    : gateProj(c.hiddenSize, c.intermediateSize, false, int(c.groupSize), int(c.bits)),
      upProj(c.hiddenSize, c.intermediateSize, false, int(c.groupSize), int(c.bits)),
      downProj(c.intermediateSize, c.hiddenSize, false, int(c.groupSize), int(c.bits)) {
    registerModule("gateProj", gateProj);
    registerModule("upProj", upProj);
    registerModule("downProj", downProj);
}

ggml_tensor* QuantizedTextMLP::operator()(Graph& g, ggml_tensor* x) const {
    const auto gateUp = gateUp_(g, x);
    // The first operand goes through SiLU and scales the second, so the gate must come before the
    // up projection.
    return downProj(g, ggml_swiglu_split(g.ctx(), gateUp[0], gateUp[1]));
}

QuantizedTextDecoderLayer::QuantizedTextDecoderLayer(const TextDecoderConfig& c)
    : selfAttn(c), mlp(c), inputLayerNorm(c.hiddenSize, c.rmsNormEps), postAttentionLayerNorm(c.hiddenSize, c.rmsNormEps) {
    registerModule("selfAttn", selfAttn);
    registerModule("mlp", mlp);
    registerModule("inputLayerNorm", inputLayerNorm);
    registerModule("postAttentionLayerNorm", postAttentionLayerNorm);
}

ggml_tensor* QuantizedTextDecoderLayer::operator()(Graph& g, ggml_tensor* x, const SDPA::Mask& mask, KVCache& cache,
                                                   std::int64_t layer, std::int64_t offset, ggml_tensor* position) const {
    ggml_context* ctx = g.ctx();
    // Normalisation applies only on the way into each block; the sum carries the unnormalised x
    // onwards.
    x = ggml_add(ctx, x, selfAttn(g, inputLayerNorm(g, x), mask, cache, layer, offset, position));
    return ggml_add(ctx, x, mlp(g, postAttentionLayerNorm(g, x)));
}

// --- Model --------------------------------------------------------------------

QuantizedTextModel::QuantizedTextModel(const TextDecoderConfig& c)
    : config(c), embedTokens(c.vocabSize, c.hiddenSize, int(c.groupSize), int(c.bits)), norm(c.hiddenSize, c.rmsNormEps) {
    // A layer's place in this vector is also its index in the cache, so the order must match the
    // order of execution.
    for (std::int64_t i = 0; i < c.numLayers; ++i) layers.push_back(std::make_unique<QuantizedTextDecoderLayer>(c));
    registerModule("embedTokens", embedTokens);
    registerModules("layers", layers);
    registerModule("norm", norm);
}

// Takes the geometry from the config, so that the cache has one entry per layer and the shape the
// attention views expect.
KVCache QuantizedTextModel::makeCache(std::int64_t batch, std::int64_t capacity) const {
    return KVCache(config.numLayers, batch, config.numKVHeads, config.headDim, capacity);
}

// Row i stands for position offset + i and may see every column up to itself. With a length of 2
// and an offset of 3 there are 5 columns: row 0 blocks column 4 and row 1 blocks nothing.
Array QuantizedTextModel::createCausalMask(std::int64_t length, std::int64_t offset) {
    const std::int64_t columns = offset + length;
    std::vector<float> mask(static_cast<std::size_t>(length * columns), 0.0f);
    for (std::int64_t i = 0; i < length; ++i) {
        for (std::int64_t j = offset + i + 1; j < columns; ++j) mask[i * columns + j] = -1e9f;
    }
    return Array::fromFloats({1, 1, length, columns}, mask);
}

// Estimates the memory to give a graph, from the number of token rows, the layer widths and the
// cache positions. A change that adds tensors to a layer should be checked against these
// allowances.
std::size_t QuantizedTextModel::graphBytes(std::int64_t batch, std::int64_t length, std::int64_t positions,
                                           std::int64_t layerCount, bool head) const {
    const auto& c = config;
    const std::int64_t rows = batch * length;
    // The first term counts float32 values per token row, the second keys and values at 2 bytes
    // each: 256 positions with 8 heads of 128 add 1 MiB per clip. The last grows with new
    // positions times all positions.
    const std::int64_t perLayer = rows * (16 * c.hiddenSize + 6 * c.intermediateSize + 8 * c.numHeads * c.headDim) * 4 +
                                  batch * positions * c.numKVHeads * c.headDim * 2 * 2 + length * positions * 8;
    const std::int64_t headBytes = head ? batch * c.vocabSize * 4 * 2 : 0;
    return static_cast<std::size_t>(layerCount * perLayer + headBytes + rows * c.hiddenSize * 16) + 32 * MiB;
}

Array QuantizedTextModel::embed(const Array& ids) const {
    Graph g(static_cast<std::size_t>(ids.size() * config.hiddenSize * 12) + 16 * MiB);
    return g.compute(embedTokens(g, g.input(ids)), 3);
}

Array QuantizedTextModel::logits(const Array& hidden) const {
    const std::int64_t batch = hidden.dim(0), length = hidden.dim(1);
    Graph g(static_cast<std::size_t>(batch * (config.vocabSize + config.hiddenSize) * 8) + 16 * MiB);
    ggml_context* ctx = g.ctx();
    ggml_tensor* h = g.input(hidden);  // ne [hidden, L, B]
    // Picks the last position of each clip: with a length of 7 the view starts at row 6 and steps
    // a whole clip at a time. The length must be at least 1.
    ggml_tensor* last = ggml_view_2d(ctx, h, config.hiddenSize, batch, h->nb[2], (length - 1) * h->nb[1]);
    // The picked rows are not adjacent in memory when the length exceeds 1, so they are packed
    // first. The token embedding doubles as the output projection.
    return g.compute(embedTokens.asLinear(g, ggml_cont(ctx, last)), 2);
}

Array QuantizedTextModel::operator()(const Array* inputIds, const Array* inputsEmbeds,
                                     const std::optional<Array>& attentionMask, KVCache& cache) const {
    if (!inputIds && !inputsEmbeds) throw std::invalid_argument("Either inputIds or inputsEmbeds must be provided");
    // Embeddings win when both inputs are given; the ids are then ignored.
    Array h = inputsEmbeds ? *inputsEmbeds : embed(*inputIds);
    if (h.dtype() != DType::float32) h = h.astype(DType::float32);
    const std::int64_t batch = h.dim(0), length = h.dim(1);
    // Read once and used for all layers, since the length must not move until the last of them has
    // written its positions.
    const std::int64_t offset = cache.length();
    cache.reserve(offset + length);

    SDPA::Mask mask = SDPA::Mask::none();
    // A given mask replaces the causal one entirely, so it has to hide later positions itself. A
    // single new position needs no mask, because everything in the cache comes before it.
    if (attentionMask) mask = SDPA::Mask::array(*attentionMask);
    // The kernel's own causal mask hides what createCausalMask does (-1e9 is -infinity in float16).
    else if (length > 1) mask = SDPA::Mask::causal();

    const auto layerCount = static_cast<std::int64_t>(layers.size());
    // With 24 layers, 32 positions run as one graph and 33 positions as 24 graphs.
    const std::int64_t perGraph = length > singleGraphPositions ? 1 : layerCount;
    // The second condition lets a model without layers pass through once, so the final norm still
    // applies; the break below then ends the loop, as perGraph may be 0.
    for (std::int64_t first = 0; first < layerCount || (layerCount == 0 && first == 0); first += perGraph) {
        const std::int64_t last = std::min(layerCount, first + perGraph);
        const bool final = last == layerCount;
        // Lives for one round only, so its intermediates are released before the next graph is
        // made; h carries the hidden states across.
        Graph g(graphBytes(batch, length, offset + length, last - first, false));
        ggml_tensor* x = g.input(h);
        for (std::int64_t i = first; i < last; ++i) x = (*layers[i])(g, x, mask, cache, i, offset);
        if (final) x = norm(g, x);
        h = g.compute(x, 3);
        if (final) break;
    }
    // If a graph throws, the length has not moved, and a later call starts writing at the same
    // offset again.
    cache.setLength(offset + length);
    return h;
}

// Builds the whole step, from token ids to logits, for both variants of stepLogits. A null
// position means that offset counts; otherwise offset is ignored.
ggml_tensor* QuantizedTextModel::stepNodes(Graph& g, ggml_tensor* ids, KVCache& cache, std::int64_t offset,
                                           ggml_tensor* position) const {
    const std::int64_t batch = ids->ne[1];
    ggml_tensor* x = embedTokens(g, ids);  // ne [hidden, 1, B]
    for (std::size_t i = 0; i < layers.size(); ++i) {
        x = (*layers[i])(g, x, SDPA::Mask::none(), cache, static_cast<std::int64_t>(i), offset, position);
    }
    x = norm(g, x);
    // One position per clip allows the length axis to be dropped, giving one row of logits per
    // clip.
    return embedTokens.asLinear(g, ggml_reshape_2d(g.ctx(), x, config.hiddenSize, batch));
}

Array QuantizedTextModel::stepLogits(const Array& ids, KVCache& cache) const {
    const std::int64_t batch = ids.dim(0);
    const std::int64_t offset = cache.length();
    // Has to come before the prepared graph is checked, because growing replaces the storage and
    // discards that graph.
    cache.reserve(offset + 1);
    const auto layerCount = static_cast<std::int64_t>(layers.size());
    if (!SDPA::cacheAttentionAvailable(Graph::Schedule::inOrder, config.headDim)) {
        // Without the kernel that attends a whole cache, every step builds its graph anew.
        Graph g(graphBytes(batch, 1, offset + 1, layerCount, true), Graph::Schedule::inOrder);
        Array out = g.compute(stepNodes(g, g.input(ids), cache, offset, nullptr), 2);
        cache.setLength(offset + 1);
        return out;
    }
    auto& step = cache.stepGraph();
    // The graph is built on the first step and again after the cache has grown or when the batch
    // or the model differs; other steps only rewrite its inputs.
    if (!step || !step->serves(*this, cache, batch)) {
        step = std::make_shared<KVCache::StepGraph>();
        step->model = this;
        step->batch = batch;
        for (std::int64_t i = 0; i < layerCount; ++i) {
            // Keys first, then values, in the order serves() reads them.
            step->storage.push_back(cache.layer(i).keys->data());
            step->storage.push_back(cache.layer(i).values->data());
        }
        // The zeros only give the buffers their size; real values are filled in before each run.
        step->ids = std::make_shared<std::vector<std::int32_t>>(static_cast<std::size_t>(batch), 0);
        step->position = std::make_shared<std::vector<std::int32_t>>(1, 0);
        step->graph = std::make_unique<Graph>(graphBytes(batch, 1, 1, layerCount, true), Graph::Schedule::inOrder);
        Graph& g = *step->graph;
        ggml_tensor* idsInput = g.inputRaw(GGML_TYPE_I32, {1, batch}, step->ids, step->ids->data());
        ggml_tensor* position = g.inputRaw(GGML_TYPE_I32, {1}, step->position, step->position->data());
        // The offset of 0 has no effect here, since the position tensor is given. The 2 is the
        // rank of the single output, [batch, vocabulary].
        g.prepare({stepNodes(g, idsInput, cache, 0, position)}, {2});
    }
    const Array tokens = ids.dtype() == DType::int32 ? ids : ids.astype(DType::int32);
    // The prepared graph reads ids and position from these buffers when it runs, so both must be
    // set before run().
    std::copy_n(tokens.data<std::int32_t>(), batch, step->ids->data());
    (*step->position)[0] = static_cast<std::int32_t>(offset);
    Array out = step->graph->run().front();
    // Makes the written position count; the next step then uses the one after it.
    cache.setLength(offset + 1);
    return out;
}

// Requests the matrix of the embedding and of each layer's quantised projections and drops the
// results, so that this is done before the first graph needs them. The list is written by hand, so
// a new quantised projection must be added to it.
void QuantizedTextModel::prepare() const {
    (void)embedTokens.matrix();
    for (const auto& layer : layers) {
        for (const auto* q : {&layer->selfAttn.qProj, &layer->selfAttn.kProj, &layer->selfAttn.vProj,
                              &layer->selfAttn.oProj, &layer->mlp.gateProj, &layer->mlp.upProj, &layer->mlp.downProj}) {
            (void)q->matrix();
        }
    }
}

} // namespace Qwen3ASR
