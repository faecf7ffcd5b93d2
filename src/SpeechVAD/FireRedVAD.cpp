/*
 * Turns audio into speech segments: samples at another rate are resampled to 16 kHz, the
 * filterbank extractor makes 80 values per frame, the compiled network scores the frames in
 * chunks, and the scores are smoothed, thresholded and merged. Both loaders end in open, which
 * checks for the compiled folder before loading it. A failed network call travels as an empty
 * optional, so one bad chunk costs its own frames and not the whole result.
 */
#include "SpeechVAD/FireRedVAD.h"

#include <algorithm>

#include "AudioCommon/AudioFileLoader.h"
#include "AudioCommon/AudioLog.h"
#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;
using MLXCommon::Array;

std::shared_ptr<FireRedVADModel> FireRedVADModel::fromPretrained(
    const std::string& modelId, const std::optional<std::filesystem::path>& cacheDir, bool offlineMode,
    const ProgressHandler& progress, std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    checkModelId(modelId);
    if (progress) progress(0.0, "Downloading model...");
    const auto folder = modelFolder(modelId, cacheDir);
    downloadModel(modelId, folder, {"fireredvad.mlmodelc/**", "config.json", "cmvn.json"}, offlineMode, progress,
                  "Downloading model...");
    if (progress) progress(0.8, "Loading CoreML model...");
    auto model = open(folder, modelId, std::move(runtime));
    if (progress) progress(1.0, "Ready");
    return model;
}

std::shared_ptr<FireRedVADModel> FireRedVADModel::fromLocal(const std::filesystem::path& path,
                                                            std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    // A local folder comes without a model id, so its path takes that place; open uses the id just
    // for the folder check.
    return open(path, path.string(), std::move(runtime));
}

std::shared_ptr<FireRedVADModel> FireRedVADModel::open(const std::filesystem::path& folder, const std::string& modelId,
                                                       std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime) {
    const auto compiledPath = folder / "fireredvad.mlmodelc";
    requireCompiledFolder(modelId, compiledPath, "CoreML");
    // A load error passes unchanged.
    auto model = loadPredictingModel(
        std::move(runtime), compiledPath,
        {AudioCommon::CoreMLComputeUnitsResolver::resolved(AudioCommon::MLComputeUnits::cpuAndNeuralEngine)});
    return std::make_shared<FireRedVADModel>(std::move(model));
}

FireRedVADModel::FireRedVADModel(std::shared_ptr<PredictingModel> coremlModel) : coremlModel_(std::move(coremlModel)) {}

std::vector<SpeechSegment> FireRedVADModel::detectSpeech(const std::vector<float>& audio, int sampleRate) {
    const std::vector<float> samples =
        sampleRate == 16000 ? audio : AudioCommon::AudioFileLoader::resample(audio, sampleRate, 16000);
    const std::vector<float> features = featureExtractor_.extract(samples);
    // Audio shorter than 400 samples at 16 kHz (25 ms) fills no frame, so there is nothing to
    // score.
    if (features.empty()) return {};
    return detectSpeechFromFeatures(features);
}

std::vector<SpeechSegment> FireRedVADModel::detectSpeechFromFeatures(const std::vector<float>& features) {
    if (features.size() < static_cast<std::size_t>(featureDimension)) return {};
    // The division drops an incomplete last frame: 200 values are 2 frames and the remaining 40
    // values are ignored.
    const auto frames = static_cast<std::int64_t>(features.size() / featureDimension);
    std::vector<float> probabilities;
    probabilities.reserve(static_cast<std::size_t>(frames));
    bool anySucceeded = false;
    // 14000 frames run as 6000, 6000 and 2000. Smoothing and segmenting wait until the chunks are
    // joined again, so a turn crossing a chunk border is not cut there.
    for (std::int64_t start = 0; start < frames; start += maximumFramesPerCall) {
        const std::int64_t n = std::min<std::int64_t>(maximumFramesPerCall, frames - start);
        const float* chunk = features.data() + start * featureDimension;
        auto p = runCoreML(chunk, static_cast<std::size_t>(n * featureDimension), n);
        if (p) {
            anySucceeded = true;
            probabilities.insert(probabilities.end(), p->begin(), p->end());
        } else {
            // The chunk keeps its place in time, so later chunks do not slide earlier.
            AudioCommon::AudioLog::inference().error("FireRedVAD call for frames " + std::to_string(start) + " to " +
                                                     std::to_string(start + n) + " failed; counted as silence");
            probabilities.insert(probabilities.end(), static_cast<std::size_t>(n), 0.0f);
        }
    }
    // When no call succeeded the list is all zeros, which a speechThreshold of 0 or below would
    // turn into one long segment; the early return rules that out.
    if (!anySucceeded) return {};
    return extractSegments(smoothProbabilities(probabilities, smoothWindowSize), speechThreshold, frameShift,
                           minSpeechDuration, minSilenceDuration);
}

std::optional<std::vector<float>> FireRedVADModel::runCoreML(const float* features, std::size_t valueCount,
                                                             std::int64_t n) {
    // No frames counts as success with no values, while a missing model on the next line counts as
    // a failure.
    if (n <= 0) return std::vector<float>{};
    if (!coremlModel_) return std::nullopt;
    try {
        std::vector<float> input(static_cast<std::size_t>(n) * featureDimension, 0.0f);
        // The copy is bounded by the smaller of the two sizes: missing values stay zero and
        // surplus ones are ignored, so the network gets exactly n frames.
        std::copy_n(features, std::min(input.size(), valueCount), input.begin());
        const FeatureMap out = coremlModel_->prediction({{"features", {Array::fromFloats({1, n, featureDimension}, input)}}});
        const auto found = out.find("probabilities");
        if (found == out.end() || !found->second.multiArray) return std::nullopt;
        return frameColumn(*found->second.multiArray, n);
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<float> FireRedVADModel::smoothProbabilities(const std::vector<float>& p, int w) {
    // A window as long as the input or longer leaves it unsmoothed, so the default of 5 needs at
    // least 6 frames. Half the size is taken on both sides, so 4 and 5 both average five frames.
    if (w < 2 || static_cast<std::size_t>(w) >= p.size()) return p;
    const auto count = static_cast<std::int64_t>(p.size());
    const std::int64_t half = w / 2;
    std::vector<float> out(p.size());
    for (std::int64_t j = 0; j < count; ++j) {
        // At the ends the window shrinks and the divisor with it: with w = 5, frame 0 is the mean
        // of frames 0 to 2, so edges are not pulled towards zero.
        const std::int64_t lo = std::max<std::int64_t>(0, j - half), hi = std::min(count - 1, j + half);
        float sum = 0.0f;
        for (std::int64_t k = lo; k <= hi; ++k) sum += p[static_cast<std::size_t>(k)];
        out[static_cast<std::size_t>(j)] = sum / static_cast<float>(hi - lo + 1);
    }
    return out;
}

std::vector<SpeechSegment> FireRedVADModel::extractSegments(const std::vector<float>& p, float threshold, float shift,
                                                            float minSpeech, float minSilence) {
    std::vector<SpeechSegment> runs;
    std::optional<std::size_t> start;
    // The extra step at i == size counts as silence and closes a run that reaches the last frame.
    for (std::size_t i = 0; i <= p.size(); ++i) {
        const bool speech = i < p.size() && threshold <= p[i];
        if (speech && !start) start = i;
        if (!speech && start) {
            // The end is the first frame after the run: speech in frames 10 to 34 gives 0.10 to
            // 0.35 s.
            const float a = shift * static_cast<float>(*start), e = shift * static_cast<float>(i);
            // Short runs go before merging, so two 0.15 s bursts 0.05 s apart both vanish instead
            // of joining into one segment.
            if (minSpeech <= e - a) runs.push_back({a, e});
            start.reset();
        }
    }
    if (runs.size() < 2) return runs;
    std::vector<SpeechSegment> merged{runs.front()};
    for (std::size_t i = 1; i < runs.size(); ++i) {
        // With a minimum silence of 0.2 s, 0.5-1.0 and 1.1-1.5 become 0.5-1.5. The gap is measured
        // from the end of the merged segment, so a chain of short gaps keeps extending it.
        if (runs[i].startTime - merged.back().endTime < minSilence) {
            merged.back().endTime = runs[i].endTime;
        } else {
            merged.push_back(runs[i]);
        }
    }
    return merged;
}

} // namespace SpeechVAD
