/*
 * Turns buffered samples into mel frames, one model call per chunk and a growing list of confirmed
 * speaker probabilities. Positions are absolute from the start of the stream: totalSamples_ and
 * pcmBaseSample_ count samples, while sttFeat_ counts mel frames and marks the first one not yet
 * processed. drainReadyChunks picks the ranges and moves sttFeat_, runChunk does the inference and
 * carries state_ forward, and currentResult segments the whole probability history again on each
 * call.
 */
#include "SpeechVAD/SortformerStreamingSession.h"

#include <algorithm>
#include <cmath>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

// If the buffer ends before firstNeeded, base stops at the buffer's end: base 0 with 100 samples
// and firstNeeded 160 leaves an empty buffer at base 100.
void dropSamplesBefore(std::vector<float>& pcm, std::int64_t& base, std::int64_t firstNeeded) {
    if (base >= firstNeeded) return;
    const auto drop = std::min<std::int64_t>(firstNeeded - base, static_cast<std::int64_t>(pcm.size()));
    pcm.erase(pcm.begin(), pcm.begin() + drop);
    base += drop;
}

std::unique_ptr<SortformerStreamingSession> SortformerStreamingSession::fromPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const SortformerConfig& config, AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    auto model = SortformerDiarizer::loadModel(modelId, cacheDir, offlineMode, config, computeUnits, progressHandler,
                                               std::move(runtime));
    return std::make_unique<SortformerStreamingSession>(std::move(model), config);
}

SortformerStreamingSession::SortformerStreamingSession(std::shared_ptr<SortformerCoreMLModel> model,
                                                       const SortformerConfig& config)
    : model_(std::move(model)), config_(config), updater_(config), melExtractor_(config), state_(config) {}

DiarizationResult SortformerStreamingSession::push(std::span<const float> audio) {
    if (finished_) {
        throw AudioCommon::AudioModelError::inferenceFailed("Sortformer streaming session",
                                                            "push after finish; reset() starts a new stream");
    }
    DiarizationHelpers::requireFiniteAudio(audio, "Sortformer streaming session");
    // The piece is kept before any chunk runs, so after a model error the caller must not push it
    // again, or it enters the stream twice.
    pcm_.insert(pcm_.end(), audio.begin(), audio.end());
    totalSamples_ += static_cast<std::int64_t>(audio.size());
    drainReadyChunks(false);
    return currentResult();
}

DiarizationResult SortformerStreamingSession::finish() {
    if (!finished_) {
        // Finished only once the flush went through, so a failed chunk is retried.
        drainReadyChunks(true);
        finished_ = true;
    }
    return currentResult();
}

void SortformerStreamingSession::reset() {
    state_.reset();
    pcm_.clear();
    confirmedProbs_.clear();
    pcmBaseSample_ = 0;
    totalSamples_ = 0;
    sttFeat_ = 0;
    finished_ = false;
}

void SortformerStreamingSession::drainReadyChunks(bool flushing) {
    const std::int64_t H = config_.hopLength, S = config_.subsamplingFactor;
    const std::int64_t C = S * config_.chunkFrames(), Lc = S * config_.leftContextFrames(),
                       Rc = S * config_.rightContextFrames();
    // Mel frames available. Flushing adds the one at the last whole hop: 1000 samples at a hop of
    // 160 give 6 frames while streaming and 7 at the end.
    const std::int64_t A = totalSamples_ / H + (flushing ? 1 : 0);
    std::int64_t r = sttFeat_;
    while (true) {
        const std::int64_t t = r + C, end = std::min(A, t), right = std::min(A - end, Rc);
        // While streaming, a chunk waits for its full core, its right context and the two extra
        // frames runChunk reads past the window: with C 48 and Rc 56 the first chunk runs once A
        // reaches 106. Flushing accepts a short core and less right context.
        if (flushing ? r >= A : (t != end || A - end < Rc + 2)) break;
        runChunk(r, end, std::min(r, Lc), right);
        // Moved only after runChunk returns, so a throw leaves the same chunk for the next call.
        sttFeat_ = end;
        if (flushing && t >= A) break;
        r = end;
    }
    // Keep the samples from two frames before the next window's left context.
    dropSamplesBefore(pcm_, pcmBaseSample_, std::max<std::int64_t>(0, sttFeat_ - Lc - 2) * H);
}

void SortformerStreamingSession::runChunk(std::int64_t s, std::int64_t e, std::int64_t lo, std::int64_t ro) {
    const std::int64_t H = config_.hopLength, S = config_.subsamplingFactor, M = config_.nMels;
    const std::int64_t W = config_.coreMLInputFrames();
    const std::int64_t ws = s - lo, we = e + ro;
    // Up to two spare frames are computed ahead of the window and skipped again through off. The
    // trimming in drainReadyChunks keeps exactly these, so both numbers must change together.
    const std::int64_t first = std::max<std::int64_t>(0, ws - 2);
    const std::int64_t from = first * H - pcmBaseSample_;
    const std::int64_t to = std::min(H * (we + 2) + config_.nFFT, totalSamples_) - pcmBaseSample_;
    // finish() on an empty stream leaves here: to is 0 and no probabilities are added.
    if (from < 0 || to > static_cast<std::int64_t>(pcm_.size()) || to <= from) return;
    const auto mel = melExtractor_.extract(std::span<const float>(pcm_).subspan(static_cast<std::size_t>(from),
                                                                                 static_cast<std::size_t>(to - from)));
    const std::int64_t off = ws - first, last = std::min(we - first, mel.nFrames);
    if (off >= last) return;
    const std::int64_t len = std::min(W, last - off);
    // The mel window, cache and FIFO are each padded with zeros to a fixed size and passed with
    // their real lengths.
    std::vector<float> chunk(static_cast<std::size_t>(W * M), 0.0f);
    std::copy_n(mel.melSpec.begin() + off * M, len * M, chunk.begin());
    std::vector<float> cache(static_cast<std::size_t>(config_.spkcacheLen * config_.fcDModel), 0.0f);
    std::vector<float> fifo(static_cast<std::size_t>(config_.fifoLen * config_.fcDModel), 0.0f);
    std::copy_n(state_.spkcache.begin(), std::min(state_.spkcache.size(), cache.size()), cache.begin());
    std::copy_n(state_.fifo.begin(), std::min(state_.fifo.size(), fifo.size()), fifo.begin());
    const auto out = model_->predict(chunk, len, cache, state_.spkcacheLength, fifo, state_.fifoLength);
    // Contexts in subsampled frames, the left rounded to nearest and the right rounded up: with S
    // 8, lo 11 gives 1 and ro 9 gives 2.
    const auto lc = static_cast<std::int64_t>(static_cast<float>(lo) / static_cast<float>(S) + 0.5f);
    const auto rc = static_cast<std::int64_t>(std::ceil(static_cast<float>(ro) / static_cast<float>(S)));
    // state_ changes only after predict has returned, so a failed model call can be retried with
    // the same cache and FIFO.
    const auto update = updater_.update(state_, out.validEmbs(), out.speakerPreds, lc, rc);
    confirmedProbs_.insert(confirmedProbs_.end(), update.chunkPreds.begin(), update.chunkPreds.end());
}

// Segments from the first frame again, so a segment open at the last push can come back longer.
DiarizationResult SortformerStreamingSession::currentResult() const {
    const std::int64_t N = config_.maxSpeakers;
    const std::int64_t frames = static_cast<std::int64_t>(confirmedProbs_.size()) / N;
    if (frames < 1) return {};
    const float duration = static_cast<float>(frames * config_.subsamplingFactor) *
                           static_cast<float>(config_.hopLength) / static_cast<float>(config_.sampleRate);
    DiarizationResult result;
    result.segments = SortformerDiarizer::binarize(confirmedProbs_, frames, duration, config_, binarization);
    result.numSpeakers = SortformerDiarizer::speakerCount(result.segments);
    return result;
}

} // namespace SpeechVAD
