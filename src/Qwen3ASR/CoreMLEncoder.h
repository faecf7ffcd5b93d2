#pragma once
// The Qwen3-ASR audio encoder as a compiled model ("encoder.mlmodelc"): a fixed input
// of 3000 mel frames (30 s), zero-padded, giving 390 audio-token rows and the count of
// rows that belong to the real audio.
//
//   auto encoder = CoreMLASREncoder::load(folder, MLComputeUnits::cpuAndNeuralEngine);
//   auto encoded = encoder->encode(features.data, features.melBins, features.timeFrames);
//   Array rows = CoreMLASREncoder::multiArrayToArray(encoded.embeddings);   // [1, 390, hidden]
//
// Holds no mutable state; calls run on the caller's thread. Loaders take the runtime
// to load with (null: the platform's, which has none on Linux).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioCommon/CoreMLModel.h"
#include "MLXCommon/Array.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"

namespace Qwen3ASR {

using CoreMLProgressHandler = std::function<void(double fraction, const std::string& status)>;
using CoreMLRuntime = std::shared_ptr<AudioCommon::CompiledModelRuntime>;

class CoreMLASREncoder {
public:
    static constexpr const char* defaultModelId = "quarnel/Qwen3-ASR-CoreML";
    static constexpr std::int64_t paddedMelLength = 3000;
    static constexpr std::int64_t paddedAudioTokens = 390;

    struct EncodedAudio {
        AudioCommon::MLMultiArray embeddings;  // "audio_embeddings" [1, rows, hidden]
        std::int64_t outputLength = 0;         // valid leading rows, 0 ... rows
    };

    // Downloads (or, offline, confirms) "encoder.mlmodelc/**" and "config.json", then load().
    static std::unique_ptr<CoreMLASREncoder> fromPretrained(const std::string& modelId,
                                                            AudioCommon::MLComputeUnits computeUnits,
                                                            const std::optional<std::filesystem::path>& cacheDir,
                                                            bool offlineMode,
                                                            const CoreMLProgressHandler& progressHandler = {},
                                                            const CoreMLRuntime& runtime = {});
    // modelLoadFailed "CoreML encoder not found at <path>" without the compiled folder.
    static std::unique_ptr<CoreMLASREncoder> load(const std::filesystem::path& folder,
                                                  AudioCommon::MLComputeUnits computeUnits,
                                                  const CoreMLRuntime& runtime = {});

    explicit CoreMLASREncoder(std::shared_ptr<AudioCommon::MLModel> model) : model(std::move(model)) {}

    void warmUp();
    // mel [melBins, frames] -> (embeddings as float32 [1, rows, hidden], outputLength).
    std::pair<MLXCommon::Array, std::int64_t> encode(const MLXCommon::Array& mel);
    EncodedAudio encode(const MelFeatures& melFeatures);
    EncodedAudio encode(std::span<const float> melData, std::int64_t melBins, std::int64_t timeFrames);
    // melData bin-major, at least melBins x realFrames values; more than 3000 frames fail.
    EncodedAudio encodeRaw(std::span<const float> melData, std::int64_t melBins, std::int64_t realFrames);

    // float16/32/64 read at the array's strides into a dense float32 array of its shape.
    static MLXCommon::Array multiArrayToArray(const AudioCommon::MLMultiArray& array);

    const std::shared_ptr<AudioCommon::MLModel> model;
};

// The downloader's folder for a repository unless the caller named one.
std::filesystem::path coreMLModelFolder(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir);
// That folder after the download of `patterns` (offline: the cache check), reporting
// (0, status) and the downloader's fraction f as (0.8 f, status). Online, first of all a
// runtime that cannot load compiled models fails with MLModelUnavailableError naming
// `component`, before any request.
std::filesystem::path fetchCoreMLModelFolder(const std::string& modelId,
                                             const std::optional<std::filesystem::path>& cacheDir,
                                             const std::vector<std::string>& patterns, bool offlineMode,
                                             const CoreMLProgressHandler& progress, const std::string& status,
                                             const CoreMLRuntime& runtime, const std::string& component);
// (fraction, status) to `progress` unless it is empty.
inline void reportProgress(const CoreMLProgressHandler& progress, double fraction, const std::string& status) {
    if (progress) progress(fraction, status);
}
// load()'s result between (fraction, status) and (1, "Ready").
template <class Load>
auto loadReporting(const CoreMLProgressHandler& progress, double fraction, const std::string& status, Load&& load) {
    reportProgress(progress, fraction, status);
    auto loaded = std::forward<Load>(load)();
    reportProgress(progress, 1.0, "Ready");
    return loaded;
}
// A config.json's top-level object; none for a missing or unreadable file, invalid
// JSON or another kind of value.
std::optional<nlohmann::json> readConfigurationObject(const std::filesystem::path& file);

} // namespace Qwen3ASR
