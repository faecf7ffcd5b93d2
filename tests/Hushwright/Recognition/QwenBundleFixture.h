#pragma once
// Qwen3-ASR model folders of the two supported builds for tests: the configuration,
// the tokenizer files and safetensors weights holding every expected tensor (one
// byte each) plus a sparse padding tensor that lifts the total to the 64 MiB minimum.

#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

#include <filesystem>
#include <set>
#include <string>

namespace QwenBundleFixture {

// config.json of the build of `id`, with separate audio/text sections.
VoiceCore::JsonValue configuration(VoiceCore::EngineID id);

enum class Layout {
    single,          // model.safetensors
    indexedSubfolder // model.safetensors.index.json naming two shards in "weights/"
};

// Writes a complete folder that passes validation and the bundle check for `id`,
// leaving out the tensors named in `omit`.
void write(const std::filesystem::path& folder, VoiceCore::EngineID id, Layout layout = Layout::single,
           const std::set<std::string>& omit = {});

void writeConfiguration(const std::filesystem::path& folder, const VoiceCore::JsonValue& config);

} // namespace QwenBundleFixture
