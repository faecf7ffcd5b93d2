#pragma once
// Who spoke when, in the segmentation-and-embedding manner: a segmentation network marks
// up to three local speakers in 10-second windows one second apart, each local speaker
// is embedded from the stretches where it talks alone, centroid-linkage clustering links
// the local speakers into global ones, and each window contributes the central part of
// its turns, optionally only where a Silero pre-filter found speech.
//
//   auto pipeline = PyannoteDiarizationPipeline::fromPretrained("owner/segmentation", {}, WeSpeakerEngine::mlx, true);
//   DiarizationResult r = pipeline->diarize(samples, 48000, DiarizationConfig::defaultConfig());
//   auto mine = pipeline->extractSpeaker(samples, 48000, myEmbedding);
//
// One caller at a time; everything runs on the caller's thread; diarize throws only for
// audio holding samples that are not finite numbers.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "MLXCommon/Array.h"
#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/Segmentation.h"
#include "SpeechVAD/SileroVADModel.h"
#include "SpeechVAD/WeSpeakerModel.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;

class PyannoteDiarizationPipeline : public AudioCommon::SpeakerExtractionCapable {
public:
    // The models' roles as functions, so that a run can be driven by stand-ins.
    struct Stages {
        // Waveforms [B, 1, window] -> powerset class scores [B, frames, 7].
        std::function<MLXCommon::Array(const MLXCommon::Array&)> segment;
        // 16 kHz clean audio -> embedding; nothing when the model could not embed it.
        std::function<std::optional<std::vector<float>>(const std::vector<float>&)> embed;
        // Speech of the working-rate audio; empty function: no pre-filter.
        std::function<std::vector<SpeechSegment>(const std::vector<float>&, int)> detectSpeech;
    };

    static constexpr int kWindowsPerBatch = 8;
    static constexpr int kLocalSpeakers = 3;
    static constexpr float kFrameDuration = 10.0f / 589.0f;
    static constexpr int kEmbeddingSampleRate = 16000;
    static constexpr int kZeroEmbeddingLength = 256;
    static constexpr float kMinimumSpeechShare = 0.5f;
    // The pre-filter's fixed settings (the caller's DiarizationConfig does not change them).
    static VADConfig preFilterConfig() { return {0.5f, 0.35f, 0.25f, 0.1f, 10.0f, 0.1f}; }

    // Errors of the folder lookups, downloads, weight loaders and the embedding model's
    // loader pass unchanged.
    static std::shared_ptr<PyannoteDiarizationPipeline> fromPretrained(
        const std::string& segModelId, const std::optional<std::string>& embModelId = std::nullopt,
        WeSpeakerEngine embeddingEngine = WeSpeakerEngine::mlx, bool useVADFilter = false,
        const std::optional<std::filesystem::path>& cacheBaseDir = std::nullopt, bool offlineMode = false,
        const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    PyannoteDiarizationPipeline(std::shared_ptr<SegmentationModel> segmentationModel,
                                std::shared_ptr<WeSpeakerModel> embeddingModel,
                                std::shared_ptr<SileroVADModel> vadModel = nullptr);
    PyannoteDiarizationPipeline(Stages stages, int sampleRate);

    int inputSampleRate() const override { return sampleRate_; }
    const std::shared_ptr<WeSpeakerModel>& embeddingModel() const { return embeddingModel_; }
    const std::shared_ptr<SileroVADModel>& vadModel() const { return vadModel_; }

    DiarizationResult diarize(const std::vector<float>& audio, int sampleRate, const DiarizationConfig& config,
                              const DiarizationProgressHandler& progressHandler = {});
    std::vector<DiarizedSegment> diarize(const std::vector<float>& audio, int sampleRate) override;

    // The turns of the speaker whose embedding is closest to `targetEmbedding`.
    std::vector<SpeechSegment> extractSpeaker(const std::vector<float>& audio, int sampleRate,
                                              const std::vector<float>& targetEmbedding, const DiarizationConfig& config);
    std::vector<SpeechSegment> extractSpeaker(const std::vector<float>& audio, int sampleRate,
                                              const std::vector<float>& targetEmbedding) override;

    // The embedding stage of a speaker model: embedMLX, or the compiled model on the
    // samples' mel features, where a failure gives no embedding.
    static std::function<std::optional<std::vector<float>>(const std::vector<float>&)> embeddingStage(
        std::shared_ptr<WeSpeakerModel> model);

    // One track's segments (seconds from the window start) with hysteresis.
    static std::vector<SpeechSegment> binarize(const std::vector<float>& track, float onset, float offset);
    // Sample ranges of the windows over n samples at `sampleRate`.
    static std::vector<std::pair<std::int64_t, std::int64_t>> windows(std::int64_t n, int sampleRate);

private:
    DiarizationResult run(const std::vector<float>& samples, const DiarizationConfig& config,
                          const std::optional<std::vector<SpeechSegment>>& speechMask,
                          const DiarizationProgressHandler& progress) const;

    std::shared_ptr<SegmentationModel> segmentationModel_;
    std::shared_ptr<WeSpeakerModel> embeddingModel_;
    std::shared_ptr<SileroVADModel> vadModel_;
    Stages stages_;
    int sampleRate_;
};

} // namespace SpeechVAD
