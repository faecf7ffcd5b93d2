#pragma once
// Qwen3-ASR model folders of the two supported builds for tests: the configuration,
// the tokenizer files and safetensors weights holding every expected tensor in its
// shape and type (the data a sparse hole) plus a padding tensor.

#include "support/ModelFixtures.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace QwenBundleFixture {

// config.json of the build of `id`, with separate audio/text sections.
VoiceCore::JsonValue configuration(VoiceCore::EngineID id);

// Every tensor the recogniser loads for `id`, in its shape: packed words as U32, the rest BF16.
std::vector<ModelFixtures::TensorSpec> tensorSpecs(VoiceCore::EngineID id);

enum class Layout {
    single,          // model.safetensors
    indexedSubfolder // model.safetensors.index.json naming two shards in "weights/"
};

// Writes a complete folder that passes validation and the bundle check for `id`,
// leaving out the tensors named in `omit` and giving those in `reshape` another shape.
void write(const std::filesystem::path& folder, VoiceCore::EngineID id, Layout layout = Layout::single,
           const std::set<std::string>& omit = {},
           const std::map<std::string, std::vector<std::uint64_t>>& reshape = {});

void writeConfiguration(const std::filesystem::path& folder, const VoiceCore::JsonValue& config);

} // namespace QwenBundleFixture
