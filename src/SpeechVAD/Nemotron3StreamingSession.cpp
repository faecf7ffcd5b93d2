/*
 * Turns pushed samples into a growing diarization. push appends to the sample buffer and drain
 * runs each chunk whose frames are complete; runChunk extracts mel frames, runs the model step and
 * appends its probabilities to a history. currentResult feeds the new part of that history to a
 * per-speaker on/off tracker and adds speech still open as provisional segments. Mel frame
 * positions count from the start of the stream, while the buffer starts at pcmBaseSample_, so
 * chunks must run in order and samples may be dropped only once no later chunk reads them.
 */
#include "SpeechVAD/Nemotron3StreamingSession.h"

#include <algorithm>

#include "SpeechVAD/SortformerDiarizer.h"
#include "SpeechVAD/SortformerStreamingSession.h"

namespace SpeechVAD {

using AudioCommon::DiarizedSegment;

// The updater is built from the member backend_, since the parameter has already been moved from;
// this relies on backend_ and config_ being declared before updater_. The backend must not be
// null, as it is dereferenced here, ahead of the geometry check.
Nemotron3StreamingSession::Nemotron3StreamingSession(std::shared_ptr<Nemotron3InferenceBackend> backend,
                                                     std::int64_t coreEncoderFrames,
                                                     std::int64_t rightContextEncoderFrames)
    : backend_(std::move(backend)), config_(SortformerConfig::nemotron3Offline()), melExtractor_(config_),
      updater_(Nemotron3Chunking::makeUpdater(config_, *backend_)), state_(config_),
      coreEncoderFrames_(coreEncoderFrames), rightContextEncoderFrames_(rightContextEncoderFrames) {
    if (coreEncoderFrames < 1 || coreEncoderFrames > Nemotron3Chunking::maxCoreFrames || rightContextEncoderFrames < 0 ||
        rightContextEncoderFrames > Nemotron3Chunking::maxRightContextFrames) {
        throw Nemotron3DiarizationError::invalidConfiguration("stream chunk geometry exceeds the fixed pre-encoder input");
    }
    clearBinarisation();
}

std::int64_t Nemotron3StreamingSession::firstConfirmationSampleCount(std::int64_t coreEncoderFrames,
                                                                     std::int64_t rightContextEncoderFrames) {
    // Each encoder frame spans 8 hops of 160 samples, and drain wants two more hops. For a core of
    // 10 and no right context that is 10 * 1280 + 320 = 13120 samples.
    return (coreEncoderFrames + rightContextEncoderFrames) * 1280 + 320;
}

// Forgets the tracker's progress but not the probabilities, so the next consumeNewProbabilities()
// replays the history from frame 0.
void Nemotron3StreamingSession::clearBinarisation() {
    const auto N = static_cast<std::size_t>(config_.maxSpeakers);
    processedProbabilityFrames_ = 0;
    closedSegments_.assign(N, {});
    openSpeechStarts_.assign(N, std::nullopt);
}

void Nemotron3StreamingSession::setBinarization(const DiarizationConfig& config) {
    // Nothing is recomputed yet; the flags make the next currentResult() do it, so several changes
    // in a row cost one replay.
    binarization_ = config;
    resultDirty_ = true;
    thresholdsDirty_ = true;
}

DiarizationResult Nemotron3StreamingSession::push(std::span<const float> audio) {
    if (finished_) throw Nemotron3DiarizationError::runtime("the stream is finished; reset() starts a new one");
    DiarizationHelpers::requireFiniteAudio(audio, "Nemotron 3 streaming session");
    // Exact growth: the buffer is trimmed from the front after every drain, so its
    // capacity settles at about one window plus a push instead of twice that.
    if (pcm_.size() + audio.size() > pcm_.capacity()) pcm_.reserve(pcm_.size() + audio.size());
    pcm_.insert(pcm_.end(), audio.begin(), audio.end());
    // Counted before drain, which derives the number of available frames from this total.
    totalSamples_ += static_cast<std::int64_t>(audio.size());
    drain(false);
    return currentResult();
}

DiarizationResult Nemotron3StreamingSession::finish() {
    if (!finished_) {
        // An empty stream is not flushed: the extra padded frame would otherwise count as one
        // frame to process. finished_ is set only after the flush succeeds, so a flush that throws
        // can be tried again.
        if (totalSamples_ > 0) drain(true);
        finished_ = true;
    }
    return currentResult();
}

// The chunk geometry and the binarisation thresholds survive a reset. The dirty flags can be
// cleared because the emptied result already matches the emptied history.
void Nemotron3StreamingSession::reset() {
    state_.reset();
    pcm_.clear();
    confirmedProbabilities_.clear();
    pcmBaseSample_ = 0;
    totalSamples_ = 0;
    nextMelFrame_ = 0;
    confirmedThroughSample_ = 0;
    clearBinarisation();
    cachedResult_ = {};
    resultDirty_ = false;
    thresholdsDirty_ = false;
    finished_ = false;
}

void Nemotron3StreamingSession::drain(bool flushing) {
    const std::int64_t H = config_.hopLength, S = config_.subsamplingFactor;
    const std::int64_t C = S * coreEncoderFrames_, R = S * rightContextEncoderFrames_;
    // Flushing adds the extractor's last, padded frame.
    const std::int64_t A = totalSamples_ / H + (flushing ? 1 : 0);
    for (std::int64_t n = nextMelFrame_; n < A;) {
        const std::int64_t t = n + C, coreEnd = std::min(A, t), extra = A - coreEnd;
        // Two frames beyond the right context make every frame used equal to the whole
        // recording's frame.
        if (!flushing && (coreEnd != t || extra < R + 2)) break;
        // Before the flush the right context is always the full R; while flushing it shrinks to
        // whatever frames remain, down to 0.
        runChunk(n, coreEnd, std::min(extra, R));
        // Progress moves only after the chunk has succeeded, so after an exception the next call
        // starts again at the same frame.
        nextMelFrame_ = coreEnd;
        // The padded last frame reaches past the audio: 16000 samples flush to 101 frames, or
        // 16160 samples, which is capped at 16000.
        confirmedThroughSample_ = std::min(coreEnd * H, totalSamples_);
        resultDirty_ = true;
        if (t >= A) break;
        n = coreEnd;
    }
    // The next chunk starts reading two frames before its core, so those must stay. With the next
    // frame at 80 and a hop of 160, samples from 78 * 160 = 12480 on are kept.
    dropSamplesBefore(pcm_, pcmBaseSample_, std::max<std::int64_t>(nextMelFrame_ - 2, 0) * H);
}

void Nemotron3StreamingSession::runChunk(std::int64_t s, std::int64_t e, std::int64_t r) {
    const std::int64_t H = config_.hopLength, M = config_.nMels;
    // The two frames before the core are extracted only to be discarded, so that the start of the
    // cut-out span does not affect the frames used. At the start of the stream there are none to
    // add.
    const std::int64_t a = std::max<std::int64_t>(s - 2, 0);
    const std::int64_t from = a * H - pcmBaseSample_;
    // The span's end is cut at the samples received so far; both bounds are then shifted from
    // stream positions to buffer positions.
    const std::int64_t to = std::min((e + r + 2) * H + config_.nFFT, totalSamples_) - pcmBaseSample_;
    if (from < 0 || to > static_cast<std::int64_t>(pcm_.size()) || to <= from) {
        throw Nemotron3DiarizationError::runtime("stream mel span is no longer present in the PCM buffer");
    }
    const auto mel = melExtractor_.extract(
        std::span<const float>(pcm_).subspan(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from)));
    // Selects the core and right context within the extracted frames. For s = 80, e = 160, r = 0,
    // a is 78 and frames 2 to 81 are used; the extractor may return fewer near the end, which
    // lowers f1.
    const std::int64_t f0 = s - a, f1 = std::min(e + r - a, mel.nFrames);
    if (f0 >= f1) throw Nemotron3DiarizationError::runtime("stream mel extraction returned no frames");
    const std::span<const float> window =
        std::span<const float>(mel.melSpec).subspan(static_cast<std::size_t>(f0 * M), static_cast<std::size_t>((f1 - f0) * M));
    const auto core = Nemotron3Chunking::runStep(*backend_, state_, updater_, config_, window, f1 - f0, e - s, true);
    // Grown a minute at a time rather than doubled: the history is kept for the whole
    // stream, and doubling would hold up to twice what it needs.
    const std::size_t needed = confirmedProbabilities_.size() + core.size();
    if (needed > confirmedProbabilities_.capacity()) {
        // Counted in floats: 6000 frames of 10 ms for 8 speakers.
        constexpr std::size_t minute = 6000 * 8;
        confirmedProbabilities_.reserve(needed + minute);
    }
    confirmedProbabilities_.insert(confirmedProbabilities_.end(), core.begin(), core.end());
}

void Nemotron3StreamingSession::consumeNewProbabilities() {
    const std::int64_t N = config_.maxSpeakers;
    const float d = static_cast<float>(config_.hopLength) / static_cast<float>(config_.sampleRate);
    const std::int64_t F = static_cast<std::int64_t>(confirmedProbabilities_.size()) / N;
    for (std::int64_t t = processedProbabilityFrames_; t < F; ++t) {
        for (std::int64_t j = 0; j < N; ++j) {
            const float p = probabilityOf(confirmedProbabilities_[t * N + j]);
            auto& open = openSpeechStarts_[j];
            if (!open) {
                // The onset is inclusive, and the opening frame is not tested against the offset.
                if (p >= binarization_.onset) open = t;
                continue;
            }
            // Open speech continues while p stays at or above the offset, even below the onset, so
            // values wavering between the two thresholds do not split a segment.
            if (!(p < binarization_.offset)) continue;
            // The end is the start time of the first frame below the offset: opened at frame 100
            // and closed at frame 150, with 10 ms frames, gives 1.0 to 1.5 s.
            const float start = d * static_cast<float>(*open), end = d * static_cast<float>(t);
            open.reset();
            // Short speech is dropped before the gap test, so a brief burst cannot bridge two
            // segments on either side of it.
            if (end - start < binarization_.minSpeechDuration) continue;
            auto& closed = closedSegments_[j];
            if (!closed.empty() && start - closed.back().endTime < binarization_.minSilenceDuration) {
                closed.back().endTime = end;
            } else {
                closed.push_back({start, end, static_cast<int>(j)});
            }
        }
    }
    processedProbabilityFrames_ = F;
}

DiarizationResult Nemotron3StreamingSession::currentResult() {
    if (!resultDirty_) return cachedResult_;
    // The tracker must be cleared before the new frames are consumed; otherwise old segments would
    // keep the previous thresholds.
    if (thresholdsDirty_) {
        clearBinarisation();
        thresholdsDirty_ = false;
    }
    consumeNewProbabilities();
    const std::int64_t N = config_.maxSpeakers;
    const float d = static_cast<float>(config_.hopLength) / static_cast<float>(config_.sampleRate);
    const std::int64_t F = static_cast<std::int64_t>(confirmedProbabilities_.size()) / N;
    std::vector<DiarizedSegment> segments;
    // Works on a copy, because the provisional segments added below must not enter
    // closedSegments_: their speech may still go on.
    for (const auto& closed : closedSegments_) segments.insert(segments.end(), closed.begin(), closed.end());
    // Speech still open at the last confirmed frame ends there for now.
    for (std::int64_t j = 0; j < N; ++j) {
        if (!openSpeechStarts_[j]) continue;
        const float start = d * static_cast<float>(*openSpeechStarts_[j]);
        const float frameEnd = d * static_cast<float>(F);
        if (!(frameEnd - start >= binarization_.minSpeechDuration)) continue;
        const float end = std::min(static_cast<float>(confirmedThroughSample_) / static_cast<float>(config_.sampleRate),
                                   frameEnd);
        const auto& closed = closedSegments_[j];
        if (!closed.empty() && start - closed.back().endTime < binarization_.minSilenceDuration) {
            const DiarizedSegment last = closed.back();
            // The open speech joins the last closed segment across a short gap, so that segment's
            // copy is taken out and one merged segment put in its place. closedSegments_ itself
            // changes only when the speech really closes.
            std::erase_if(segments, [&](const DiarizedSegment& s) {
                return s.speakerId == last.speakerId && s.startTime == last.startTime && s.endTime == last.endTime;
            });
            segments.push_back({last.startTime, end, static_cast<int>(j)});
        } else {
            segments.push_back({start, end, static_cast<int>(j)});
        }
    }
    std::stable_sort(segments.begin(), segments.end(),
                     [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.startTime < b.startTime; });
    cachedResult_ = {};
    // Renumbering applies to this result only; closedSegments_ keeps the model's speaker columns,
    // which later pushes go on using.
    cachedResult_.segments = DiarizationHelpers::compactSpeakerIdsWithMapping(segments).segments;
    cachedResult_.numSpeakers = SortformerDiarizer::speakerCount(cachedResult_.segments);
    resultDirty_ = false;
    return cachedResult_;
}

} // namespace SpeechVAD
