/*
 * Runs the diarizer's two network stages on compiled graphs and builds diarizers on top of them.
 * The constructor checks the folder's configuration, loads both graphs and reads the silence
 * embedding, so a constructed backend holds what its prediction calls need. Each call checks the
 * flat input against the graph's fixed size, passes it in as a named feature and flattens the
 * named outputs back to floats. The pretrained factory first fetches the bundle, then takes the
 * same path as the directory factory.
 */
#include "SpeechVAD/Nemotron3CoreMLModel.h"

#include <cstring>
#include <fstream>
#include <iterator>

#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/SortformerModel.h"

namespace SpeechVAD {

using MLXCommon::Array;
using Error = Nemotron3DiarizationError;

namespace {

// Binary mode keeps the bytes unaltered, which the raw float file needs. A file that cannot be
// opened gives a std::runtime_error, not a Nemotron3DiarizationError.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Null stands both for an absent name and for a feature that holds no array, so callers need one
// check. The pointer aims into `outputs`, which must outlive it; callers therefore keep the map in
// a local.
const Array* featureArray(const FeatureMap& outputs, const char* name) {
    const auto found = outputs.find(name);
    return found == outputs.end() || !found->second.multiArray ? nullptr : &*found->second.multiArray;
}

} // namespace

Nemotron3CoreMLBackend::Nemotron3CoreMLBackend(const std::filesystem::path& directory,
                                               AudioCommon::MLComputeUnits computeUnits,
                                               std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    // The returned values are dropped: the call is here to throw on an unsupported bundle before
    // any graph is loaded.
    Nemotron3ArtifactConfiguration::load(directory);
    const auto preencoderPath = directory / "Nemotron3PreEncoder.mlmodelc";
    const auto headPath = directory / "Nemotron3Head.mlmodelc";
    std::error_code ec;
    // Both paths are checked before either is loaded, so an absent graph is reported as
    // missingArtifact and not as the runtime error below. With `ec`, a failing lookup counts as
    // absent instead of throwing.
    for (const auto& path : {preencoderPath, headPath}) {
        if (!std::filesystem::exists(path, ec)) throw Error::missingArtifact(path);
    }
    const AudioCommon::MLModelConfiguration configuration{AudioCommon::CoreMLComputeUnitsResolver::resolved(computeUnits)};
    try {
        preencoder_ = loadPredictingModel(runtime, preencoderPath, configuration);
        head_ = loadPredictingModel(runtime, headPath, configuration);
    } catch (const std::exception& e) {
        throw Error::runtime(std::string("could not load compiled Core ML graph: ") + e.what());
    }
    const auto silencePath = directory / "learnable_silence.f32";
    if (!std::filesystem::exists(silencePath, ec)) throw Error::missingArtifact(silencePath);
    const std::string bytes = readBytes(silencePath);
    // 512 floats of 4 bytes make 2048 bytes; the exact match lets the memcpy below fill the vector
    // completely without running past it.
    if (bytes.size() != 2048) throw Error::invalidConfiguration("learnable_silence.f32 must contain 512 Float32 values");
    learnedSilenceEmbedding_.resize(512);
    // Little-endian floats, the host's order here.
    std::memcpy(learnedSilenceEmbedding_.data(), bytes.data(), bytes.size());
}

Array Nemotron3CoreMLBackend::multiArray(const MLXCommon::Shape& shape, std::span<const float> values) {
    // For shape {1, 3040, 128} the span must hold 389120 values.
    if (MLXCommon::elementCount(shape) != static_cast<std::int64_t>(values.size())) {
        throw Error::runtime("Core ML input shape does not match the supplied values");
    }
    return Array::fromFloats(shape, std::vector<float>(values.begin(), values.end()));
}

std::vector<float> Nemotron3CoreMLBackend::preencode(std::span<const float> chunk) {
    if (chunk.size() != 3040 * 128) throw Error::runtime("Core ML pre-encoder expects 3040 × 128 values");
    const FeatureMap outputs = preencoder_->prediction({{"chunk", FeatureValue{multiArray({1, 3040, 128}, chunk)}}});
    const Array* embeddings = featureArray(outputs, "chunk_embeddings");
    if (!embeddings) throw Error::runtime("Core ML pre-encoder did not return chunk_embeddings");
    return SortformerCoreMLModel::denseFloats(*embeddings);
}

// `packed` has its full 684 frames even when fewer are real; `validLength` says how many count,
// with 0 and 684 both accepted.
Nemotron3HeadOutput Nemotron3CoreMLBackend::predictHead(std::span<const float> packed, std::int64_t validLength) {
    if (packed.size() != 684 * 512 || validLength < 0 || validLength > 684) {
        throw Error::runtime("Core ML head received invalid packed embeddings");
    }
    FeatureMap inputs;
    inputs["packed_embeddings"] = {multiArray({1, 684, 512}, packed)};
    // The range check above keeps the narrowing to 32 bits lossless.
    inputs["packed_length"] = {Array::fromInts({1}, {static_cast<std::int32_t>(validLength)})};
    const FeatureMap outputs = head_->prediction(inputs);
    const Array* high = featureArray(outputs, "speaker_probabilities_10ms");
    const Array* low = featureArray(outputs, "speaker_probabilities_80ms");
    if (!high || !low) throw Error::runtime("Core ML head did not return both probability tensors");
    return {SortformerCoreMLModel::denseFloats(*high), SortformerCoreMLModel::denseFloats(*low)};
}

std::unique_ptr<Nemotron3Diarizer> Nemotron3Diarizer::fromCoreMLDirectory(
    const std::filesystem::path& directory, AudioCommon::MLComputeUnits computeUnits,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    return std::make_unique<Nemotron3Diarizer>(
        std::make_shared<Nemotron3CoreMLBackend>(directory, computeUnits, std::move(runtime)));
}

std::unique_ptr<Nemotron3Diarizer> Nemotron3Diarizer::fromCoreMLPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    constexpr const char* downloading = "Downloading Nemotron 3 Core ML bundle...";
    // Asked before the download, so a refusal costs no transfer; offline mode skips this check and
    // goes straight on.
    if (!offlineMode) requireCompiledModelRuntime(runtime, "the Nemotron 3 Core ML diarizer");
    const auto folder = modelFolder(modelId, cacheDir);
    if (progressHandler) progressHandler(0.0, downloading);
    // The patterns cover exactly what the backend's constructor opens: both graph folders, the
    // silence file and the configuration.
    downloadModel(modelId, folder,
                  {"Nemotron3PreEncoder.mlmodelc/**", "Nemotron3Head.mlmodelc/**", "learnable_silence.f32", "config.json"},
                  offlineMode, progressHandler, downloading);
    if (progressHandler) progressHandler(0.8, "Loading Nemotron 3 Core ML graphs...");
    auto diarizer = fromCoreMLDirectory(folder, computeUnits, std::move(runtime));
    if (progressHandler) progressHandler(1.0, "Ready");
    return diarizer;
}

} // namespace SpeechVAD
