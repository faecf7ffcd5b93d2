#pragma once
// Fills the recogniser's encoder and decoder from the safetensors files of a model
// folder, one file at a time, in ascending file-name order ("audio_tower." names for
// the encoder, "model." names for the decoder). Quantised arrays are applied as
// stored, after a check that their packing matches the decoder's bit width and group
// size. Every tensor the model uses must have the shape and element type its geometry
// asks for (AudioModelError naming the tensor otherwise), and when all files are
// applied every parameter must have been replaced: a folder that leaves any
// placeholder in place fails with WeightLoadingError::missingRequiredWeight.
//
//   WeightLoader::loadWeights(encoder, folder);
//   WeightLoader::loadTextDecoderWeights(decoder, folder);
//
// Stateless; the modules must not be computing while they are filled.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "MLXCommon/CommonWeightLoader.h"
#include "Qwen3ASR/AudioEncoder.h"
#include "Qwen3ASR/TextDecoder.h"

namespace Qwen3ASR {

namespace WeightLoader {

// What the model requires of one checkpoint tensor: its shape, and packed uint32 words
// (quantised matrices) or any float type (everything else).
struct ExpectedTensor {
    MLXCommon::Shape shape;
    bool packed = false;
};
// By checkpoint name: "audio_tower." names of the encoder, "model." names of the decoder.
using ExpectedTensors = std::map<std::string, ExpectedTensor>;
ExpectedTensors expectedEncoderTensors(const Qwen3AudioEncoderConfig& config);
ExpectedTensors expectedDecoderTensors(const TextDecoderConfig& config);
// Why a tensor of `dtype` (a safetensors name: "F32", "BF16", "U32", ...) and `shape` does
// not fit `expected`, or nothing when it does.
std::optional<std::string> tensorMismatch(const std::string& name, const std::string& dtype,
                                          const MLXCommon::Shape& shape, const ExpectedTensor& expected);

void loadWeights(Qwen3AudioEncoder& encoder, const std::filesystem::path& folder);
void loadTextDecoderWeights(QuantizedTextModel& decoder, const std::filesystem::path& folder);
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
