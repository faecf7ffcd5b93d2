#pragma once
// A live stream of samples, in pieces of any length, to speech events: speechStarted
// once speech has lasted minSpeechDuration, speechEnded with the finished segment once
// a pause has lasted minSilenceDuration. With an end-of-turn provider a pause the
// provider judges unfinished is held open, for at most maxSilenceDuration.
//
//   StreamingVADProcessor vad(silero, VADConfig::sileroDefault(), nullptr, TurnCompletionConfig::defaultConfig());
//   for (auto& e : vad.process(piece)) ...
//   for (auto& e : vad.flush()) ...
//
// One caller at a time; the provider's calls run on the caller's thread. Only the
// constructor throws: AudioModelError (invalidConfiguration) for a provider whose chunk
// size or sample rate is not positive.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/Configuration.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;
using AudioCommon::StreamingVADProvider;
using AudioCommon::TurnCompletionProvider;

struct VADEvent {
    enum class Kind { speechStarted, speechEnded };
    Kind kind = Kind::speechStarted;
    float time = 0;           // speechStarted: start of the speech
    SpeechSegment segment{};  // speechEnded: the finished speech

    static VADEvent speechStarted(float time) { return {Kind::speechStarted, time, {}}; }
    static VADEvent speechEnded(SpeechSegment segment) { return {Kind::speechEnded, 0, segment}; }
    friend bool operator==(const VADEvent& a, const VADEvent& b) {
        return a.kind == b.kind && a.time == b.time && a.segment.startTime == b.segment.startTime &&
               a.segment.endTime == b.segment.endTime;
    }
};

class StreamingVADProcessor {
public:
    // Reads chunkSize and inputSampleRate from the provider (refusing values below 1); does not reset it.
    StreamingVADProcessor(std::shared_ptr<StreamingVADProvider> provider, VADConfig config,
                          std::shared_ptr<TurnCompletionProvider> turnCompletion = nullptr,
                          TurnCompletionConfig turnCompletionConfig = TurnCompletionConfig::defaultConfig());

    std::vector<VADEvent> process(const std::vector<float>& samples);
    // Processes the buffered partial chunk padded with zeros and closes open speech.
    std::vector<VADEvent> flush();
    // The initial state, and the provider's resetState().
    void reset();

    // End of the audio processed so far, seconds.
    float currentTime() const { return chunkDuration_ * static_cast<float>(chunkCount_); }
    bool isHoldingTurn() const;
    std::optional<float> lastTurnCompletionProbability() const { return lastTurnCompletionProbability_; }

    int chunkSize() const { return chunkSize_; }
    int sampleRate() const { return sampleRate_; }
    float chunkDuration() const { return chunkDuration_; }

private:
    enum class Phase { silence, pendingSpeech, speech, pendingSilence, held, heldPendingSpeech };
    struct State {
        Phase phase = Phase::silence;
        float speechStart = 0;  // pendingSpeech: its start time
        float pauseStart = 0;   // pendingSilence: silence start; held: pause start
        float resumeStart = 0;
    };

    void processChunk(const float* chunk, std::vector<VADEvent>& events);
    void step(float p, float t, std::vector<VADEvent>& events);
    void beginTurn();
    std::vector<float> turnAudio() const;

    std::shared_ptr<StreamingVADProvider> model_;
    VADConfig config_;
    int chunkSize_;
    int sampleRate_;
    float chunkDuration_;
    std::shared_ptr<TurnCompletionProvider> turnCompletion_;
    TurnCompletionConfig turnConfig_;
    std::vector<float> buffer_;
    std::int64_t chunkCount_ = 0;
    // The newest processed samples are recentAudio_[recentHead_...], at most 8 seconds.
    std::vector<float> recentAudio_;
    std::size_t recentHead_ = 0;
    std::int64_t processedSamples_ = 0;
    std::int64_t turnStartSample_ = 0;
    std::optional<float> lastTurnCompletionProbability_;
    State state_;
    std::vector<float> chunkScratch_;
};

} // namespace SpeechVAD
