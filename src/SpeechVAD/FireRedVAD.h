#pragma once
// The FireRedVAD detector: Kaldi-style log filterbank frames to one speech probability
// per 10 ms frame from a compiled network (at most 6000 frames per call), smoothed,
// thresholded and turned into speech segments with minimum speech and silence lengths.
// No compiled-model runtime exists here, so it loads only with a runtime the caller
// hands in.
//
//   auto vad = FireRedVADModel::fromLocal(folder, runtime);
//   std::vector<SpeechSegment> speech = vad->detectSpeech(samples, 48000);
//
// One caller at a time; detection runs on the caller's thread and never throws.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/KaldiFbank.h"
#include "SpeechVAD/ModelLoading.h"

namespace SpeechVAD {

class FireRedVADModel {
public:
    static constexpr const char* defaultModelId = "quarnel/FireRedVAD-CoreML";
    static constexpr float frameShift = 0.01f;
    static constexpr int featureDimension = 80;
    static constexpr int maximumFramesPerCall = 6000;

    static std::shared_ptr<FireRedVADModel> fromPretrained(
        const std::string& modelId = defaultModelId, const std::optional<std::filesystem::path>& cacheDir = std::nullopt,
        bool offlineMode = false, const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);
    static std::shared_ptr<FireRedVADModel> fromLocal(const std::filesystem::path& path,
                                                      std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    explicit FireRedVADModel(std::shared_ptr<PredictingModel> coremlModel);

    std::vector<AudioCommon::SpeechSegment> detectSpeech(const std::vector<float>& audio, int sampleRate);
    std::vector<AudioCommon::SpeechSegment> detectSpeechFromFeatures(const std::vector<float>& features);

    float speechThreshold = 0.4f;
    int smoothWindowSize = 5;
    float minSpeechDuration = 0.2f;
    float minSilenceDuration = 0.2f;

    // The steps apart. runCoreML gives n probabilities, or nothing when the call failed
    // or its output holds fewer than n frames.
    std::optional<std::vector<float>> runCoreML(const float* features, std::size_t valueCount, std::int64_t numFrames);
    static std::vector<float> smoothProbabilities(const std::vector<float>& probabilities, int windowSize);
    static std::vector<AudioCommon::SpeechSegment> extractSegments(const std::vector<float>& probabilities,
                                                                   float threshold, float frameShift,
                                                                   float minSpeechDuration, float minSilenceDuration);

private:
    static std::shared_ptr<FireRedVADModel> open(const std::filesystem::path& folder, const std::string& modelId,
                                                 std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime);

    std::shared_ptr<PredictingModel> coremlModel_;
    KaldiFbankExtractor featureExtractor_;
};

} // namespace SpeechVAD
