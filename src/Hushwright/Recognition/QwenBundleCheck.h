#pragma once
// Confirms that a Qwen3-ASR folder which passed ModelValidator::validateQwen is one
// of the two builds the recogniser supports (0.6B at 8 bits for qwen06, 1.7B at 4
// bits for qwen17, group size 64): configuration numbers, no unvalidated weight
// files, no tensor twice, every tensor the recogniser loads, each of the shape and
// element type the recogniser's geometry asks for.
//
//   auto result = VoiceCore::ModelValidator::validateQwen(folder, limits);
//   QwenBundleCheck::validate(folder, result.weightFiles, config, EngineID::qwen06);
//
// Reads safetensors headers only; pure and synchronous, callable from any thread.

#include "Qwen3ASR/WeightLoader.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace Hushwright::QwenBundleCheck {

// Largest safetensors header this check reads.
inline constexpr std::uint64_t maximumHeaderBytes = 16'777'216;

// Throws EngineError (incompatibleModel or loadFailed) or the platform's file and
// JSON errors unchanged. `config` is the parsed config.json; anything but an
// object counts as empty.
void validate(const std::filesystem::path& directory, const std::vector<std::filesystem::path>& files,
              const VoiceCore::JsonValue& config, VoiceCore::EngineID id);

// "config.json" of `folder` parsed; a top level that is not an object gives an empty
// object. Read and parse errors pass unchanged.
VoiceCore::JsonValue readConfiguration(const std::filesystem::path& folder);

// The tensors the recogniser loads for the build of `id`, with their shapes and types.
Qwen3ASR::WeightLoader::ExpectedTensors expectedTensors(VoiceCore::EngineID id);
std::set<std::string> expectedTensorNames(VoiceCore::EngineID id);

} // namespace Hushwright::QwenBundleCheck
