#pragma once
// Nemotron 3 diarization of 16 kHz audio that arrives in pieces: every chunk whose core
// and right context have arrived runs the diarizer's chunk step, the confirmed 10 ms
// probabilities are kept for the whole stream and binarised incrementally, and each push
// returns the diarization of everything confirmed so far, speech still going on included.
//
//   auto session = diarizer.makeStreamingSession(10, 0);
//   for (const auto& piece : microphone) show(session->push(piece));
//   DiarizationResult all = session->finish();
//
// The sample buffer stays about one pre-encoder window long. One caller at a time; the
// backend is shared with the diarizer and its other sessions.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "SpeechVAD/Nemotron3Diarizer.h"

namespace SpeechVAD {

class Nemotron3StreamingSession {
public:
    // Throws invalidConfiguration for a geometry outside 1 ... 340 / 0 ... 40.
    Nemotron3StreamingSession(std::shared_ptr<Nemotron3InferenceBackend> backend, std::int64_t coreEncoderFrames,
                              std::int64_t rightContextEncoderFrames);

    // Pushed samples after which the first chunk runs (arguments not validated).
    static std::int64_t firstConfirmationSampleCount(std::int64_t coreEncoderFrames,
                                                     std::int64_t rightContextEncoderFrames);

    // A chunk's error is thrown with the samples kept and counted; the chunk is retried by
    // the next call. After finish() a push throws runtime and changes nothing, as does a
    // piece holding a sample that is not a finite number (AudioModelError).
    DiarizationResult push(std::span<const float> audio);
    // Idempotent once it has succeeded.
    DiarizationResult finish();
    DiarizationResult currentResult();
    void reset();

    const DiarizationConfig& binarization() const { return binarization_; }
    // New thresholds apply to the whole confirmed history.
    void setBinarization(const DiarizationConfig& config);

    std::int64_t confirmedThroughSample() const { return confirmedThroughSample_; }
    std::int64_t pcmBaseSample() const { return pcmBaseSample_; }
    std::int64_t bufferedSamples() const { return static_cast<std::int64_t>(pcm_.size()); }
    std::int64_t nextMelFrame() const { return nextMelFrame_; }
    bool finished() const { return finished_; }
    const std::vector<float>& confirmedProbabilities() const { return confirmedProbabilities_; }
    const SortformerStreamingState& state() const { return state_; }

private:
    void drain(bool flushing);
    void runChunk(std::int64_t startMelFrame, std::int64_t endMelFrame, std::int64_t rightOffset);
    void consumeNewProbabilities();
    void clearBinarisation();

    std::shared_ptr<Nemotron3InferenceBackend> backend_;
    SortformerConfig config_;
    SortformerMelExtractor melExtractor_;
    SortformerStateUpdater updater_;
    SortformerStreamingState state_;
    std::int64_t coreEncoderFrames_;
    std::int64_t rightContextEncoderFrames_;
    std::vector<float> pcm_;
    std::int64_t pcmBaseSample_ = 0;
    std::int64_t totalSamples_ = 0;
    std::int64_t nextMelFrame_ = 0;
    std::vector<float> confirmedProbabilities_;
    std::int64_t processedProbabilityFrames_ = 0;
    std::vector<std::vector<AudioCommon::DiarizedSegment>> closedSegments_;
    std::vector<std::optional<std::int64_t>> openSpeechStarts_;
    DiarizationResult cachedResult_;
    bool resultDirty_ = false;
    bool thresholdsDirty_ = false;
    bool finished_ = false;
    DiarizationConfig binarization_ = DiarizationConfig::sortformer();
    std::int64_t confirmedThroughSample_ = 0;
};

} // namespace SpeechVAD
