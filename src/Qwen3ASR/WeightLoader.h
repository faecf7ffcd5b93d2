#pragma once
// Fills the recogniser's encoder and decoder from the safetensors files of a model
// folder, one file at a time, in ascending file-name order ("audio_tower." names for
// the encoder, "model." names for the decoder). Quantised arrays are applied as
// stored, after a check that their packing matches the decoder's bit width and group
// size. When all files are applied, every parameter must have been replaced: a folder
// that leaves any placeholder in place fails with WeightLoadingError::missingRequiredWeight.
//
//   WeightLoader::loadWeights(encoder, folder);
//   WeightLoader::loadTextDecoderWeights(decoder, folder);
//
// Stateless; the modules must not be computing while they are filled.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "MLXCommon/CommonWeightLoader.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/TextDecoder.h"

namespace Qwen3ASR {

// The unquantised decoder of the aligner's float variant: the parameter tree of the
// quantised decoder built from plain layers (filled by the loader, run elsewhere).
class FloatTextModel : public MLXCommon::Module {
public:
    explicit FloatTextModel(const TextDecoderConfig& config);

    struct Attention : MLXCommon::Module {
        explicit Attention(const TextDecoderConfig& config);
        MLXCommon::Linear qProj, kProj, vProj, oProj;
        MLXCommon::RMSNorm qNorm, kNorm;
    };
    struct FeedForward : MLXCommon::Module {
        explicit FeedForward(const TextDecoderConfig& config);
        MLXCommon::Linear gateProj, upProj, downProj;
    };
    struct Layer : MLXCommon::Module {
        explicit Layer(const TextDecoderConfig& config);
        Attention selfAttn;
        FeedForward mlp;
        MLXCommon::RMSNorm inputLayerNorm, postAttentionLayerNorm;
    };
    MLXCommon::Embedding embedTokens;
    std::vector<std::unique_ptr<Layer>> layers;
    MLXCommon::RMSNorm norm;
};

// What the forced aligner hands the loader: its encoder, its text decoder (quantised or
// float) and its classifier head, all built and owned by the aligner.
struct ForcedAlignerWeights {
    Qwen3AudioEncoder& audioEncoder;
    std::variant<QuantizedTextModel*, FloatTextModel*, std::monostate> textDecoder;
    MLXCommon::Linear& classifyHead;
};

namespace WeightLoader {

void loadWeights(Qwen3AudioEncoder& encoder, const std::filesystem::path& folder);
void loadTextDecoderWeights(QuantizedTextModel& decoder, const std::filesystem::path& folder);
void loadForcedAlignerWeights(ForcedAlignerWeights aligner, const std::filesystem::path& folder);
MLXCommon::WeightMap loadSafetensors(const std::filesystem::path& url);

// The folder's "*.safetensors" files (extension case-sensitive) sorted by name;
// none throws WeightLoadingError::noWeightsFound.
std::vector<std::filesystem::path> safetensorFiles(const std::filesystem::path& folder);
MLXCommon::WeightMap stripPrefix(const MLXCommon::WeightMap& weights, const std::string& prefix, bool keepUnprefixed);
MLXCommon::WeightMap filterPrefix(const MLXCommon::WeightMap& weights, const std::string& prefix);
void applyConv2dWeights(MLXCommon::Conv2d& layer, const std::string& prefix, const MLXCommon::WeightMap& weights,
                        bool transposePyTorch);
void applyAudioEncoderComponents(Qwen3AudioEncoder& encoder, const MLXCommon::WeightMap& weights,
                                 bool transposeConv2dPyTorch);
void applyQuantizedTextDecoderComponents(QuantizedTextModel& decoder, const MLXCommon::WeightMap& weights);

} // namespace WeightLoader

} // namespace Qwen3ASR
