/*
 * Finds who speaks when: it cuts the recording into overlapping ten-second windows, segments each
 * into up to three local speakers, embeds the stretches where one of them talks alone, and
 * clusters the embeddings into speakers of the whole recording. Local speaker numbers mean nothing
 * outside their window, so the pair of window and local speaker links tracks, embeddings and
 * clusters. Each window then contributes only the part of the recording it owns, optionally
 * trimmed by a speech mask. The models are reached through the callables in `stages_`, and
 * extractSpeaker builds on the finished result.
 */
#include "SpeechVAD/DiarizationPipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "AudioCommon/AudioFileLoader.h"
#include "SpeechVAD/CosineSimilarity.h"
#include "SpeechVAD/PowersetDecoder.h"

namespace SpeechVAD {

namespace {

// One window's half-open sample range in the recording and its three local speakers' activity, one
// value per frame, counted from the window's start.
struct WindowProbs {
    std::int64_t startSample = 0;
    std::int64_t endSample = 0;
    std::vector<float> tracks[3];
};

// An embedding with the window and local speaker it came from, the key by which its cluster is
// found again later.
struct WindowSpeakerEmbedding {
    int windowIndex = 0;
    int localSpeakerId = 0;
    std::vector<float> embedding;
};

std::int64_t truncated(float value) { return static_cast<std::int64_t>(std::trunc(value)); }

} // namespace

// The sample rate is read through the member because the parameter has been moved from. Members
// are initialised in declaration order, so segmentationModel_ must be declared before sampleRate_.
PyannoteDiarizationPipeline::PyannoteDiarizationPipeline(std::shared_ptr<SegmentationModel> segmentationModel,
                                                         std::shared_ptr<WeSpeakerModel> embeddingModel,
                                                         std::shared_ptr<SileroVADModel> vadModel)
    : segmentationModel_(std::move(segmentationModel)),
      embeddingModel_(std::move(embeddingModel)),
      vadModel_(std::move(vadModel)),
      sampleRate_(segmentationModel_->config().sampleRate()) {
    // Each stage holds its own shared pointer, so a copied stage keeps its model alive.
    stages_.segment = [net = segmentationModel_](const MLXCommon::Array& batch) { return (*net)(batch); };
    stages_.embed = embeddingStage(embeddingModel_);
    // Without a VAD model the stage stays empty, which is how diarize knows to skip the
    // pre-filter.
    if (vadModel_) {
        stages_.detectSpeech = [vad = vadModel_](const std::vector<float>& samples, int rate) {
            return vad->detectSpeech(samples, rate, preFilterConfig());
        };
    }
}

// Picks the path by engine at each call. Only an exception from embedCoreML becomes nullopt; one
// from the MLX path or from the mel extraction reaches the caller of diarize.
std::function<std::optional<std::vector<float>>(const std::vector<float>&)> PyannoteDiarizationPipeline::embeddingStage(
    std::shared_ptr<WeSpeakerModel> model) {
    return [model = std::move(model)](const std::vector<float>& samples) -> std::optional<std::vector<float>> {
        if (model->engine() == WeSpeakerEngine::mlx) return model->embedMLX(samples);
        const auto mel = model->melExtractor().extractRaw(samples);
        try {
            return model->embedCoreML(mel.melSpec, mel.nFrames);
        } catch (const std::exception&) {
            // A failed embedding is like too little clean audio: zeros would never merge
            // and so would make a speaker of their own.
            return std::nullopt;
        }
    };
}

// Takes ready-made stages instead of models. `segment` and `embed` must be callable, while
// `detectSpeech` may be empty.
PyannoteDiarizationPipeline::PyannoteDiarizationPipeline(Stages stages, int sampleRate)
    : stages_(std::move(stages)), sampleRate_(sampleRate) {}

// Half-open sample ranges, ten seconds long and one second apart. At 16000 Hz, n = 200000 gives
// starts 0, 16000 and 32000; the last of these ends at 192000, so a window from 40000 to 200000 is
// added to cover the tail.
std::vector<std::pair<std::int64_t, std::int64_t>> PyannoteDiarizationPipeline::windows(std::int64_t n, int sampleRate) {
    const auto w = static_cast<std::int64_t>(std::trunc(static_cast<float>(sampleRate) * 10.0f));
    const std::int64_t step = w / 10;
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    if (n <= 0 || w <= 0 || step <= 0) return out;
    // A short recording gets one range shorter than w, which run pads with zeros.
    if (n <= w) return {{0, n}};
    for (std::int64_t start = 0; start + w <= n; start += step) out.emplace_back(start, start + w);
    if (out.back().second < n) out.emplace_back(n - w, n);
    return out;
}

// Two thresholds keep a turn from flickering: it opens at `onset` or above and closes only below
// `offset`. With 0.5 and 0.3, the values 0.6, 0.4, 0.2 give one turn from frame 0 to frame 2, as
// 0.4 holds it open. Turns come out in order and do not overlap.
std::vector<SpeechSegment> PyannoteDiarizationPipeline::binarize(const std::vector<float>& track, float onset,
                                                                 float offset) {
    std::vector<SpeechSegment> out;
    bool open = false;
    float start = 0;
    for (std::size_t j = 0; j < track.size(); ++j) {
        const float t = static_cast<float>(j) * kFrameDuration;
        if (!open) {
            if (track[j] >= onset) {
                open = true;
                start = t;
            }
        } else if (track[j] < offset) {
            out.push_back({start, t});
            open = false;
        }
    }
    // A turn still open at the end of the track is closed there rather than lost.
    if (open) out.push_back({start, static_cast<float>(track.size()) * kFrameDuration});
    return out;
}

// Checks the samples before resampling, since one bad value could spread to its neighbours, and
// then works at the segmentation model's rate. Times in the result are seconds, so they hold for
// the caller's audio too.
DiarizationResult PyannoteDiarizationPipeline::diarize(const std::vector<float>& audio, int sampleRate,
                                                       const DiarizationConfig& config,
                                                       const DiarizationProgressHandler& progressHandler) {
    DiarizationHelpers::requireFiniteAudio(audio, "speaker diarization");
    const std::vector<float> samples = AudioCommon::AudioFileLoader::resample(audio, sampleRate, sampleRate_);
    // No value means that no filter applies; an empty list means that no speech was found, and the
    // run ends before segmentation.
    std::optional<std::vector<SpeechSegment>> mask;
    if (stages_.detectSpeech) {
        if (progressHandler && !progressHandler(0.0f, "VAD pre-filtering")) return DiarizationResult::empty();
        mask = stages_.detectSpeech(samples, sampleRate_);
        if (mask->empty()) return DiarizationResult::empty();
    }
    return run(samples, config, mask, progressHandler);
}

std::vector<DiarizedSegment> PyannoteDiarizationPipeline::diarize(const std::vector<float>& audio, int sampleRate) {
    return diarize(audio, sampleRate, DiarizationConfig::defaultConfig()).segments;
}

// Runs segmentation over all windows first, then embedding, then clustering, because clusters can
// be formed only once every window has been embedded. Progress spends its first half on
// segmentation and its second on embedding; a handler returning false in either ends the run with
// the empty result.
DiarizationResult PyannoteDiarizationPipeline::run(const std::vector<float>& samples, const DiarizationConfig& config,
                                                   const std::optional<std::vector<SpeechSegment>>& speechMask,
                                                   const DiarizationProgressHandler& progress) const {
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return DiarizationResult::empty();
    const int sr = sampleRate_;
    // Must match the length used in windows(), or a range would overrun its slot in the batch
    // buffer.
    const auto w = static_cast<std::int64_t>(std::trunc(static_cast<float>(sr) * 10.0f));
    const auto ranges = windows(n, sr);
    const auto total = static_cast<float>(ranges.size());
    const std::string of = "/" + std::to_string(ranges.size());
    auto report = [&](float fraction, const std::string& message) { return !progress || progress(fraction, message); };

    // Segmentation, eight windows per network call.
    std::vector<WindowProbs> probs;
    for (std::size_t b = 0; b < ranges.size(); b += kWindowsPerBatch) {
        // `probs` holds the windows already done: with 16 windows the second batch reports 8 / 32
        // = 0.25.
        if (!report(static_cast<float>(probs.size()) / (2.0f * total), "Segmenting " + std::to_string(b + 1) + of)) {
            return DiarizationResult::empty();
        }
        const std::size_t batch = std::min<std::size_t>(kWindowsPerBatch, ranges.size() - b);
        // The zeros serve as padding for a recording shorter than one window.
        std::vector<float> buffer(batch * static_cast<std::size_t>(w), 0.0f);
        for (std::size_t i = 0; i < batch; ++i) {
            const auto [start, end] = ranges[b + i];
            std::copy(samples.begin() + start, samples.begin() + end, buffer.begin() + static_cast<std::ptrdiff_t>(i) * w);
        }
        const MLXCommon::Array input = MLXCommon::Array::fromFloats({static_cast<std::int64_t>(batch), 1, w}, buffer);
        const MLXCommon::Array activity = PowersetDecoder::hardSpeakerActivity(stages_.segment(input));
        const std::vector<float> values = activity.toFloats();
        // Output of another shape counts as zero frames, so its windows yield no turns instead of
        // reading out of bounds.
        const std::size_t frames =
            activity.ndim() == 3 && activity.dim(0) == static_cast<std::int64_t>(batch) ? static_cast<std::size_t>(activity.dim(1)) : 0;
        for (std::size_t i = 0; i < batch; ++i) {
            WindowProbs window{ranges[b + i].first, ranges[b + i].second, {}};
            for (std::size_t s = 0; s < 3; ++s) {
                window.tracks[s].resize(frames);
                // Values are laid out by window, frame, then speaker: with 100 frames, window 1,
                // frame 2, speaker 1 is at (100 + 2) * 3 + 1 = 307.
                for (std::size_t f = 0; f < frames; ++f) window.tracks[s][f] = values[(i * frames + f) * 3 + s];
            }
            probs.push_back(std::move(window));
        }
    }
    if (probs.empty()) return DiarizationResult::empty();

    // Embeddings of the stretches where each local speaker talks alone.
    std::vector<WindowSpeakerEmbedding> embeddings;
    // Half a second of samples at the segmentation rate, 8000 at 16000 Hz.
    const std::size_t leastClean = static_cast<std::size_t>(sr / 2);
    for (std::size_t k = 0; k < probs.size(); ++k) {
        if (!report(static_cast<float>(probs.size() + k + 1) / (2.0f * total), "Embedding " + std::to_string(k + 1) + of)) {
            return DiarizationResult::empty();
        }
        const WindowProbs& window = probs[k];
        for (int i = 0; i < kLocalSpeakers; ++i) {
            const auto& track = window.tracks[i];
            std::vector<float> clean;
            for (const auto& segment : binarize(track, config.onset, config.offset)) {
                const std::int64_t first = truncated(segment.startTime / kFrameDuration);
                // Limited to the track's length because `last` bounds the index into all three
                // tracks.
                const std::int64_t last =
                    std::min(static_cast<std::int64_t>(track.size()), truncated(segment.endTime / kFrameDuration));
                for (std::int64_t d = std::max<std::int64_t>(first, 0); d < last; ++d) {
                    const auto ud = static_cast<std::size_t>(d);
                    bool alone = true;
                    for (int other = 0; other < kLocalSpeakers; ++other) {
                        // Others must be below `offset`, the level that ends a turn, not merely
                        // below `onset`. The negated test makes a NaN count as talking.
                        if (other != i && !(window.tracks[other][ud] < config.offset)) alone = false;
                    }
                    if (!alone) continue;
                    // Both edges use the same formula on d and d + 1, so neighbouring frames join
                    // without gap or overlap even if a frame is not a whole number of samples. The
                    // limit n keeps padded frames from reading past the recording.
                    const std::int64_t from = std::min(
                        n, window.startSample + truncated(static_cast<float>(d) * kFrameDuration * static_cast<float>(sr)));
                    const std::int64_t to = std::min(
                        n, window.startSample + truncated(static_cast<float>(d + 1) * kFrameDuration * static_cast<float>(sr)));
                    if (to > from) clean.insert(clean.end(), samples.begin() + from, samples.begin() + to);
                }
            }
            // With too little clean audio the local speaker gets no embedding, hence no cluster,
            // and its turns in this window are dropped below.
            if (clean.size() < leastClean) continue;
            // Comes after the length check, which counts samples at the rate sr.
            if (sr != kEmbeddingSampleRate) clean = AudioCommon::AudioFileLoader::resample(clean, sr, kEmbeddingSampleRate);
            auto embedding = stages_.embed(clean);
            if (!embedding) continue;
            embeddings.push_back({static_cast<int>(k), i, std::move(*embedding)});
        }
    }
    if (embeddings.empty()) return DiarizationResult::empty();

    std::vector<DiarizationHelpers::ClusterItem> items;
    items.reserve(embeddings.size());
    // Items keep the order of `embeddings`, so assignment j below belongs to embedding j.
    for (const auto& e : embeddings) items.push_back({e.windowIndex, e.localSpeakerId, e.embedding});
    const auto clustering = DiarizationHelpers::agglomerativeClustering(items, config.clusteringThreshold);
    std::map<std::pair<int, int>, int> clusterOf;
    for (std::size_t j = 0; j < embeddings.size(); ++j) {
        clusterOf[{embeddings[j].windowIndex, embeddings[j].localSpeakerId}] = clustering.clusterAssignment[j];
    }

    // Each window keeps what falls into the part of the recording it owns.
    const float fsr = static_cast<float>(sr);
    std::vector<DiarizedSegment> emitted;
    for (std::size_t k = 0; k < probs.size(); ++k) {
        const float ws = static_cast<float>(probs[k].startSample) / fsr;
        const float we = static_cast<float>(probs[k].endSample) / fsr;
        // Neighbours split their overlap in the middle: for windows 0-10 s and 1-11 s both compute
        // (1 + 10) / 2 = 5.5, where one stops and the other starts. The first window reaches back
        // to 0 and the last on to the end of the recording.
        const float lo = k == 0 ? 0.0f : (ws + static_cast<float>(probs[k - 1].endSample) / fsr) * 0.5f;
        const float hi = k + 1 == probs.size() ? static_cast<float>(n) / fsr
                                               : (we + static_cast<float>(probs[k + 1].startSample) / fsr) * 0.5f;
        for (int i = 0; i < kLocalSpeakers; ++i) {
            const auto found = clusterOf.find({static_cast<int>(k), i});
            if (found == clusterOf.end()) continue;
            for (const auto& segment : binarize(probs[k].tracks[i], config.onset, config.offset)) {
                const float start = std::max(lo, ws + segment.startTime);
                // A turn outside the owned part ends up with its end before its start; the
                // negative duration then fails the minimum check below.
                const float end = std::min({hi, we, ws + segment.endTime});
                const float duration = end - start;
                if (duration < config.minSpeechDuration) continue;
                if (!speechMask) {
                    emitted.push_back({start, end, found->second});
                    continue;
                }
                // Protects the division below when the configured minimum is zero or negative.
                if (!(duration > 0)) continue;
                float covered = 0;
                // If no speech overlaps, last - first stays minus infinity and fails the length
                // check.
                float first = std::numeric_limits<float>::infinity(), last = -std::numeric_limits<float>::infinity();
                for (const auto& speech : *speechMask) {
                    const float from = std::max(speech.startTime, start), to = std::min(speech.endTime, end);
                    if (to - from > 0) {
                        covered += to - from;
                        first = std::min(first, from);
                        last = std::max(last, to);
                    }
                }
                // For a turn 2-4 s with speech at 2.5-3 and 3.5-4.5, covered is 0.5 + 0.5 = 1 and
                // the share 0.5. If kept, the turn shrinks to 2.5-4 and still spans the pause
                // inside.
                if (covered / duration < kMinimumSpeechShare || last - first < config.minSpeechDuration) continue;
                emitted.push_back({first, last, found->second});
            }
        }
    }
    std::stable_sort(emitted.begin(), emitted.end(),
                     [](const DiarizedSegment& a, const DiarizedSegment& b) { return a.startTime < b.startTime; });
    // Clusters whose turns were all dropped vanish here, so numSpeakers counts only speakers with
    // a segment, and embedding i matches speaker id i.
    auto compacted = DiarizationHelpers::compactSpeakerIdsAndEmbeddings(emitted, clustering.centroids, kZeroEmbeddingLength);
    DiarizationResult result;
    // Also rejoins turns cut at window borders, since a gap of zero is below any positive minimum
    // silence.
    result.segments = DiarizationHelpers::mergeSegments(compacted.segments, config.minSilenceDuration);
    result.numSpeakers = static_cast<int>(compacted.speakerEmbeddings.size());
    result.speakerEmbeddings = std::move(compacted.speakerEmbeddings);
    return result;
}

// Diarizes the whole recording and returns the turns of the speaker closest to the target. There
// is no minimum similarity, so whenever speakers are found, one of them is chosen, however
// distant.
std::vector<SpeechSegment> PyannoteDiarizationPipeline::extractSpeaker(const std::vector<float>& audio, int sampleRate,
                                                                       const std::vector<float>& targetEmbedding,
                                                                       const DiarizationConfig& config) {
    const DiarizationResult result = diarize(audio, sampleRate, config);
    if (result.numSpeakers <= 0) return {};
    int bestSpeaker = 0;
    float best = -1.0f;
    for (std::size_t i = 0; i < result.speakerEmbeddings.size(); ++i) {
        const float similarity = cosineSimilarity(result.speakerEmbeddings[i], targetEmbedding);
        // The strict comparison gives ties to the lower speaker id.
        if (similarity > best) {
            best = similarity;
            bestSpeaker = static_cast<int>(i);
        }
    }
    std::vector<SpeechSegment> out;
    for (const auto& s : result.segments) {
        if (s.speakerId == bestSpeaker) out.push_back({s.startTime, s.endTime});
    }
    return out;
}

std::vector<SpeechSegment> PyannoteDiarizationPipeline::extractSpeaker(const std::vector<float>& audio, int sampleRate,
                                                                       const std::vector<float>& targetEmbedding) {
    return extractSpeaker(audio, sampleRate, targetEmbedding, DiarizationConfig::defaultConfig());
}

} // namespace SpeechVAD
