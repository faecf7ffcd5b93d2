#pragma once
// The quantised Qwen3 text decoder: quantised token embedding (also the tied output
// head), pre-norm layers with grouped-query attention (q/k RMS norms, rotary positions)
// and a SwiGLU MLP, all projections kept quantised.
//
//   QuantizedTextModel decoder(TextDecoderConfig::small8bit());
//   KVCache cache = decoder.makeCache(1, promptLength);
//   Array hidden = decoder(nullptr, &embeds, std::nullopt, cache);  // [1, L, hidden], normalised
//   Array logits = decoder.logits(hidden);                           // [1, vocab] of the last position
//
// The key-value cache is written in place and grows with the tokens, a block of
// positions at a time (one copy per block), so a long token budget costs nothing until
// it is used. One call at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "MLXCommon/Layers.h"
#include "MLXCommon/PreQuantizedEmbedding.h"
#include "MLXCommon/SDPA.h"
#include "Qwen3ASR/Configuration.h"
#include "Qwen3ASR/Qwen3ASRModel.h"

namespace Qwen3ASR {

// Per layer, keys (after the rotary embedding) and values, float16, laid out
// [batch, kvHeads, capacity, headDim]; the first length() positions are valid.
class KVCache {
public:
    KVCache() = default;
    KVCache(std::int64_t layers, std::int64_t batch, std::int64_t kvHeads, std::int64_t headDim,
            std::int64_t capacity);

    std::int64_t length() const { return length_; }
    std::int64_t capacity() const { return capacity_; }
    std::int64_t batch() const { return batch_; }
    std::int64_t layerCount() const { return static_cast<std::int64_t>(layers_.size()); }
    bool empty() const { return layers_.empty() || length_ == 0; }
    // Positions added at a time when the cache grows.
    static constexpr std::int64_t blockPositions = 256;
    // Makes room for `positions` in all, rounded up to whole blocks (keeps the contents).
    void reserve(std::int64_t positions);
    // [B, kvHeads, length, headDim] float32 copies, for inspection and tests.
    MLXCommon::Array keys(std::int64_t layer) const;
    MLXCommon::Array values(std::int64_t layer) const;
    // The caches of several single-clip prefills side by side along the batch axis.
    static KVCache stack(const std::vector<const KVCache*>& caches, std::int64_t capacity);

    struct Layer {
        std::shared_ptr<std::vector<std::uint16_t>> keys, values;
    };
    Layer& layer(std::int64_t i) { return layers_[static_cast<std::size_t>(i)]; }
    std::int64_t kvHeads() const { return kvHeads_; }
    std::int64_t headDim() const { return headDim_; }
    void setLength(std::int64_t length) { length_ = length; }

    // The graph of this cache's decode steps: built by the first step and run again by
    // the next ones until the cache grows. A copy starts without one (a graph belongs to
    // one thread), and the steps run the weights the model had when it was built.
    struct StepGraph;
    std::shared_ptr<StepGraph>& stepGraph() { return step_.graph; }

private:
    struct StepSlot {
        std::shared_ptr<StepGraph> graph;
        StepSlot() = default;
        StepSlot(const StepSlot&) {}
        StepSlot& operator=(const StepSlot&) {
            graph.reset();
            return *this;
        }
        StepSlot(StepSlot&&) noexcept = default;
        StepSlot& operator=(StepSlot&&) noexcept = default;
    };
    MLXCommon::Array copyOut(const std::vector<std::uint16_t>& data) const;
    std::vector<Layer> layers_;
    std::int64_t batch_ = 0, kvHeads_ = 0, headDim_ = 0, capacity_ = 0, length_ = 0;
    StepSlot step_;
};

class QuantizedTextAttention : public MLXCommon::Module {
public:
    explicit QuantizedTextAttention(const TextDecoderConfig& config);
    // x ne [hidden, L, B]; writes this call's keys and values at `offset` of the cache layer.
    // With `position` (int32, one value, read when the graph runs) in place of `offset`, a
    // one-token step in an in-order graph, which then serves every later step.
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::SDPA::Mask& mask,
                            KVCache& cache, std::int64_t layer, std::int64_t offset,
                            ggml_tensor* position = nullptr) const;

    int numHeads, numKVHeads, headDim;
    float scale;
    MLXCommon::QuantizedLinear qProj, kProj, vProj, oProj;
    MLXCommon::RMSNorm qNorm, kNorm;
    MLXCommon::RoPE rope;

private:
    MLXCommon::StackedLinear qkv_{{&qProj, &kProj, &vProj}};
};

class QuantizedTextMLP : public MLXCommon::Module {
public:
    explicit QuantizedTextMLP(const TextDecoderConfig& config);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x) const;
    MLXCommon::QuantizedLinear gateProj, upProj, downProj;

private:
    MLXCommon::StackedLinear gateUp_{{&gateProj, &upProj}};
};

class QuantizedTextDecoderLayer : public MLXCommon::Module {
public:
    explicit QuantizedTextDecoderLayer(const TextDecoderConfig& config);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::SDPA::Mask& mask,
                            KVCache& cache, std::int64_t layer, std::int64_t offset,
                            ggml_tensor* position = nullptr) const;

    QuantizedTextAttention selfAttn;
    QuantizedTextMLP mlp;
    MLXCommon::RMSNorm inputLayerNorm, postAttentionLayerNorm;
};

class QuantizedTextModel : public MLXCommon::Module, public Qwen3TextDecoder {
public:
    explicit QuantizedTextModel(const TextDecoderConfig& config);

    KVCache makeCache(std::int64_t batch, std::int64_t capacity) const;

    // inputsEmbeds [B, L, hidden] (used when given) or inputIds int32 [B, L]; neither
    // throws std::invalid_argument. Without a mask: none for L = 1, else causal against
    // the cache's positions. Appends L positions to the cache; returns the normalised
    // hidden states [B, L, hidden].
    MLXCommon::Array operator()(const MLXCommon::Array* inputIds, const MLXCommon::Array* inputsEmbeds,
                                const std::optional<MLXCommon::Array>& attentionMask, KVCache& cache) const;
    // Embedding rows of int32 ids [B, L] -> [B, L, hidden].
    MLXCommon::Array embed(const MLXCommon::Array& ids) const;
    // The tied head over the last position of hidden [B, L, hidden] -> [B, vocab].
    MLXCommon::Array logits(const MLXCommon::Array& hidden) const;
    // One token per row (int32 [B, 1]) through the decoder and the head in one graph -> [B, vocab].
    MLXCommon::Array stepLogits(const MLXCommon::Array& ids, KVCache& cache) const;

    // [1, 1, L, T + L]: -1e9 where column > row + T.
    static MLXCommon::Array createCausalMask(std::int64_t length, std::int64_t offset);

    // Builds every quantised matrix now rather than on first use.
    void prepare() const;

    const TextDecoderConfig config;
    MLXCommon::PreQuantizedEmbedding embedTokens;
    std::vector<std::unique_ptr<QuantizedTextDecoderLayer>> layers;
    MLXCommon::RMSNorm norm;

private:
    std::size_t graphBytes(std::int64_t batch, std::int64_t length, std::int64_t positions, std::int64_t layerCount,
                           bool head) const;
    // One token per row through the layers and the head; `position` as the layers take it.
    ggml_tensor* stepNodes(MLXCommon::Graph& graph, ggml_tensor* ids, KVCache& cache, std::int64_t offset,
                           ggml_tensor* position) const;
};

} // namespace Qwen3ASR
