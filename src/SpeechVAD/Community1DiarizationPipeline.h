#pragma once
// Who spoke when, with a Community-1 bundle: 10-second chunks one second apart are
// segmented and embedded by the bundle's two compiled models, the embeddings are
// clustered with PLDA and VBx, and the chunks' decisions are stitched onto one global
// frame grid from which the turns are read.
//
//   auto pipeline = Community1DiarizationPipeline::fromLocal(bundle, Community1Config::defaultConfig(),
//                                                            MLComputeUnits::all, {}, runtime);
//   DiarizationResult result = pipeline->diarize(samples, 44100, Community1SpeakerBounds::inferred());
//
// One caller at a time; everything runs on the caller's thread (fromPretrained waits
// for the downloader there too).

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SpeechVAD/Community1Clustering.h"
#include "SpeechVAD/Community1CoreML.h"
#include "SpeechVAD/Community1PLDA.h"
#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/ModelLoading.h"

namespace SpeechVAD {

class Community1DiarizationPipeline {
public:
    static constexpr const char* defaultModelId = "quarnel/Pyannote-Community-1-CoreML";

    // Downloads the bundle (or finds it offline) and loads it with fromLocal; progress
    // 0 ... 0.75 for the download, 0.75 ... 1 for the loading.
    static std::shared_ptr<Community1DiarizationPipeline> fromPretrained(
        const std::string& modelId = defaultModelId, const std::optional<std::filesystem::path>& cacheDir = std::nullopt,
        bool offlineMode = false, const Community1Config& config = Community1Config::defaultConfig(),
        AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    // Manifest, PLDA weights, then both models; throws Community1Error::invalidBundle.
    static std::shared_ptr<Community1DiarizationPipeline> fromLocal(
        const std::filesystem::path& directory, const Community1Config& config = Community1Config::defaultConfig(),
        AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    Community1DiarizationPipeline(Community1CoreMLModels models, Community1PLDA plda, Community1Config config);

    // Both models once on silence.
    void prewarm();

    // Throws Community1Error, a prediction error, or AudioModelError for audio holding a
    // sample that is not a finite number; a callback's false returns the empty
    // result. Turns end at the end of the audio at the latest.
    DiarizationResult diarize(const std::vector<float>& audio, int sampleRate, const Community1SpeakerBounds& speakerBounds,
                              const DiarizationProgressHandler& progressHandler = {});

    const Community1Config& config() const { return config_; }

    // The pure steps, public for their tests.
    static std::vector<std::int64_t> chunkStarts(std::int64_t sampleCount);
    // Global frame of local frame 0 of chunk c, and the grid's frame count for C chunks.
    static std::int64_t chunkFrameOffset(std::int64_t chunk);
    static std::int64_t globalFrameCount(std::int64_t chunks);
    static std::vector<int> speakerCount(const std::vector<Community1Masks>& segmentations);
    // F rows of K 0/1 values.
    static std::vector<std::vector<float>> reconstruct(const std::vector<Community1Masks>& segmentations,
                                                       const std::vector<std::array<int, 3>>& hardClusters,
                                                       const std::vector<int>& speakerCount, int clusterCount);
    static std::vector<DiarizedSegment> toSegments(const std::vector<std::vector<float>>& activity);
    // Ends clipped to `duration`; turns that start at or after it dropped.
    static std::vector<DiarizedSegment> clipToDuration(std::vector<DiarizedSegment> segments, float duration);

private:
    static std::vector<float> chunkWaveform(const std::vector<float>& samples, std::int64_t start);

    Community1CoreMLModels models_;
    Community1PLDA plda_;
    Community1Config config_;
};

} // namespace SpeechVAD
