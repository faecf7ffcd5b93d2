#pragma once
// The Nemotron 3 diarization network on the ggml array layer: a frame-stacking
// pre-encoder, a 31-layer pre-norm transformer encoder with split-half rotary positions,
// and the Sortformer speaker head that upsamples each 80 ms frame into eight 10 ms
// sub-frames of eight sigmoid speaker probabilities.
//
//   Nemotron3MLXNetwork net;                       // zeros until weights are applied
//   Array e = net.encoder.preEncode.run(mel);      // [1, 3040, 128] -> [1, 380, 512]
//   auto [high, low] = net.inferHead(packed, 684); // [1, 5472, 8], [1, 684, 8]
//
// Parameters are addressed by the checkpoint's dotted paths ("encoder.layers.3.attn.w_qkv.weight").
// Linear layers start in float and may be swapped for quantised ones before loading; the
// convolution and the normalisations stay float. Not for concurrent use while loading.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "MLXCommon/Layers.h"

namespace SpeechVAD {

namespace Nemotron3Geometry {
inline constexpr std::int64_t melBands = 128;
inline constexpr std::int64_t stackedFrames = 8;
inline constexpr std::int64_t width = 512;
inline constexpr std::int64_t heads = 8;
inline constexpr std::int64_t headDimension = 64;
inline constexpr std::int64_t ffnWidth = 2048;
inline constexpr std::int64_t layers = 31;
inline constexpr std::int64_t headWidth = 192;
inline constexpr std::int64_t speakers = 8;
inline constexpr std::int64_t upsample = 8;
inline constexpr std::int64_t packedFrames = 684;
} // namespace Nemotron3Geometry

// A linear layer slot that a quantisation pass may refill.
using LinearSlot = std::unique_ptr<MLXCommon::LinearLayer>;

// Split-half rotation of [B, H, T, D] by positions 0 ... T - 1, base 10000.
class Nemotron3RoPE {
public:
    Nemotron3RoPE(int headDimension, std::int64_t maximumLength);
    // Throws for more positions than the maximum length.
    ggml_tensor* apply(MLXCommon::Graph& graph, ggml_tensor* x) const;

private:
    MLXCommon::RoPE rope_;
    std::int64_t maximumLength_;
};

class Nemotron3MLXAttention : public MLXCommon::Module {
public:
    explicit Nemotron3MLXAttention(const Nemotron3RoPE& rope);
    // x [B, T, 512], additive key mask [T, T] -> [B, T, 512].
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::Array& mask) const;

    const int heads = 8;
    const int headDimension = 64;
    const float scale = 0.125f;
    LinearSlot qkvProjection;     // "w_qkv", no bias
    LinearSlot outputProjection;  // "out_proj"

private:
    const Nemotron3RoPE& rope_;
};

class Nemotron3MLXFeedForward : public MLXCommon::Module {
public:
    Nemotron3MLXFeedForward();
    LinearSlot linear1, linear2;
};

class Nemotron3MLXLayer : public MLXCommon::Module {
public:
    explicit Nemotron3MLXLayer(const Nemotron3RoPE& rope);
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x, const MLXCommon::Array& mask) const;

    MLXCommon::LayerNorm norm1{Nemotron3Geometry::width};
    Nemotron3MLXAttention attention;  // "attn"
    MLXCommon::LayerNorm norm2{Nemotron3Geometry::width};
    Nemotron3MLXFeedForward feedForward;  // "ffn"
};

class Nemotron3MLXPreEncoder : public MLXCommon::Module {
public:
    Nemotron3MLXPreEncoder();
    // [B, F, 128] mel frames -> [B, F / 8, 512]; throws unless F is a positive multiple of 8.
    MLXCommon::Array run(const MLXCommon::Array& mel) const;
    LinearSlot proj;
};

class Nemotron3MLXEncoder : public MLXCommon::Module {
public:
    Nemotron3MLXEncoder();
    // [B, T, 512] -> [B, T, 512] with one additive key mask [T, T] for every layer. A layer
    // is one graph, so intermediate tensors stay bounded by one layer; `tail` adds more
    // operations to the last graph (the head) and gets the final normalisation's output.
    std::vector<MLXCommon::Array> encode(
        const MLXCommon::Array& x, const MLXCommon::Array& mask,
        const std::function<std::vector<std::pair<ggml_tensor*, int>>(MLXCommon::Graph&, ggml_tensor*)>& tail) const;

    Nemotron3RoPE rope{64, Nemotron3Geometry::packedFrames};
    Nemotron3MLXPreEncoder preEncode;  // "pre_encode"
    MLXCommon::LayerNorm embedNorm{Nemotron3Geometry::width};  // "embed_norm"
    std::vector<std::unique_ptr<Nemotron3MLXLayer>> layers;
    MLXCommon::LayerNorm finalNorm{Nemotron3Geometry::width};  // "final_norm"
};

// 1-D convolution, kernel 3, padding 1, as three shifted float products.
class Nemotron3Conv1d : public MLXCommon::Conv1d {
public:
    Nemotron3Conv1d(std::int64_t inputs, std::int64_t outputs);
    // x ne [inputs, T, B] -> ne [outputs, T, B].
    ggml_tensor* operator()(MLXCommon::Graph& graph, ggml_tensor* x) const;

protected:
    void parametersChanged() override { taps_.clear(); }

private:
    mutable std::vector<MLXCommon::Array> taps_;  // weight[:, k, :] as [outputs, inputs]
};

class Nemotron3MLXHead : public MLXCommon::Module {
public:
    Nemotron3MLXHead();
    // Encoded x [B, T, 512] -> (high [B, 8T, 8], low [B, T, 8]) as graph outputs.
    std::pair<ggml_tensor*, ggml_tensor*> operator()(MLXCommon::Graph& graph, ggml_tensor* x,
                                                     std::int64_t validLength) const;

    LinearSlot encoderProjection;                       // "encoder_proj"
    Nemotron3Conv1d subpixelUpsample{192, 1536};        // "subpixel_upsample"
    LinearSlot hiddenProjection;                        // "first_hidden_to_hidden"
    LinearSlot speakerProjection;                       // "single_hidden_to_spks"
};

class Nemotron3MLXNetwork : public MLXCommon::Module {
public:
    Nemotron3MLXNetwork();
    // Packed embeddings [B, T, 512] with the first validLength frames real -> (high, low).
    std::pair<MLXCommon::Array, MLXCommon::Array> inferHead(const MLXCommon::Array& packed,
                                                            std::int64_t validLength) const;
    // Every linear layer slot by dotted path, for the quantisation pass.
    std::vector<std::pair<std::string, LinearSlot*>> linearSlots();

    Nemotron3MLXEncoder encoder;
    Nemotron3MLXHead head;  // "sortformer_modules"
};

} // namespace SpeechVAD
