/*
 * Walks a recording in windows of mel frames and turns the speaker probabilities into segments.
 * Each window is padded, pre-encoded and packed behind the speaker cache and FIFO for the head;
 * the state is then updated and the core's probabilities are kept. Because that state passes from
 * one window to the next, diarize resets it first and goes strictly left to right. The `stream`
 * flag of the step changes only the error texts and the order of slicing and updating.
 */
#include "SpeechVAD/Nemotron3Diarizer.h"

#include <algorithm>
#include <cmath>

#include "AudioCommon/AudioFileLoader.h"
#include "SpeechVAD/Nemotron3StreamingSession.h"
#include "SpeechVAD/SortformerDiarizer.h"

namespace SpeechVAD {

namespace Nemotron3Chunking {

// A learned embedding of any other size, including an empty one, is ignored and the updater is
// built from the configuration alone.
SortformerStateUpdater makeUpdater(const SortformerConfig& config, const Nemotron3InferenceBackend& backend) {
    const auto& learned = backend.learnedSilenceEmbedding();
    if (static_cast<std::int64_t>(learned.size()) == config.fcDModel) return SortformerStateUpdater(config, learned);
    return SortformerStateUpdater(config);
}

std::vector<float> runStep(Nemotron3InferenceBackend& backend, SortformerStreamingState& state,
                           const SortformerStateUpdater& updater, const SortformerConfig& config,
                           std::span<const float> windowMel, std::int64_t n, std::int64_t core, bool stream) {
    using Error = Nemotron3DiarizationError;
    const std::int64_t S = config.subsamplingFactor, M = config.nMels, D = config.fcDModel, N = config.maxSpeakers;
    const std::int64_t P = preencoderFrames, W = P * S, Lp = packedFrames;
    // `windowMel` may be longer than n * M, in which case the excess is ignored; a shorter one
    // would make the copy below read past its end.
    if (n < 0 || n > W || core < 0 || core > n || static_cast<std::int64_t>(windowMel.size()) < n * M) {
        throw Error::runtime("chunk window does not fit the pre-encoder input");
    }
    // The pre-encoder takes only its full size, so a short window, such as the last of a
    // recording, is followed by zeros.
    std::vector<float> chunk(static_cast<std::size_t>(W * M), 0.0f);
    std::copy_n(windowMel.begin(), n * M, chunk.begin());
    const std::vector<float> e = backend.preencode(chunk);
    if (static_cast<std::int64_t>(e.size()) != P * D) {
        throw Error::runtime(stream ? "stream pre-encoder returned an unexpected shape"
                                    : "pre-encoder returned " + std::to_string(e.size()) + " values");
    }
    // Rounded up so that a partly filled encoder frame still counts: with S = 8, 10 mel frames
    // give K = 2 and 3040 give 380. Embeddings after K come from padding alone and are left out.
    const std::int64_t K = std::min((n + S - 1) / S, P);
    const std::int64_t h = state.spkcacheLength, l = state.fifoLength;
    // A full window with K = 380 leaves 684 - 380 = 304 frames for cache and FIFO together. The
    // stored vectors must also hold the frames their lengths claim, or the copies below would
    // overrun them.
    if (h + l + K > Lp || static_cast<std::int64_t>(state.spkcache.size()) < h * D ||
        static_cast<std::int64_t>(state.fifo.size()) < l * D) {
        throw Error::runtime("speaker cache and FIFO do not fit the packed head input");
    }
    // The order is cache, FIFO, new frames; the offset `a` and the state update below rely on it.
    // What follows h + l + K stays zero and is excluded by the valid length.
    std::vector<float> packed(static_cast<std::size_t>(Lp * D), 0.0f);
    std::copy_n(state.spkcache.begin(), h * D, packed.begin());
    std::copy_n(state.fifo.begin(), l * D, packed.begin() + h * D);
    std::copy_n(e.begin(), K * D, packed.begin() + (h + l) * D);
    const Nemotron3HeadOutput o = backend.predictHead(packed, h + l + K);
    if (static_cast<std::int64_t>(o.speakerProbabilities80ms.size()) != Lp * N ||
        static_cast<std::int64_t>(o.speakerProbabilities10ms.size()) != Lp * N * S) {
        throw Error::runtime(stream ? "stream head returned an unexpected shape" : "head returned an unexpected output shape");
    }
    // The head also scores the cache and FIFO frames, so the window's own 10 ms rows start after
    // them. With S = 8, h = 100 and l = 40, `a` is 1120, and a core of 2720 rows ends before row
    // 3840.
    const std::int64_t a = S * (h + l);
    const bool fits = static_cast<std::int64_t>(o.speakerProbabilities10ms.size()) >= (a + core) * N;
    const auto slice = [&] {
        return std::vector<float>(o.speakerProbabilities10ms.begin() + a * N,
                                  o.speakerProbabilities10ms.begin() + (a + core) * N);
    };
    // Look-ahead in encoder frames, rounded up: n = 3040 and core = 2720 give (320 + 7) / 8 = 40.
    const auto rightContext = (n - core + S - 1) / S;
    const std::span<const float> embeddings(e.data(), static_cast<std::size_t>(K * D));
    if (stream) {
        // Checked before the update, so this error leaves the state as it was; the branch below
        // updates first. The head output is const, so both orders return the same values.
        if (!fits) throw Error::runtime("stream core slice exceeds head output");
        auto result = slice();
        updater.update(state, embeddings, o.speakerProbabilities80ms, 0, rightContext);
        return result;
    }
    updater.update(state, embeddings, o.speakerProbabilities80ms, 0, rightContext);
    if (!fits) throw Error::runtime("10 ms core slice exceeds the head output");
    return slice();
}

} // namespace Nemotron3Chunking

// Members are initialised in the order of their declaration, so `config_` is ready for `state_`
// and `updater_`. The backend is dereferenced here and must not be null.
Nemotron3Diarizer::Nemotron3Diarizer(std::shared_ptr<Nemotron3InferenceBackend> backend)
    : backend_(std::move(backend)), melExtractor_(SortformerConfig::nemotron3Offline()),
      config_(SortformerConfig::nemotron3Offline()), state_(config_),
      updater_(Nemotron3Chunking::makeUpdater(config_, *backend_)) {}

Nemotron3Diarizer::~Nemotron3Diarizer() = default;

// The session receives the backend and the geometry but not this diarizer's state.
std::unique_ptr<Nemotron3StreamingSession> Nemotron3Diarizer::makeStreamingSession(
    std::int64_t coreEncoderFrames, std::int64_t rightContextEncoderFrames) const {
    return std::make_unique<Nemotron3StreamingSession>(backend_, coreEncoderFrames, rightContextEncoderFrames);
}

DiarizationResult Nemotron3Diarizer::diarize(const std::vector<float>& audio, int sampleRate,
                                             const DiarizationConfig& thresholds, std::int64_t coreEncoderFrames,
                                             std::int64_t rightContextEncoderFrames) {
    // The two upper limits add up to the pre-encoder's 380 frames, so a window of any accepted
    // geometry fits the step.
    if (coreEncoderFrames < 1 || coreEncoderFrames > Nemotron3Chunking::maxCoreFrames || rightContextEncoderFrames < 0 ||
        rightContextEncoderFrames > Nemotron3Chunking::maxRightContextFrames) {
        throw Nemotron3DiarizationError::invalidConfiguration(
            "chunk geometry exceeds the fixed Core ML/MLX pre-encoder input");
    }
    DiarizationHelpers::requireFiniteAudio(audio, "Nemotron 3 diarization");
    const auto samples = AudioCommon::AudioFileLoader::resample(audio, sampleRate, static_cast<int>(config_.sampleRate));
    if (samples.empty()) return {};
    // Clears the speaker memory of an earlier recording; the return above for empty audio comes
    // before it and leaves that memory in place.
    state_.reset();
    const auto mel = melExtractor_.extract(samples);
    const std::int64_t T = mel.nFrames, M = config_.nMels, N = config_.maxSpeakers;
    if (T < 1) return {};
    std::vector<float> probs;
    probs.reserve(static_cast<std::size_t>(T * N));
    const std::int64_t C = config_.subsamplingFactor * coreEncoderFrames;
    const std::int64_t R = config_.subsamplingFactor * rightContextEncoderFrames;
    // Cores tile the recording without gap or overlap, while right context is read again as the
    // next core. With T = 6000, C = 2720 and R = 320 the windows are 0-3040, 2720-5760 and
    // 5440-6000, the last without context. T is at least 1 here, so the first pass has frames.
    for (std::int64_t start = 0;;) {
        const std::int64_t coreEnd = std::min(T, start + C), right = std::min(T - coreEnd, R);
        const std::int64_t n = coreEnd + right - start;
        const auto core = Nemotron3Chunking::runStep(
            *backend_, state_, updater_, config_,
            std::span<const float>(mel.melSpec).subspan(static_cast<std::size_t>(start * M), static_cast<std::size_t>(n * M)),
            n, coreEnd - start, false);
        probs.insert(probs.end(), core.begin(), core.end());
        start = coreEnd;
        if (coreEnd == T) break;
    }
    // Taken from the resampled sample count rather than from the number of mel frames.
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate);
    DiarizationResult result;
    result.segments = SortformerDiarizer::binarize(probs, static_cast<std::int64_t>(probs.size()) / N, duration, config_,
                                                   thresholds);
    // Counted from the finished segments, not from the N output columns.
    result.numSpeakers = SortformerDiarizer::speakerCount(result.segments);
    return result;
}

} // namespace SpeechVAD
