#pragma once
// What the forced aligner sees of a Qwen3 text decoder (`ForcedAlignerTextDecoding`),
// and its two conformers: the unquantised `FloatTextModel` of the bfloat16 packaging and
// `QuantizedAlignerDecoder`, the recogniser's quantised decoder behind the same face.
//
//   FloatTextModel decoder(config);                       // placeholders until loaded
//   Array embeds = decoder.embeddings(ids);               // int32 [B, L] -> [B, L, hidden]
//   auto [hidden, cache] = decoder.decode(embeds, std::nullopt, std::nullopt);
//
// Pre-norm layers: grouped-query attention with per-head q/k RMS norms and rotary
// positions (split halves, the config's theta), SwiGLU MLP, final RMS norm. Without a
// mask a call over more than one position is causal against the cached positions.
// Decoders keep no state between calls; one call at a time per decoder.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "MLXCommon/Layers.h"
#include "MLXCommon/SDPA.h"
#include "Qwen3ASR/Configuration.h"
#include "Qwen3ASR/TextDecoder.h"

namespace Qwen3ASR {

// One layer's keys (after the rotary embedding) and values, float32 [B, KV, S, D].
struct LayerKeyValues {
    MLXCommon::Array keys;
    MLXCommon::Array values;
};
using DecoderCache = std::vector<LayerKeyValues>;

class ForcedAlignerTextDecoding {
public:
    virtual ~ForcedAlignerTextDecoding() = default;
    // int32 ids [B, L] -> float32 embeddings [B, L, hidden].
    virtual MLXCommon::Array embeddings(const MLXCommon::Array& ids) const = 0;
    // Hidden states [B, L, hidden] after the final norm, and every layer's keys and
    // values over the cached and the new positions.
    virtual std::pair<MLXCommon::Array, DecoderCache> decode(const MLXCommon::Array& inputsEmbeds,
                                                             const std::optional<MLXCommon::Array>& attentionMask,
                                                             const std::optional<DecoderCache>& cache) const = 0;
    // What decode gives without mask and cache, where the keys and values go unused (the
    // aligner's single pass): the decoders then neither collect nor copy them out.
    virtual MLXCommon::Array hiddenStates(const MLXCommon::Array& inputsEmbeds) const {
        return decode(inputsEmbeds, std::nullopt, std::nullopt).first;
    }
};

class FloatTextAttention : public MLXCommon::Module {
public:
    explicit FloatTextAttention(const TextDecoderConfig& config);
    struct Output {
        ggml_tensor* out;
        ggml_tensor* keys;    // ne [D, offset + L, KV, B]
        ggml_tensor* values;
    };
    // x ne [hidden, L, B]; cachedKeys/cachedValues ne [D, offset, KV, B] or null.
    Output operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::SDPA::Mask& mask,
                      ggml_tensor* cachedKeys, ggml_tensor* cachedValues, int offset) const;

    int numHeads, numKVHeads, headDim;
    float scale;
    MLXCommon::Linear qProj, kProj, vProj, oProj;
    MLXCommon::RMSNorm qNorm, kNorm;
    MLXCommon::RoPE rope;
};

class FloatTextMLP : public MLXCommon::Module {
public:
    explicit FloatTextMLP(const TextDecoderConfig& config);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x) const;
    MLXCommon::Linear gateProj, upProj, downProj;
};

class FloatTextDecoderLayer : public MLXCommon::Module {
public:
    explicit FloatTextDecoderLayer(const TextDecoderConfig& config);
    FloatTextAttention::Output operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::SDPA::Mask& mask,
                                          ggml_tensor* cachedKeys, ggml_tensor* cachedValues, int offset) const;

    FloatTextAttention selfAttn;
    FloatTextMLP mlp;
    MLXCommon::RMSNorm inputLayerNorm, postAttentionLayerNorm;
};

class FloatTextModel : public MLXCommon::Module, public ForcedAlignerTextDecoding {
public:
    explicit FloatTextModel(const TextDecoderConfig& config);

    // inputsEmbeds (used when given) or inputIds; neither throws std::invalid_argument
    // "Either inputIds or inputsEmbeds must be provided".
    std::pair<MLXCommon::Array, DecoderCache> operator()(const MLXCommon::Array* inputIds,
                                                         const MLXCommon::Array* inputsEmbeds,
                                                         const std::optional<MLXCommon::Array>& attentionMask,
                                                         const std::optional<DecoderCache>& cache) const;

    MLXCommon::Array embeddings(const MLXCommon::Array& ids) const override;
    std::pair<MLXCommon::Array, DecoderCache> decode(const MLXCommon::Array& inputsEmbeds,
                                                     const std::optional<MLXCommon::Array>& attentionMask,
                                                     const std::optional<DecoderCache>& cache) const override;
    MLXCommon::Array hiddenStates(const MLXCommon::Array& inputsEmbeds) const override;

    const TextDecoderConfig config;
    MLXCommon::Embedding embedTokens;
    std::vector<std::unique_ptr<FloatTextDecoderLayer>> layers;
    MLXCommon::RMSNorm norm;

private:
    std::pair<MLXCommon::Array, DecoderCache> run(MLXCommon::Array h, const std::optional<MLXCommon::Array>& attentionMask,
                                                  const std::optional<DecoderCache>& cache, bool collect) const;
};

// The quantised decoder of the 4-, 5- and 8-bit packagings as an aligner decoder.
class QuantizedAlignerDecoder : public ForcedAlignerTextDecoding {
public:
    explicit QuantizedAlignerDecoder(const TextDecoderConfig& config)
        : model(std::make_unique<QuantizedTextModel>(config)) {}

    MLXCommon::Array embeddings(const MLXCommon::Array& ids) const override { return model->embed(ids); }
    std::pair<MLXCommon::Array, DecoderCache> decode(const MLXCommon::Array& inputsEmbeds,
                                                     const std::optional<MLXCommon::Array>& attentionMask,
                                                     const std::optional<DecoderCache>& cache) const override;
    MLXCommon::Array hiddenStates(const MLXCommon::Array& inputsEmbeds) const override;

    std::unique_ptr<QuantizedTextModel> model;
};

} // namespace Qwen3ASR
