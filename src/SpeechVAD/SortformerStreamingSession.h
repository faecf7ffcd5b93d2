#pragma once
// Sortformer diarization of audio that arrives in pieces: every chunk whose core and
// right context are complete runs as the offline diarizer would run it, the speaker
// cache and FIFO carry over, and each push returns the diarization of everything
// confirmed so far. finish() flushes the rest with whatever right context exists.
//
//   auto session = diarizer.makeStreamingSession();
//   for (const auto& piece : pieces) show(session->push(piece));
//   DiarizationResult all = session->finish();
//
// Samples at the config's rate (no resampling). One caller at a time; sessions of one
// diarizer share its compiled model.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "SpeechVAD/SortformerDiarizer.h"

namespace SpeechVAD {

// Drops the samples before absolute sample `firstNeeded` from a buffer that starts at `base`.
void dropSamplesBefore(std::vector<float>& pcm, std::int64_t& base, std::int64_t firstNeeded);

class SortformerStreamingSession {
public:
    // The loading steps of SortformerDiarizer::fromPretrained.
    static std::unique_ptr<SortformerStreamingSession> fromPretrained(
        const std::string& modelId = SortformerDiarizer::defaultModelId,
        const std::optional<std::filesystem::path>& cacheDir = {}, bool offlineMode = false,
        const SortformerConfig& config = SortformerConfig::defaultConfig(),
        AudioCommon::MLComputeUnits computeUnits = AudioCommon::MLComputeUnits::all,
        const ProgressHandler& progressHandler = {}, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = {});

    SortformerStreamingSession(std::shared_ptr<SortformerCoreMLModel> model, const SortformerConfig& config);

    // A piece holding a sample that is not a finite number throws AudioModelError and is
    // not kept. Throws the model's error (the failed chunk is retried by the next call; confirmed
    // frames stay), and AudioModelError::inferenceFailed after finish() without changing
    // anything.
    DiarizationResult push(std::span<const float> audio);
    // Idempotent once it has succeeded; after a failed chunk it may be called again.
    DiarizationResult finish();
    void reset();

    DiarizationConfig binarization = DiarizationConfig::sortformer();

    bool finished() const { return finished_; }
    std::int64_t totalSamples() const { return totalSamples_; }
    std::int64_t pcmBaseSample() const { return pcmBaseSample_; }
    std::int64_t bufferedSamples() const { return static_cast<std::int64_t>(pcm_.size()); }
    std::int64_t sttFeat() const { return sttFeat_; }
    const std::vector<float>& confirmedProbs() const { return confirmedProbs_; }
    const SortformerStreamingState& state() const { return state_; }

private:
    DiarizationResult currentResult() const;
    void drainReadyChunks(bool flushing);
    void runChunk(std::int64_t sttFeat, std::int64_t endFeat, std::int64_t leftOffset, std::int64_t rightOffset);

    std::shared_ptr<SortformerCoreMLModel> model_;
    SortformerConfig config_;
    SortformerStateUpdater updater_;
    SortformerMelExtractor melExtractor_;
    SortformerStreamingState state_;
    std::vector<float> pcm_;
    std::int64_t pcmBaseSample_ = 0;
    std::int64_t totalSamples_ = 0;
    std::int64_t sttFeat_ = 0;
    std::vector<float> confirmedProbs_;
    bool finished_ = false;
};

} // namespace SpeechVAD
