/*
 * Runs the diarizer's two network stages on a network filled from a safetensors file. Construction
 * goes in a fixed order: check the configuration, read the tensors, take out the silence
 * embedding, filter and rename the rest, swap in 8-bit layers, then verify everything before
 * assigning it. The two stage calls share that network; they check sizes, wrap the flat floats as
 * arrays and copy the results out. The factories wrap the backend in a diarizer, the pretrained
 * one after a download.
 */
#include "SpeechVAD/Nemotron3MLXModel.h"

#include <set>

#include "MLXCommon/Memory.h"
#include "MLXCommon/Safetensors.h"
#include "SpeechVAD/Nemotron3Int8Linear.h"

namespace SpeechVAD {

using MLXCommon::Array;
using MLXCommon::DType;
using MLXCommon::WeightMap;
using Error = Nemotron3DiarizationError;

namespace {

constexpr std::int64_t kChunkValues = 3040 * 128;
constexpr std::int64_t kPackedValues = 684 * 512;

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as it would match at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

bool floating(DType t) { return t == DType::float32 || t == DType::float16 || t == DType::bfloat16; }

} // namespace

// Tensors outside the two prefixes are dropped here, so applyVerified does not report them as
// unused. The renaming maps the file's numbered feed-forward layers to the network's names: a path
// with .ffn.net.3.weight becomes .ffn.linear2.weight. The input map is left unchanged.
WeightMap Nemotron3MLXBackend::networkTensors(const WeightMap& weights) {
    WeightMap kept;
    for (const auto& [name, array] : weights) {
        if (!name.starts_with("encoder.") && !name.starts_with("sortformer_modules.")) continue;
        std::string path = name;
        replaceAll(path, ".ffn.net.0.", ".ffn.linear1.");
        replaceAll(path, ".ffn.net.3.", ".ffn.linear2.");
        kept.insert_or_assign(path, array);
    }
    return kept;
}

// Must run before applyVerified, because swapping a layer changes the parameters that the network
// lists and the file is compared with.
void Nemotron3MLXBackend::quantizeLayers(Nemotron3MLXNetwork& network, const WeightMap& weights) {
    for (auto& [path, slot] : network.linearSlots()) {
        // A .scales tensor marks a layer as quantized in the file; layers without one stay as they
        // are.
        if (!weights.contains(path + ".scales")) continue;
        // The plain weight is laid out as outputs by inputs, so a 2048 x 512 weight gives a layer
        // of 512 inputs and 2048 outputs. The new layer is built from these sizes before the
        // assignment destroys the old one.
        const auto* plain = dynamic_cast<const MLXCommon::Linear*>(slot->get());
        if (!plain) continue;
        *slot = std::make_unique<Nemotron3Int8Linear>(plain->weight.dim(1), plain->weight.dim(0), plain->bias.has_value());
    }
}

// Compares both ways: each parameter needs a tensor of equal shape and suitable type, and each
// tensor needs a parameter. Nothing is assigned until both passes succeed, so a mismatch leaves
// the network untouched.
void Nemotron3MLXBackend::applyVerified(MLXCommon::Module& network, const WeightMap& weights) {
    std::set<std::string> expected;
    for (const auto& [path, parameter] : network.parameters()) {
        expected.insert(path);
        const auto found = weights.find(path);
        if (found == weights.end()) throw Error::incompatibleWeights("missing parameter " + path);
        if (found->second.shape() != parameter->shape()) {
            throw Error::incompatibleWeights("parameter " + path + " has shape " +
                                             MLXCommon::shapeText(found->second.shape()) + ", expected " +
                                             MLXCommon::shapeText(parameter->shape()));
        }
        // Packed words are read as such, everything else as numbers.
        const bool packed = parameter->dtype() == DType::uint32;
        // Packed words must be exactly uint32, since another type would change their bit layout.
        // Other parameters accept any of the three float types, even if it differs from the
        // parameter's own.
        if (packed ? found->second.dtype() != DType::uint32 : !floating(found->second.dtype())) {
            throw Error::incompatibleWeights("parameter " + path + " has element type " +
                                             MLXCommon::dtypeName(found->second.dtype()));
        }
    }
    for (const auto& [name, array] : weights) {
        if (!expected.contains(name)) throw Error::incompatibleWeights("unused tensor " + name);
    }
    network.update(weights);
}

Nemotron3MLXBackend::Nemotron3MLXBackend(const std::filesystem::path& directory) {
    const auto config = Nemotron3ArtifactConfiguration::load(directory);
    const auto& q = config.quantization;
    // The fields are optional, and an empty optional is unequal to any value, so a configuration
    // lacking one of them is refused too.
    if (q.groupSize != 64 || q.bits != 8 || q.mode != "affine") {
        throw Error::invalidConfiguration("MLX runtime requires affine group-64 INT8 weights");
    }
    const auto file = directory / "model.safetensors";
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) throw Error::missingArtifact(file);
    WeightMap weights = MLXCommon::Safetensors::read(file);

    // This tensor serves the speaker state and not the network, so it is handled apart from the
    // others.
    const auto silence = weights.find("sortformer_modules.learnable_sil_emb");
    if (silence == weights.end()) throw Error::incompatibleWeights("learnable silence embedding is missing");
    learnedSilenceEmbedding_ = silence->second.toFloats();
    if (learnedSilenceEmbedding_.size() != 512) {
        throw Error::incompatibleWeights("learnable silence embedding must contain 512 values");
    }
    // Its prefix would carry it through networkTensors into the check against the network's
    // parameters, so it is removed first. The values were copied out above, as the erase
    // invalidates `silence`.
    weights.erase(silence);

    const WeightMap kept = networkTensors(weights);
    auto network = std::make_unique<Nemotron3MLXNetwork>();
    quantizeLayers(*network, kept);
    applyVerified(*network, kept);
    // Lay the 8-bit weights out now rather than on the first chunk.
    for (auto& [path, slot] : network->linearSlots()) {
        // The cast gives null for layers that were left plain, and those are skipped.
        if (const auto* int8 = dynamic_cast<const Nemotron3Int8Linear*>(slot->get())) {
            if (Nemotron3Int8Linear::available()) int8->prepare(); else int8->matrix();
        }
    }
    network_ = std::move(network);
    MLXCommon::Memory::clearCache();
}

// Only the pre-encoding part of the network runs here. The result is copied into a plain vector
// before the cache is cleared.
std::vector<float> Nemotron3MLXBackend::preencode(std::span<const float> chunk) {
    if (static_cast<std::int64_t>(chunk.size()) != kChunkValues) {
        throw Error::runtime("MLX pre-encoder expects 3040 × 128 values");
    }
    const Array mel = Array::fromFloats({1, 3040, 128}, std::vector<float>(chunk.begin(), chunk.end()));
    auto out = network_->encoder.preEncode.run(mel).toFloats();
    MLXCommon::Memory::clearCache();
    return out;
}

Nemotron3HeadOutput Nemotron3MLXBackend::predictHead(std::span<const float> packed, std::int64_t validLength) {
    if (static_cast<std::int64_t>(packed.size()) != kPackedValues || validLength < 0 || validLength > 684) {
        throw Error::runtime("MLX head received invalid packed embeddings");
    }
    const Array x = Array::fromFloats({1, 684, 512}, std::vector<float>(packed.begin(), packed.end()));
    // The 10 ms probabilities come first and the 80 ms ones second, matching the field order of
    // Nemotron3HeadOutput.
    const auto [high, low] = network_->inferHead(x, validLength);
    Nemotron3HeadOutput out{high.toFloats(), low.toFloats()};
    MLXCommon::Memory::clearCache();
    return out;
}

std::unique_ptr<Nemotron3Diarizer> Nemotron3Diarizer::fromMLXDirectory(const std::filesystem::path& directory) {
    return std::make_unique<Nemotron3Diarizer>(std::make_shared<Nemotron3MLXBackend>(directory));
}

std::unique_ptr<Nemotron3Diarizer> Nemotron3Diarizer::fromMLXPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const ProgressHandler& progressHandler) {
    constexpr const char* downloading = "Downloading Nemotron 3 MLX bundle...";
    const auto folder = modelFolder(modelId, cacheDir);
    if (progressHandler) progressHandler(0.0, downloading);
    // Two files are enough, because the silence embedding is stored among the weights instead of
    // in a file of its own.
    downloadModel(modelId, folder, {"model.safetensors", "config.json"}, offlineMode, progressHandler, downloading);
    if (progressHandler) progressHandler(0.8, "Loading Nemotron 3 MLX weights...");
    auto diarizer = fromMLXDirectory(folder);
    if (progressHandler) progressHandler(1.0, "Ready");
    return diarizer;
}

} // namespace SpeechVAD
