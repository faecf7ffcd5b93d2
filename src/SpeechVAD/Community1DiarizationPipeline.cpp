/*
 * Turns audio into timed speaker segments by analysing overlapping 10-second chunks and merging
 * them on one global frame grid. diarize resamples, cuts chunks, segments them all, and counts the
 * speakers in each global frame; only then does it compute embeddings and cluster them. The
 * clusters link each chunk's local speakers to global ones, and reconstruct uses those links and
 * the counts to choose who is active in each frame. toSegments and clipToDuration then turn frames
 * into times within the audio. Intermediate results live in locals, while the models, the PLDA and
 * the configuration are members set at construction.
 */
#include "SpeechVAD/Community1DiarizationPipeline.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/Download/HuggingFaceDownloader.h"

namespace SpeechVAD {

namespace {

constexpr int kSamples = Community1Config::chunkSamples;
// One second at 16 kHz. It must agree with the factor of 1.0 second per chunk in chunkFrameOffset
// and globalFrameCount, or chunks would land on the wrong global frames.
constexpr int kStepSamples = 16000;
constexpr int kFrames = Community1Config::framesPerChunk;
constexpr int kDimension = Community1Config::embeddingDimension;
// The single-precision frame centre and step, widened, as the grid's arithmetic uses them.
constexpr double kHalfFrame = static_cast<double>(0.03096875f);
constexpr double kFrameStep = static_cast<double>(Community1Config::frameStep);

// Nearest integer, ties to even (the default rounding mode).
std::int64_t roundEven(double value) { return static_cast<std::int64_t>(std::nearbyint(value)); }

} // namespace

std::shared_ptr<Community1DiarizationPipeline> Community1DiarizationPipeline::fromPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const Community1Config& config, AudioCommon::MLComputeUnits computeUnits, const ProgressHandler& progressHandler,
    std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    const std::string downloading = "Downloading Community-1 bundle...";
    // This check comes ahead of the download, so a runtime it rejects costs no transfer.
    if (!offlineMode) requireCompiledModelRuntime(runtime, "the Community-1 diarization pipeline");
    if (progressHandler) progressHandler(0.0, downloading);
    const auto folder = modelFolder(modelId, cacheDir);
    AudioCommon::FractionProgressHandler scaled;
    // Downloading takes the first three quarters of the progress range and fromLocal the rest, so
    // its 0.25 is shown as 0.75 + 0.25 * 0.25 = 0.8125. Both lambdas capture by reference and must
    // not be called after this function returns.
    if (progressHandler) scaled = [&](double p) { progressHandler(0.75 * p, downloading); };
    AudioCommon::HuggingFaceDownloader::downloadWeights(
        modelId, folder, {"segmentation.mlmodelc/**", "embedding.mlmodelc/**", "plda.safetensors", "config.json"},
        offlineMode, {}, scaled);
    ProgressHandler local;
    if (progressHandler) local = [&](double p, const std::string& message) { progressHandler(0.75 + 0.25 * p, message); };
    return fromLocal(folder, config, computeUnits, local, std::move(runtime));
}

std::shared_ptr<Community1DiarizationPipeline> Community1DiarizationPipeline::fromLocal(
    const std::filesystem::path& directory, const Community1Config& config, AudioCommon::MLComputeUnits computeUnits,
    const ProgressHandler& progressHandler, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    if (progressHandler) progressHandler(0.0, "Validating Community-1 bundle...");
    Community1BundleManifest manifest = Community1BundleManifest::load(directory);
    // The PLDA path has to be built before the manifest is moved into the models below.
    const auto pldaFile = directory / manifest.plda.weights;
    std::error_code ec;
    if (!std::filesystem::exists(pldaFile, ec)) {
        throw Community1Error::invalidBundle("missing PLDA weights at " + pldaFile.string());
    }
    Community1PLDA plda = Community1PLDA::load(pldaFile);
    if (progressHandler) progressHandler(0.25, "Loading Community-1 Core ML models...");
    Community1CoreMLModels models(directory, std::move(manifest), computeUnits, std::move(runtime));
    if (progressHandler) progressHandler(1.0, "Ready");
    return std::make_shared<Community1DiarizationPipeline>(std::move(models), std::move(plda), config);
}

Community1DiarizationPipeline::Community1DiarizationPipeline(Community1CoreMLModels models, Community1PLDA plda,
                                                             Community1Config config)
    : models_(std::move(models)), plda_(std::move(plda)), config_(config) {}

// Runs both networks once on a full chunk of zeros and drops the results. embed does not skip
// silent speakers, so the embedding network runs even when segmentation finds nobody.
void Community1DiarizationPipeline::prewarm() {
    const std::vector<float> silence(kSamples, 0.0f);
    models_.embed(silence, models_.segment(silence));
}

// Audio shorter than a chunk gets the single start 0. Otherwise c + 1 whole chunks fit, and one
// more is added when samples are left over. For n = 200000, c = 40000 / 16000 = 2 gives 0, 16000
// and 32000, which reach sample 192000, so 48000 is added. Every start is below n, which
// chunkWaveform depends on.
std::vector<std::int64_t> Community1DiarizationPipeline::chunkStarts(std::int64_t n) {
    if (n <= 0) return {};
    if (n < kSamples) return {0};
    const std::int64_t c = (n - kSamples) / kStepSamples;
    std::vector<std::int64_t> starts;
    for (std::int64_t i = 0; i <= c; ++i) starts.push_back(i * kStepSamples);
    if (n != c * kStepSamples + kSamples) starts.push_back((c + 1) * kStepSamples);
    return starts;
}

// The offset is rounded from the chunk's own time instead of summing a rounded step, so errors do
// not build up: chunks 1, 2 and 3 start at frames 59, 119 and 178, not at multiples of 59. The
// half frame cancels out except for floating-point rounding.
std::int64_t Community1DiarizationPipeline::chunkFrameOffset(std::int64_t chunk) {
    return roundEven(((static_cast<double>(chunk) * 1.0) + kHalfFrame - kHalfFrame) / kFrameStep);
}

// Counts frames up to the end of the last chunk. One chunk gives 10 / 0.016875 = 592.6, rounded to
// 593, plus 1 = 594. That is more than the chunk's 589 frames, so the last few grid frames receive
// no data. The value for zero chunks is meaningless; speakerCount returns before asking for it.
std::int64_t Community1DiarizationPipeline::globalFrameCount(std::int64_t chunks) {
    return roundEven(((static_cast<double>(chunks - 1) * 1.0 + 10.0) + kHalfFrame - kHalfFrame) / kFrameStep) + 1;
}

std::vector<float> Community1DiarizationPipeline::chunkWaveform(const std::vector<float>& samples, std::int64_t start) {
    std::vector<float> chunk(kSamples, 0.0f);
    const auto from = static_cast<std::size_t>(start);
    // start must not exceed the sample count, because the unsigned subtraction would wrap.
    // Whatever the copy does not fill stays zero, which brings the last chunk up to full length.
    const std::size_t count = std::min<std::size_t>(kSamples, samples.size() - from);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(from), count, chunk.begin());
    return chunk;
}

std::vector<int> Community1DiarizationPipeline::speakerCount(const std::vector<Community1Masks>& segmentations) {
    if (segmentations.empty()) return {};
    const std::int64_t frames = globalFrameCount(static_cast<std::int64_t>(segmentations.size()));
    std::vector<double> sum(static_cast<std::size_t>(frames), 0.0);
    std::vector<std::int64_t> contributions(static_cast<std::size_t>(frames), 0);
    for (std::size_t c = 0; c < segmentations.size(); ++c) {
        const std::int64_t offset = chunkFrameOffset(static_cast<std::int64_t>(c));
        for (std::size_t j = 0; j < segmentations[c].size(); ++j) {
            const std::int64_t g = offset + static_cast<std::int64_t>(j);
            if (g < 0 || g >= frames) continue;
            const auto& row = segmentations[c][j];
            sum[static_cast<std::size_t>(g)] += static_cast<double>(row[0] + row[1] + row[2]);
            ++contributions[static_cast<std::size_t>(g)];
        }
    }
    std::vector<int> count(static_cast<std::size_t>(frames), 0);
    for (std::size_t g = 0; g < count.size(); ++g) {
        // Frames that no chunk covers keep a count of 0, and the test also prevents a division by
        // zero.
        if (contributions[g] > 0) count[g] = static_cast<int>(roundEven(sum[g] / static_cast<double>(contributions[g])));
    }
    return count;
}

std::vector<std::vector<float>> Community1DiarizationPipeline::reconstruct(
    const std::vector<Community1Masks>& segmentations, const std::vector<std::array<int, 3>>& hardClusters,
    const std::vector<int>& speakerCount, int clusterCount) {
    const std::size_t frames = speakerCount.size();
    const int largest = speakerCount.empty() ? 0 : *std::max_element(speakerCount.begin(), speakerCount.end());
    // There must be at least as many columns as the largest count, or a frame could not mark all
    // its speakers. Columns beyond the clusters have no activity of their own.
    const auto k = static_cast<std::size_t>(std::max(clusterCount, largest));
    std::vector<double> activity(frames * k, 0.0);
    const double minusInf = -std::numeric_limits<double>::infinity();
    std::vector<double> chunkShare(k);
    for (std::size_t c = 0; c < segmentations.size() && c < hardClusters.size(); ++c) {
        const std::int64_t offset = chunkFrameOffset(static_cast<std::int64_t>(c));
        for (std::size_t j = 0; j < segmentations[c].size(); ++j) {
            const std::int64_t g = offset + static_cast<std::int64_t>(j);
            if (g < 0 || g >= static_cast<std::int64_t>(frames)) continue;
            // Minus infinity marks a cluster that none of this chunk's local speakers belongs to.
            // Such entries are skipped when summing, since adding one would ruin the total.
            std::fill(chunkShare.begin(), chunkShare.end(), minusInf);
            for (std::size_t s = 0; s < 3; ++s) {
                const int q = hardClusters[c][s];
                if (q < 0 || static_cast<std::size_t>(q) >= k) continue;
                // Taking the maximum means that two local speakers put in the same cluster count
                // once: 1 and 1 add 1 to the activity, not 2.
                chunkShare[static_cast<std::size_t>(q)] =
                    std::max(chunkShare[static_cast<std::size_t>(q)], static_cast<double>(segmentations[c][j][s]));
            }
            for (std::size_t q = 0; q < k; ++q) {
                if (std::isfinite(chunkShare[q])) activity[static_cast<std::size_t>(g) * k + q] += chunkShare[q];
            }
        }
    }
    std::vector<std::vector<float>> binary(frames, std::vector<float>(k, 0.0f));
    std::vector<std::size_t> order(k);
    for (std::size_t g = 0; g < frames; ++g) {
        std::iota(order.begin(), order.end(), std::size_t{0});
        const double* row = &activity[g * k];
        // Clusters are ranked by summed activity, and the stable sort gives ties to the lower
        // index. With a count of 2, a row of 3, 5, 5 ranks as 1, 2, 0, and clusters 1 and 2 are
        // marked.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) { return row[x] > row[y]; });
        // The count alone decides how many are marked. A cluster with zero activity is marked too
        // if the count goes past the active ones.
        const std::size_t marked = std::min(static_cast<std::size_t>(std::max(speakerCount[g], 0)), k);
        for (std::size_t i = 0; i < marked; ++i) binary[g][order[i]] = 1.0f;
    }
    return binary;
}

std::vector<DiarizedSegment> Community1DiarizationPipeline::toSegments(const std::vector<std::vector<float>>& activity) {
    std::vector<DiarizedSegment> out;
    if (activity.empty() || activity[0].empty()) return out;
    const std::size_t frames = activity.size(), k = activity[0].size();
    // Times are frame centres, so frame 0 is at 0.03096875 s and not at 0.
    auto time = [](std::size_t j) { return static_cast<float>(j) * Community1Config::frameStep + 0.03096875f; };
    for (std::size_t c = 0; c < k; ++c) {
        bool active = activity[0][c] > 0.5f;
        float start = time(0);
        // A segment runs from the centre of its first active frame to the centre of the first
        // inactive one. Activity in frames 10 to 19 gives about 0.200 to 0.368 s. Values of
        // exactly 0.5 leave the state unchanged.
        for (std::size_t j = 1; j < frames; ++j) {
            const float v = activity[j][c];
            if (!active && v > 0.5f) {
                active = true;
                start = time(j);
            } else if (active && v < 0.5f) {
                active = false;
                if (start < time(j)) out.push_back({start, time(j), static_cast<int>(c)});
            }
        }
        // A run still open at the end closes at the last frame's centre. One that began in that
        // very frame would have no length and is dropped.
        if (active && start < time(frames - 1)) out.push_back({start, time(frames - 1), static_cast<int>(c)});
    }
    // Segments were gathered cluster by cluster, so they need sorting into time order, with the
    // speaker id settling equal starts.
    std::stable_sort(out.begin(), out.end(), [](const DiarizedSegment& a, const DiarizedSegment& b) {
        if (a.startTime != b.startTime) return a.startTime < b.startTime;
        return a.speakerId < b.speakerId;
    });
    return out;
}

std::vector<DiarizedSegment> Community1DiarizationPipeline::clipToDuration(std::vector<DiarizedSegment> segments,
                                                                           float duration) {
    std::vector<DiarizedSegment> out;
    for (auto& s : segments) {
        // Zero padding and the extra grid frames can carry segments past the real audio. Those
        // starting at or after its end are dropped, and the others are cut to it.
        if (s.startTime >= duration) continue;
        s.endTime = std::min(s.endTime, duration);
        out.push_back(s);
    }
    return out;
}

DiarizationResult Community1DiarizationPipeline::diarize(const std::vector<float>& audio, int sampleRate,
                                                         const Community1SpeakerBounds& speakerBounds,
                                                         const DiarizationProgressHandler& progressHandler) {
    DiarizationHelpers::requireFiniteAudio(audio, "Community-1 diarization");
    if (audio.empty()) return DiarizationResult::empty();
    const std::vector<float> samples =
        AudioCommon::AudioFileLoader::resample(audio, sampleRate, Community1Config::sampleRate);
    if (samples.empty()) return DiarizationResult::empty();
    auto report = [&](float fraction, const std::string& message) {
        return !progressHandler || progressHandler(fraction, message);
    };

    const auto starts = chunkStarts(static_cast<std::int64_t>(samples.size()));
    const std::size_t chunks = starts.size();
    // One step per chunk for each of the two networks, plus one for clustering. With 4 chunks
    // there are 9 steps: embeddings start at 4/9 and clustering at 8/9.
    const auto steps = static_cast<float>(2 * chunks + 1);
    const std::string of = "/" + std::to_string(chunks);

    std::vector<Community1Masks> segmentations;
    segmentations.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        // A progress handler that returns false cancels the run, and the caller gets an empty
        // result instead of a partial one.
        if (!report(static_cast<float>(i) / steps, "Community-1 segmentation " + std::to_string(i + 1) + of)) {
            return DiarizationResult::empty();
        }
        segmentations.push_back(models_.segment(chunkWaveform(samples, starts[i])));
    }
    const std::vector<int> count = speakerCount(segmentations);
    // With nobody counted in any frame, the embedding and clustering work is skipped.
    if (count.empty() || *std::max_element(count.begin(), count.end()) < 1) return DiarizationResult::empty();

    std::vector<Community1Clustering::ChunkEmbeddings> embeddings;
    embeddings.reserve(chunks);
    for (std::size_t u = 0; u < chunks; ++u) {
        if (!report(static_cast<float>(chunks + u) / steps, "Community-1 embeddings " + std::to_string(u + 1) + of)) {
            return DiarizationResult::empty();
        }
        // The chunk is cut again from the same start so that samples and masks line up, without
        // holding every chunk's waveform in memory between the two passes.
        embeddings.push_back(models_.embed(chunkWaveform(samples, starts[u]), segmentations[u]));
    }
    if (!report(static_cast<float>(2 * chunks) / steps, "Community-1 VBx clustering")) return DiarizationResult::empty();
    Community1ClusterResult clusters =
        Community1Clustering::cluster(embeddings, segmentations, plda_, config_, speakerBounds);
    if (clusters.centroids.empty()) return DiarizationResult::empty();

    for (std::size_t c = 0; c < chunks; ++c) {
        for (std::size_t s = 0; s < 3; ++s) {
            const bool silent = std::all_of(segmentations[c].begin(), segmentations[c].end(),
                                            [&](const auto& row) { return row[s] == 0.0f; });
            // Clustering has given this local speaker a label although it has no active frame in
            // the chunk. A negative label makes reconstruct pass over it.
            if (silent) clusters.hardClusters[c][s] = -2;
        }
    }
    const auto activity =
        reconstruct(segmentations, clusters.hardClusters, count, static_cast<int>(clusters.centroids.size()));
    const float duration = static_cast<float>(samples.size()) / static_cast<float>(Community1Config::sampleRate);
    const auto segments = clipToDuration(toSegments(activity), duration);
    auto compacted = DiarizationHelpers::compactSpeakerIdsAndEmbeddings(segments, clusters.centroids, kDimension);
    // The work is already done, so the handler's answer is ignored here and can no longer cancel.
    report(1.0f, "Ready");
    DiarizationResult result;
    // The size has to be read before the embeddings are moved out below.
    result.numSpeakers = static_cast<int>(compacted.speakerEmbeddings.size());
    result.segments = std::move(compacted.segments);
    result.speakerEmbeddings = std::move(compacted.speakerEmbeddings);
    return result;
}

} // namespace SpeechVAD
