/*
 * Cuts the stream into provider-sized chunks, gets one speech probability for each and feeds it to
 * a state machine that emits the events. process() and flush() both go through processChunk, which
 * first advances the clock and the recent audio and then calls step, the place where phases change
 * while audio runs. Speech starts at the onset threshold and pauses below the offset one, and both
 * need a minimum duration to count. Times come from the chunk count, so they keep running after
 * flush() and return to zero only with reset().
 */
#include "SpeechVAD/StreamingVADProcessor.h"

#include <algorithm>
#include <exception>
#include <string>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

StreamingVADProcessor::StreamingVADProcessor(std::shared_ptr<StreamingVADProvider> provider, VADConfig config,
                                             std::shared_ptr<TurnCompletionProvider> turnCompletion,
                                             TurnCompletionConfig turnCompletionConfig)
    : model_(std::move(provider)), config_(config), chunkSize_(model_->chunkSize()),
      sampleRate_(model_->inputSampleRate()),
      chunkDuration_(static_cast<float>(chunkSize_) / static_cast<float>(sampleRate_)),
      turnCompletion_(std::move(turnCompletion)), turnConfig_(turnCompletionConfig) {
    // Chunks of no length would never consume the buffer: process() would loop for ever.
    if (chunkSize_ < 1) {
        throw AudioCommon::AudioModelError::invalidConfiguration(
            "StreamingVADProcessor", "the provider's chunk size must be positive, not " + std::to_string(chunkSize_));
    }
    if (sampleRate_ < 1) {
        throw AudioCommon::AudioModelError::invalidConfiguration(
            "StreamingVADProcessor", "the provider's sample rate must be positive, not " + std::to_string(sampleRate_));
    }
    chunkScratch_.resize(static_cast<std::size_t>(chunkSize_));
}

bool StreamingVADProcessor::isHoldingTurn() const {
    return state_.phase == Phase::held || state_.phase == Phase::heldPendingSpeech;
}

std::vector<VADEvent> StreamingVADProcessor::process(const std::vector<float>& samples) {
    std::vector<VADEvent> events;
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    const auto chunk = static_cast<std::size_t>(chunkSize_);
    if (buffer_.size() < chunk) return events;
    std::size_t consumed = 0;
    // Less than a chunk stays buffered for the next call: 1100 samples at chunk size 512 give two
    // chunks and leave 76.
    while (buffer_.size() - consumed >= chunk) {
        processChunk(buffer_.data() + consumed, events);
        consumed += chunk;
    }
    // The consumed prefix goes once per call, not once per chunk.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed));
    return events;
}

void StreamingVADProcessor::processChunk(const float* chunk, std::vector<VADEvent>& events) {
    std::copy(chunk, chunk + chunkSize_, chunkScratch_.begin());
    const float p = model_->processChunk(chunkScratch_);
    // One multiplication per chunk, so long streams do not drift.
    const float t = chunkDuration_ * static_cast<float>(chunkCount_);
    ++chunkCount_;
    processedSamples_ += chunkSize_;
    if (turnCompletion_) {
        const std::size_t limit = static_cast<std::size_t>(8) * static_cast<std::size_t>(sampleRate_);
        recentAudio_.insert(recentAudio_.end(), chunk, chunk + chunkSize_);
        // Old samples are first only skipped by moving the head, and erased once a full limit of
        // them has piled up, so the erase does not run on every chunk. At 16000 Hz and chunk size
        // 512 the head starts moving after 128000 samples and the first erase comes at 256000.
        if (recentAudio_.size() - recentHead_ > limit) recentHead_ = recentAudio_.size() - limit;
        if (recentHead_ >= limit) {
            recentAudio_.erase(recentAudio_.begin(), recentAudio_.begin() + static_cast<std::ptrdiff_t>(recentHead_));
            recentHead_ = 0;
        }
    }
    // Comes last because beginTurn and turnAudio expect the current chunk to be counted and stored
    // already.
    step(p, t, events);
}

// The turn's audio starts preRollDuration before the current chunk, but not before the stream:
// with 5120 samples processed, chunk size 512 and a pre-roll of 4000 samples it starts at 608.
void StreamingVADProcessor::beginTurn() {
    const auto preRoll = static_cast<std::int64_t>(turnConfig_.preRollDuration * static_cast<float>(sampleRate_));
    turnStartSample_ = std::max<std::int64_t>(0, (processedSamples_ - chunkSize_) - preRoll);
}

// Maps the absolute turn start into the kept audio. With 200000 samples processed and 128000 kept,
// the oldest is 72000, so a turn from 80000 skips 8000. A turn that began earlier than the oldest
// kept sample loses its beginning.
std::vector<float> StreamingVADProcessor::turnAudio() const {
    const auto count = static_cast<std::int64_t>(recentAudio_.size() - recentHead_);
    const std::int64_t oldest = processedSamples_ - count;
    const std::int64_t from = std::max(turnStartSample_, oldest) - oldest;
    return {recentAudio_.begin() + static_cast<std::ptrdiff_t>(recentHead_ + static_cast<std::size_t>(from)),
            recentAudio_.end()};
}

void StreamingVADProcessor::step(float p, float t, std::vector<VADEvent>& events) {
    const float tEnd = t + chunkDuration_;
    State& s = state_;
    // Read only in the two held phases, where pauseStart is the start of the held pause. A
    // maxSilenceDuration of zero or less means no limit.
    const bool timedOut = turnConfig_.maxSilenceDuration > 0 && tEnd - s.pauseStart >= turnConfig_.maxSilenceDuration;
    switch (s.phase) {
    case Phase::silence:
        if (p >= config_.onset) {
            beginTurn();
            s = {Phase::pendingSpeech, t, 0, 0};
        }
        break;
    case Phase::pendingSpeech:
        if (p < config_.offset) {
            s = {};
        } else if (tEnd - s.speechStart >= config_.minSpeechDuration) {
            events.push_back(VADEvent::speechStarted(s.speechStart));
            s.phase = Phase::speech;
        }
        break;
    case Phase::speech:
        if (p < config_.offset) s = {Phase::pendingSilence, s.speechStart, t, 0};
        break;
    case Phase::pendingSilence:
        // Only onset ends the pause; a value between offset and onset lets it go on counting. The
        // segment later ends at pauseStart, not at the moment the pause was long enough.
        if (p >= config_.onset) {
            s.phase = Phase::speech;
        } else if (tEnd - s.pauseStart < config_.minSilenceDuration) {
            // the pause keeps counting
        } else if (!turnCompletion_) {
            events.push_back(VADEvent::speechEnded({s.speechStart, s.pauseStart}));
            s = {};
        } else {
            std::optional<float> probability;
            try {
                probability = turnCompletion_->turnCompleteProbability(turnAudio(), sampleRate_);
            } catch (...) {
                // A failing end-of-turn model counts as the end of the turn.
            }
            // Stored on failure too, as no value, so an older probability is not mistaken for this
            // pause's. The provider is asked once per pause, since held does not ask again.
            lastTurnCompletionProbability_ = probability;
            if (!probability || *probability >= turnConfig_.threshold) {
                events.push_back(VADEvent::speechEnded({s.speechStart, s.pauseStart}));
                s = {};
            } else {
                s.phase = Phase::held;
            }
        }
        break;
    case Phase::held:
        if (p >= config_.onset) {
            s = {Phase::heldPendingSpeech, s.speechStart, s.pauseStart, t};
        } else if (timedOut) {
            events.push_back(VADEvent::speechEnded({s.speechStart, s.pauseStart}));
            s = {};
        }
        break;
    case Phase::heldPendingSpeech:
        // The limit is tested before the resumed speech. The held segment closes at its pause, and
        // speech still going on becomes a new candidate that keeps its own start time.
        if (timedOut) {
            events.push_back(VADEvent::speechEnded({s.speechStart, s.pauseStart}));
            if (p >= config_.offset) {
                const float resume = s.resumeStart;
                beginTurn();
                s = {Phase::pendingSpeech, resume, 0, 0};
            } else {
                s = {};
            }
        } else if (p < config_.offset) {
            // Too short to count as a resume. The old pauseStart stays, so brief sounds do not
            // extend the hold.
            s = {Phase::held, s.speechStart, s.pauseStart, 0};
        } else if (tEnd - s.resumeStart >= config_.minSpeechDuration) {
            // The same segment continues across the pause, so no second speechStarted is sent.
            s = {Phase::speech, s.speechStart, 0, 0};
        }
        break;
    }
}

// The padded chunk counts in full, so an end time taken from now can lie past the last real
// sample. Pending speech that is long enough yields both events, keeping starts and ends paired;
// shorter speech is dropped. A pause or a held turn ends where the pause began.
std::vector<VADEvent> StreamingVADProcessor::flush() {
    std::vector<VADEvent> events;
    if (!buffer_.empty()) {
        buffer_.resize(static_cast<std::size_t>(chunkSize_), 0.0f);
        std::vector<float> last;
        last.swap(buffer_);
        processChunk(last.data(), events);
    }
    const float now = currentTime();
    State& s = state_;
    switch (s.phase) {
    case Phase::silence: break;
    case Phase::pendingSpeech:
        if (now - s.speechStart >= config_.minSpeechDuration) {
            events.push_back(VADEvent::speechStarted(s.speechStart));
            events.push_back(VADEvent::speechEnded({s.speechStart, now}));
        }
        break;
    case Phase::speech: events.push_back(VADEvent::speechEnded({s.speechStart, now})); break;
    case Phase::pendingSilence:
    case Phase::held:
    case Phase::heldPendingSpeech: events.push_back(VADEvent::speechEnded({s.speechStart, s.pauseStart})); break;
    }
    s = {};
    return events;
}

void StreamingVADProcessor::reset() {
    buffer_.clear();
    chunkCount_ = 0;
    state_ = {};
    recentAudio_.clear();
    recentHead_ = 0;
    processedSamples_ = 0;
    turnStartSample_ = 0;
    lastTurnCompletionProbability_.reset();
    model_->resetState();
}

} // namespace SpeechVAD
