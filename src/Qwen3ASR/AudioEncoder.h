#pragma once
// Log-mel features [1, 128, T] to audio embeddings [N, outputDim]: 100-frame chunks,
// three stride-2 convolutions (8x down in time and frequency), a projection, per-chunk
// sinusoidal positions, pre-norm transformer layers attending within windows of eight
// chunks, then ln_post, proj1, GELU, proj2.
//
//   Qwen3AudioEncoder encoder(Qwen3AudioEncoderConfig::small());
//   WeightLoader::loadWeights(encoder, folder);
//   MLXCommon::Array embeds = encoder(features);        // [N, 1024]
//
// The stack runs a group of windows at a time, so memory grows linearly with the length.
// One call at a time per encoder (the position tables are cached unlocked).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "MLXCommon/Layers.h"
#include "Qwen3ASR/Configuration.h"

namespace Qwen3ASR {

class AudioSelfAttention : public MLXCommon::Module {
public:
    AudioSelfAttention(std::int64_t hiddenSize, std::int64_t numHeads);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const std::optional<MLXCommon::Array>& mask) const;

    int numHeads;
    int headDim;
    float scale;
    MLXCommon::Linear qProj, kProj, vProj, outProj;
};

class AudioEncoderLayer : public MLXCommon::Module {
public:
    AudioEncoderLayer(std::int64_t hiddenSize, std::int64_t numHeads, std::int64_t ffnDim, float layerNormEps);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const std::optional<MLXCommon::Array>& mask) const;

    AudioSelfAttention selfAttn;
    MLXCommon::LayerNorm selfAttnLayerNorm;
    MLXCommon::Linear fc1, fc2;
    MLXCommon::LayerNorm finalLayerNorm;
};

// [1, seqLen, dModel]: sines of every rate, then cosines.
MLXCommon::Array createSinusoidalPositionEmbeddings(std::int64_t seqLen, std::int64_t dModel);

class Qwen3AudioEncoder : public MLXCommon::Module {
public:
    explicit Qwen3AudioEncoder(const Qwen3AudioEncoderConfig& config);

    // features [1, 128, T] (or [128, T]); T = 0 gives [0, outputDim].
    MLXCommon::Array operator()(const MLXCommon::Array& features);

    // Audio tokens for T frames.
    std::int64_t outputLength(std::int64_t frames) const;
    // Window sizes of the block mask for T frames ({13} for T = 100, {104, 1} for T = 801).
    std::vector<std::int64_t> attentionWindows(std::int64_t frames) const;
    // [1, 1, N, N]: 0 within a window, -1e9 across windows.
    static MLXCommon::Array createBlockAttentionMask(std::int64_t seqLen, const std::vector<std::int64_t>& cuSeqlens);

    const Qwen3AudioEncoderConfig config;
    MLXCommon::Conv2d conv2d1, conv2d2, conv2d3;
    MLXCommon::Linear convOut;
    std::vector<std::unique_ptr<AudioEncoderLayer>> layers;
    MLXCommon::LayerNorm lnPost;
    MLXCommon::Linear proj1, proj2;

private:
    const MLXCommon::Array& positions(std::int64_t length);
    std::map<std::int64_t, MLXCommon::Array> cachedPosEmbeddings_;
};

} // namespace Qwen3ASR
