/*
 * Builds Qwen3-ASR model folders on disk from the tensor list that the bundle check itself
 * expects, so the weights follow that list and not a copy of it. write() puts down the tokenizer
 * files and config.json, filters and reshapes the specs from tensorSpecs(), then saves them as one
 * safetensors file or as two shards with an index. configuration() and writeConfiguration() also
 * work alone, so a test can alter the JSON and put it in place after write().
 */
#include "Hushwright/Recognition/QwenBundleFixture.h"

#include "Hushwright/Recognition/QwenBundleCheck.h"
#include "support/ModelFixtures.h"

#include <vector>

namespace fs = std::filesystem;
using VoiceCore::EngineID;
using VoiceCore::JsonValue;

namespace QwenBundleFixture {

JsonValue configuration(EngineID id) {
    // An id other than qwen17 gets the 8-bit configuration with the smaller sizes; none is
    // refused.
    const bool large = id == EngineID::qwen17;
    return {
        {"model_type", "qwen3_asr"},
        {"quantization", {{"bits", large ? 4 : 8}, {"group_size", 64}}},
        {"audio_encoder", {{"hidden_dim", large ? 1024 : 896}, {"num_layers", large ? 24 : 18}, {"num_mel_bins", 128}}},
        {"text_decoder", {{"hidden_size", large ? 2048 : 1024}, {"num_layers", 28}, {"vocab_size", 151936}}},
    };
}

void writeConfiguration(const fs::path& folder, const JsonValue& config) {
    ModelFixtures::writeFile(folder / "config.json", config.dump());
}

std::vector<ModelFixtures::TensorSpec> tensorSpecs(EngineID id) {
    std::vector<ModelFixtures::TensorSpec> tensors;
    for (const auto& [name, tensor] : Hushwright::QwenBundleCheck::expectedTensors(id)) {
        tensors.push_back({name, tensor.packed ? "U32" : "BF16",
                           std::vector<std::uint64_t>(tensor.shape.begin(), tensor.shape.end())});
    }
    return tensors;
}

void write(const fs::path& folder, EngineID id, Layout layout, const std::set<std::string>& omit,
           const std::map<std::string, std::vector<std::uint64_t>>& reshape) {
    ModelFixtures::writeQwenTokenizerFiles(folder);
    writeConfiguration(folder, configuration(id));

    std::vector<ModelFixtures::TensorSpec> tensors;
    // Omission comes before reshaping, so a name in both sets is left out. A name that matches no
    // tensor is ignored without a sign, so a misspelt one leaves the folder complete.
    for (auto& tensor : tensorSpecs(id)) {
        if (omit.contains(tensor.name)) continue;
        if (const auto shape = reshape.find(tensor.name); shape != reshape.end()) tensor.shape = shape->second;
        tensors.push_back(std::move(tensor));
    }
    // U8 takes one byte per element, so this shape alone gives kMinimumModelBytes of data. It is
    // added after the filter, so `omit` cannot remove it.
    const ModelFixtures::TensorSpec padding{"padding", "U8", {ModelFixtures::kMinimumModelBytes}};

    if (layout == Layout::single) {
        tensors.push_back(padding);
        ModelFixtures::writeSafetensors(folder / "model.safetensors", tensors);
        return;
    }
    const std::string first = "weights/model-00001-of-00002.safetensors";
    const std::string second = "weights/model-00002-of-00002.safetensors";
    // Rounds down: five tensors split into two and three, and the padding then joins the second
    // shard.
    const std::size_t half = tensors.size() / 2;
    std::vector<ModelFixtures::TensorSpec> a(tensors.begin(), tensors.begin() + static_cast<std::ptrdiff_t>(half));
    std::vector<ModelFixtures::TensorSpec> b(tensors.begin() + static_cast<std::ptrdiff_t>(half), tensors.end());
    b.push_back(padding);
    fs::create_directories(folder / "weights");
    ModelFixtures::writeSafetensors(folder / first, a);
    ModelFixtures::writeSafetensors(folder / second, b);
    JsonValue map = JsonValue::object();
    // The index holds paths relative to `folder`, with "weights/" included, and lists the padding
    // too.
    for (const auto& t : a) map[t.name] = first;
    for (const auto& t : b) map[t.name] = second;
    ModelFixtures::writeFile(folder / "model.safetensors.index.json", JsonValue{{"weight_map", map}}.dump());
}

} // namespace QwenBundleFixture
