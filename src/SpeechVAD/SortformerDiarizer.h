#pragma once
// The offline Sortformer diarizer: mel features of the whole recording once, the compiled
// model chunk by chunk with left and right context while the speaker cache and FIFO carry
// speakers across chunks, the chunk cores' probabilities stitched per speaker and
// binarised into segments.
//
//   auto diarizer = SortformerDiarizer::fromPretrained(SortformerDiarizer::defaultModelId);
//   DiarizationResult r = diarizer->diarize(samples, 44100, DiarizationConfig::sortformer());
//
// One diarization at a time per diarizer (it owns the run's state); the loader blocks
// while the downloader works; everything runs on the calling thread.

#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "AudioCommon/CoreMLLoader.h"
#include "SpeechVAD/DiarizationHelpers.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/SortformerConfig.h"
#include "SpeechVAD/SortformerMelExtractor.h"
#include "SpeechVAD/SortformerModel.h"
#include "SpeechVAD/SortformerStateUpdater.h"

namespace SpeechVAD {

class SortformerStreamingSession;

class SortformerDiarizer : public AudioCommon::SpeakerDiarizationModel {
public:
    static constexpr const char* defaultModelId = "quarnel/Sortformer-Diarization-CoreML";
    static constexpr const char* ultraStreamingModelId = "quarnel/Ultra-Sortformer-Diarization-CoreML";

    // Progress 0 and the download's fraction x 0.8 ("Downloading Sortformer model..."),
    // 0.8 ("Loading CoreML model..."), 1 ("Ready"). A missing model folder or a failed
    // load throw AudioModelError::modelLoadFailed; download errors pass unchanged.
    static std::unique_ptr<SortformerDiarizer> fromPretrained(
        const std::string& modelId = defaultModelId, const std::optional<std::filesystem::path>& cacheDir = {},
        bool offlineMode = false, const SortformerConfig& config = SortformerConfig::defaultConfig(),
        AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});
    // The same steps; the diarizer is dropped.
    static void preload(const std::string& modelId = defaultModelId,
                        const std::optional<std::filesystem::path>& cacheDir = {}, bool offlineMode = false,
                        const SortformerConfig& config = SortformerConfig::defaultConfig(),
                        AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
                        const ProgressHandler& progressHandler = {},
                        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});
    static std::shared_ptr<SortformerCoreMLModel> loadModel(
        const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
        const SortformerConfig& config, AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progress,
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime);

    SortformerDiarizer(std::shared_ptr<SortformerCoreMLModel> model, const SortformerConfig& config);
    ~SortformerDiarizer() override;

    int inputSampleRate() const override { return static_cast<int>(config_.sampleRate); }
    // Audio with a sample that is not a finite number throws AudioModelError before any
    // chunk runs; nothing else fails: a chunk whose prediction fails is reported on standard output and
    // stands as zero-probability frames, so later frames keep their times.
    DiarizationResult diarize(const std::vector<float>& audio, int sampleRate, const DiarizationConfig& config,
                              const DiarizationProgressHandler& progressHandler);
    DiarizationResult diarize(const std::vector<float>& audio, int sampleRate, const DiarizationConfig& config);
    // Thresholds of DiarizationConfig::defaultConfig() (offset 0.3).
    std::vector<AudioCommon::DiarizedSegment> diarize(const std::vector<float>& audio, int sampleRate) override;

    void resetState() { state_.reset(); }
    std::unique_ptr<SortformerStreamingSession> makeStreamingSession() const;

    // Hysteresis per speaker over frame-major probabilities (values outside 0 ... 1 read as
    // logits), minimum speech, both ends clipped to the audio (a turn left empty is dropped),
    // merging of close segments, speakers renumbered from 0.
    static std::vector<AudioCommon::DiarizedSegment> binarize(std::span<const float> probs, std::int64_t frameCount,
                                                              float audioDuration, const SortformerConfig& config,
                                                              const DiarizationConfig& thresholds);
    // Number of distinct speaker ids.
    static int speakerCount(const std::vector<AudioCommon::DiarizedSegment>& segments);

    const SortformerConfig& config() const { return config_; }
    const SortformerStreamingState& state() const { return state_; }

private:
    std::shared_ptr<SortformerCoreMLModel> model_;
    SortformerMelExtractor melExtractor_;
    SortformerConfig config_;
    SortformerStreamingState state_;
    SortformerStateUpdater updater_;
};

// A logit read as a probability: values outside 0 ... 1 go through the logistic.
inline float probabilityOf(float p) { return (p > 1.0f || p < 0.0f) ? 1.0f / (1.0f + std::exp(-p)) : p; }

} // namespace SpeechVAD
