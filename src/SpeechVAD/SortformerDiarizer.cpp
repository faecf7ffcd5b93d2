/*
 * Loads the compiled Sortformer model and works out who speaks when in a whole recording. diarize
 * resamples the audio, extracts mel features once, then walks them chunk by chunk, giving the
 * model each chunk with its context and the speaker cache and FIFO kept in state_. The predictions
 * collect in one frame-major array that binarize turns into time segments. Because state_ belongs
 * to the diarizer, two runs must not overlap; a streaming session is given the model and config
 * but not this state.
 */
#include "SpeechVAD/SortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <set>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioModelError.h"
#include "SpeechVAD/SortformerStreamingSession.h"

namespace SpeechVAD {

using AudioCommon::AudioModelError;
using AudioCommon::DiarizedSegment;

namespace {

constexpr const char* kDownloading = "Downloading Sortformer model...";

// Gives the model inputs a fixed size whatever the state holds: shorter values get a zero tail and
// longer ones are cut. The real lengths are passed beside the result.
std::vector<float> padded(const std::vector<float>& values, std::int64_t count) {
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    std::copy_n(values.begin(), std::min(values.size(), out.size()), out.begin());
    return out;
}

} // namespace

std::shared_ptr<SortformerCoreMLModel> SortformerDiarizer::loadModel(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const SortformerConfig& config, AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progress,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    config.validate();
    // The runtime is demanded before the download starts, so a missing one is not discovered after
    // fetching the model.
    if (!offlineMode) requireCompiledModelRuntime(runtime, "the Sortformer diarizer");
    if (progress) progress(0.0, kDownloading);
    const auto folder = modelFolder(modelId, cacheDir);
    const std::string fileName = config.coreMLModelFileName();
    downloadModel(modelId, folder, {fileName + "/**", "config.json"}, offlineMode, progress, kDownloading);
    if (progress) progress(0.8, "Loading CoreML model...");
    const auto path = folder / fileName;
    std::error_code ec;
    // With ec the query does not throw; an error counts as not found and is reported as a load
    // failure.
    if (!std::filesystem::exists(path, ec)) {
        throw AudioModelError::modelLoadFailed(modelId, "CoreML model not found at " + path.string());
    }
    std::shared_ptr<PredictingModel> model;
    try {
        AudioCommon::MLModelConfiguration configuration{AudioCommon::CoreMLComputeUnitsResolver::resolved(computeUnits)};
        model = loadPredictingModel(std::move(runtime), path, configuration);
    } catch (...) {
        throw AudioModelError::modelLoadFailed(modelId, "Failed to load CoreML model", std::current_exception());
    }
    auto wrapped = std::make_shared<SortformerCoreMLModel>(std::move(model), config);
    if (progress) progress(1.0, "Ready");
    return wrapped;
}

std::unique_ptr<SortformerDiarizer> SortformerDiarizer::fromPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const SortformerConfig& config, AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    auto model = loadModel(modelId, cacheDir, offlineMode, config, computeUnits, progressHandler, std::move(runtime));
    return std::make_unique<SortformerDiarizer>(std::move(model), config);
}

void SortformerDiarizer::preload(const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir,
                                 bool offlineMode, const SortformerConfig& config,
                                 AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
                                 std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    loadModel(modelId, cacheDir, offlineMode, config, computeUnits, progressHandler, std::move(runtime));
}

SortformerDiarizer::SortformerDiarizer(std::shared_ptr<SortformerCoreMLModel> model, const SortformerConfig& config)
    : model_(std::move(model)), melExtractor_(config), config_(config), state_(config), updater_(config) {}

SortformerDiarizer::~SortformerDiarizer() = default;

std::unique_ptr<SortformerStreamingSession> SortformerDiarizer::makeStreamingSession() const {
    return std::make_unique<SortformerStreamingSession>(model_, config_);
}

DiarizationResult SortformerDiarizer::diarize(const std::vector<float>& audio, int sampleRate,
                                              const DiarizationConfig& thresholds,
                                              const DiarizationProgressHandler& progressHandler) {
    DiarizationHelpers::requireFiniteAudio(audio, "Sortformer diarization");
    const auto samples = AudioCommon::AudioFileLoader::resample(audio, sampleRate, static_cast<int>(config_.sampleRate));
    if (samples.empty()) return {};
    // Speakers of an earlier recording must not leak into this one. Empty audio has returned
    // above, leaving the former state in place.
    state_.reset();
    const auto mel = melExtractor_.extract(samples);
    const std::int64_t T = mel.nFrames;
    if (T < 1) return {};

    const std::int64_t S = config_.subsamplingFactor, M = config_.nMels, N = config_.maxSpeakers;
    // All in mel frames. With the default config C = 8 * 340 = 2720, Lc = 8, Rc = 320 and W =
    // 3048; T = 6000 then takes 3 chunks, starting at 0, 2720 and 5440.
    const std::int64_t C = S * config_.chunkFrames(), Lc = S * config_.leftContextFrames(),
                       Rc = S * config_.rightContextFrames();
    const std::int64_t W = config_.coreMLInputFrames();
    const std::int64_t chunks = std::max<std::int64_t>(1, (T + C - 1) / C);
    std::vector<float> probs;
    std::vector<float> input(static_cast<std::size_t>(W * M));
    std::int64_t B = 0;
    for (std::int64_t i = 0;; ++i) {
        if (progressHandler) {
            const float fraction = static_cast<float>(i + 1) / static_cast<float>(chunks);
            // Reported before the chunk runs, so 1.0 means the last one is starting. When the
            // handler returns false, everything gathered so far is dropped and the result is
            // empty.
            if (!progressHandler(fraction, "Diarizing " + std::to_string(i + 1) + "/" + std::to_string(chunks))) {
                return {};
            }
        }
        const std::int64_t end = std::min(T, B + C);
        // Context shrinks at the edges of the recording. For T = 6000 the first chunk has left 0
        // and right 320, so G = 3040; the last has left 8, core 560 and right 0, so G = 568.
        const std::int64_t left = std::min(B, Lc), right = std::min(T - end, Rc);
        const std::int64_t G = end + right - (B - left);
        // The buffer is reused, so a short chunk would otherwise carry the previous chunk's frames
        // beyond G.
        std::fill(input.begin(), input.end(), 0.0f);
        std::copy_n(mel.melSpec.begin() + (B - left) * M, std::min(W, G) * M, input.begin());
        // If predict throws, update is not reached and the cache and FIFO are not advanced for
        // this chunk.
        try {
            const auto out = model_->predict(input, G, padded(state_.spkcache, config_.spkcacheLen * config_.fcDModel),
                                             state_.spkcacheLength,
                                             padded(state_.fifo, config_.fifoLen * config_.fcDModel), state_.fifoLength);
            // Context in encoder frames for the updater. left is a multiple of S, so it divides
            // evenly; right can stop inside an encoder frame where the audio ends and is rounded
            // up, as 10 / 8 becomes 2.
            const auto lc = static_cast<std::int64_t>(static_cast<float>(left) / static_cast<float>(S) + 0.5f);
            const auto rc = static_cast<std::int64_t>(std::ceil(static_cast<float>(right) / static_cast<float>(S)));
            const auto update = updater_.update(state_, out.validEmbs(), out.speakerPreds, lc, rc);
            probs.insert(probs.end(), update.chunkPreds.begin(), update.chunkPreds.end());
        } catch (const std::exception& e) {
            std::printf("Warning: Sortformer inference failed on chunk at mel frame %lld: %s\n",
                        static_cast<long long>(B), e.what());
            std::fflush(stdout);
            // The core stands as silence, so that every later frame keeps its time.
            const std::int64_t coreFrames = (end - B + S - 1) / S;
            probs.insert(probs.end(), static_cast<std::size_t>(coreFrames * N), 0.0f);
        }
        if (B + C >= T) break;
        B += C;
    }
    if (probs.empty()) return {};
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(config_.sampleRate);
    DiarizationResult result;
    result.segments = binarize(probs, static_cast<std::int64_t>(probs.size()) / N, duration, config_, thresholds);
    result.numSpeakers = speakerCount(result.segments);
    return result;
}

DiarizationResult SortformerDiarizer::diarize(const std::vector<float>& audio, int sampleRate,
                                              const DiarizationConfig& config) {
    return diarize(audio, sampleRate, config, {});
}

std::vector<DiarizedSegment> SortformerDiarizer::diarize(const std::vector<float>& audio, int sampleRate) {
    return diarize(audio, sampleRate, DiarizationConfig::defaultConfig()).segments;
}

// Cut-offs come from thresholds; the onset, offset and duration fields of config are not read.
// With onset 0.5, offset 0.3 and 0.08 s frames, the probabilities 0.2, 0.6, 0.4, 0.2 open a turn
// at frame 1, hold it through 0.4 and close it at frame 3, giving 0.08 to 0.24 s before the length
// check.
std::vector<DiarizedSegment> SortformerDiarizer::binarize(std::span<const float> probs, std::int64_t frameCount,
                                                          float audioDuration, const SortformerConfig& config,
                                                          const DiarizationConfig& thresholds) {
    const std::int64_t N = config.maxSpeakers;
    if (N <= 0) return {};
    // Keeps k * N + s inside the span even when the caller's count is too large.
    frameCount = std::min(frameCount, static_cast<std::int64_t>(probs.size()) / N);
    if (frameCount <= 0) return {};
    const float frameTime = static_cast<float>(config.hopLength * config.predictionSubsamplingFactor) /
                            static_cast<float>(config.sampleRate);
    std::vector<DiarizedSegment> segments;
    for (std::int64_t s = 0; s < N; ++s) {
        std::optional<float> start;
        const auto close = [&](float end) {
            // Frames can reach past the audio (the last chunk's padding): both ends are
            // clipped to it, and what is left empty is no turn.
            const float clippedStart = std::min(*start, audioDuration), clippedEnd = std::min(end, audioDuration);
            // The minimum is measured before clipping: with 10 s of audio and a 0.3 s minimum, a
            // turn from 9.8 to 10.2 passes and is stored as 9.8 to 10.
            if (end - *start >= thresholds.minSpeechDuration && clippedEnd > clippedStart) {
                segments.push_back({clippedStart, clippedEnd, static_cast<int>(s)});
            }
            start.reset();
        };
        for (std::int64_t k = 0; k < frameCount; ++k) {
            // A NaN fails both comparisons below, so it neither opens nor closes a turn.
            const float p = probabilityOf(probs[k * N + s]);
            if (!start) {
                if (p >= thresholds.onset) start = frameTime * static_cast<float>(k);
            } else if (p < thresholds.offset) {
                close(frameTime * static_cast<float>(k));
            }
        }
        if (start) close(frameTime * static_cast<float>(frameCount));
    }
    // Turns were gathered speaker by speaker, so they are put in time order before merging; on
    // equal starts the lower speaker index stays first. Renumbering comes last because a speaker
    // without a surviving turn leaves a gap in the ids.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.startTime < b.startTime; });
    segments = DiarizationHelpers::mergeSegments(segments, thresholds.minSilenceDuration);
    return DiarizationHelpers::compactSpeakerIdsWithMapping(segments).segments;
}

int SortformerDiarizer::speakerCount(const std::vector<DiarizedSegment>& segments) {
    std::set<int> ids;
    for (const auto& s : segments) ids.insert(s.speakerId);
    return static_cast<int>(ids.size());
}

} // namespace SpeechVAD
