/*
 * Declares the value types that describe network sizes, with named presets and JSON conversion.
 * `Qwen3ASRConfig` combines an `AudioEncoderConfig` with a `TextDecoderConfig` and adds token ids
 * and timing values, and these types have a JSON form. `Qwen3AudioEncoderConfig` is a separate
 * description of an encoder with no JSON form here. Preset accessors returning references share
 * one constant object; copy it before changing a value.
 */
#pragma once
// Geometry of the Qwen3-ASR networks. The recogniser builds its encoder and decoder
// from the presets below, chosen by model size and bit width; the model folder's
// config.json is never read into them.
//
//   auto encoder = Qwen3AudioEncoderConfig::small();
//   auto decoder = TextDecoderConfig::small8bit();
//   nlohmann::json j = Qwen3ASRConfig::small();          // JSON form of the whole model
//
// Plain values.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace Qwen3ASR {

// An aggregate without default values: a plain local declaration leaves the members indeterminate,
// so start from a preset. The presets fill it by position, which makes the member order part of
// the contract.
struct Qwen3AudioEncoderConfig {
    std::int64_t dModel;
    std::int64_t encoderAttentionHeads;
    std::int64_t encoderFFNDim;
    std::int64_t encoderLayers;
    std::int64_t numMelBins;
    std::int64_t maxSourcePositions;
    std::int64_t outputDim;
    std::int64_t downsampleHiddenSize;
    std::int64_t convChunksize;
    std::int64_t nWindow;
    std::int64_t nWindowInfer;
    float dropout;
    float attentionDropout;
    float activationDropout;
    float layerNormEps;
    std::int64_t convOutInputDim;

    static const Qwen3AudioEncoderConfig& small();
    static const Qwen3AudioEncoderConfig& large();
    static const Qwen3AudioEncoderConfig& forcedAligner();
    static const Qwen3AudioEncoderConfig& defaultConfig();  // the small preset

    // Compares member by member, floats exactly, so a value differing by rounding makes two
    // configurations unequal.
    friend bool operator==(const Qwen3AudioEncoderConfig&, const Qwen3AudioEncoderConfig&) = default;
};

struct RopeScaling {
    std::string type;
    // Empty means that the setting is absent, which is distinct from a stored zero.
    std::optional<float> factor;
    std::optional<std::int64_t> originalMaxPositionEmbeddings;

    friend bool operator==(const RopeScaling&, const RopeScaling&) = default;
};

// A default-constructed value is not quite `small()`: it has the same sizes and bit width, but
// `headDim` is 64 where the presets set 128.
struct TextDecoderConfig {
    std::int64_t vocabSize = 151936;
    std::int64_t hiddenSize = 1024;
    std::int64_t numLayers = 28;
    std::int64_t numHeads = 16;
    std::int64_t numKVHeads = 8;
    std::int64_t headDim = 64;
    std::int64_t intermediateSize = 3072;
    std::int64_t maxPositionEmbeddings = 65536;
    float rmsNormEps = 1e-6f;
    float ropeTheta = 1000000.0f;
    std::optional<RopeScaling> ropeScaling;
    bool tieWordEmbeddings = true;
    std::int64_t groupSize = 64;
    std::int64_t bits = 4;

    static const TextDecoderConfig& small();
    static const TextDecoderConfig& small5bit();
    static const TextDecoderConfig& small8bit();
    static const TextDecoderConfig& large();
    static const TextDecoderConfig& large5bit();
    static const TextDecoderConfig& large8bit();

    friend bool operator==(const TextDecoderConfig&, const TextDecoderConfig&) = default;
};

// The defaults match neither preset: 18 layers, against 12 in `small()` and 24 in `large()`. A
// member added here needs a line in both JSON functions, or it is silently dropped from the
// output.
struct AudioEncoderConfig {
    std::int64_t inputDim = 128;
    std::int64_t hiddenDim = 1024;
    std::int64_t numLayers = 18;
    std::int64_t numHeads = 16;
    std::int64_t kernelSize = 3;
    std::int64_t headDim = 64;
    std::int64_t ffnDim = 4096;
    std::int64_t maxSourcePositions = 1500;
    float layerNormEps = 1e-5f;
    float attentionDropout = 0;
    float dropoutRate = 0;
    float layerdrop = 0;
    std::int64_t numMelBins = 128;
    std::string projectorHiddenAct = "silu";

    static const AudioEncoderConfig& small();
    static const AudioEncoderConfig& large();

    friend bool operator==(const AudioEncoderConfig&, const AudioEncoderConfig&) = default;
};

// The constructor removes default construction, so both parts must be given; the other members
// start at the values below.
struct Qwen3ASRConfig {
    AudioEncoderConfig audioEncoder;
    TextDecoderConfig textDecoder;
    std::int64_t audioTokenIndex = 151646;
    std::int64_t eosTokenId = 151645;
    std::int64_t padTokenId = 151643;
    std::int64_t classifyNum = 5000;
    float timestampSegmentTime = 0.08f;

    // Takes both parts by value, so a caller can pass a copy of a preset or move in its own.
    Qwen3ASRConfig(AudioEncoderConfig audio, TextDecoderConfig text)
        : audioEncoder(std::move(audio)), textDecoder(std::move(text)) {}

    // Returned by value, unlike the presets of the parts, so each call gives an independent
    // object.
    static Qwen3ASRConfig small();
    static Qwen3ASRConfig large();

    friend bool operator==(const Qwen3ASRConfig&, const Qwen3ASRConfig&) = default;
};

// JSON: every non-optional member is required (a missing member or one of the wrong kind
// throws nlohmann::json's error); optional members may be missing or null.
void to_json(nlohmann::json& j, const RopeScaling& value);
// If a reader throws, `value` may already be partly overwritten.
void from_json(const nlohmann::json& j, RopeScaling& value);
void to_json(nlohmann::json& j, const TextDecoderConfig& value);
void from_json(const nlohmann::json& j, TextDecoderConfig& value);
void to_json(nlohmann::json& j, const AudioEncoderConfig& value);
void from_json(const nlohmann::json& j, AudioEncoderConfig& value);
void to_json(nlohmann::json& j, const Qwen3ASRConfig& value);
Qwen3ASRConfig qwen3ASRConfigFromJson(const nlohmann::json& j);

} // namespace Qwen3ASR
