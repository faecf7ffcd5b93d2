#pragma once
// The end-of-turn model: the last 8 seconds of 16 kHz speech to the probability that
// the speaker has finished, on a compiled model (input "audio" float32 [1, 128000],
// output "probability"). No compiled-model runtime exists here, so loading from a
// folder fails with "no runtime" unless the caller hands one in.
//
//   auto turn = SmartTurnModel::fromPretrained(SmartTurnModel::defaultModelId, folder, true, {}, runtime);
//   float p = turn->turnCompleteProbability(speech, 16000);
//
// Predictions run on the caller's thread; a failed call leaves the model usable.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/ModelLoading.h"

namespace SpeechVAD {

struct SmartTurnModelConfiguration {
    std::string modelType;
    int sampleRate = 0;
    int windowSamples = 0;
    std::string inputName;
    std::string outputName;
    std::string compiledModel;
    friend bool operator==(const SmartTurnModelConfiguration&, const SmartTurnModelConfiguration&) = default;
};

class SmartTurnModel : public AudioCommon::TurnCompletionProvider {
public:
    static constexpr const char* defaultModelId = "quarnel/Smart-Turn-v3.2-CoreML";
    static constexpr int kSampleRate = 16000;
    static constexpr int windowSeconds = 8;
    static constexpr int windowSamples = 128000;
    static constexpr float defaultThreshold = 0.5f;

    static std::shared_ptr<SmartTurnModel> fromPretrained(
        const std::string& modelId = defaultModelId, const std::optional<std::filesystem::path>& cacheDir = std::nullopt,
        bool offlineMode = false, const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    explicit SmartTurnModel(std::shared_ptr<PredictingModel> model);

    float turnCompleteProbability(const std::vector<float>& audio, int sampleRate) override;
    void prewarm();

    // Decodes and checks config.json against the accepted values.
    static SmartTurnModelConfiguration decodeConfiguration(std::string_view bytes);

    // The steps apart: to 16 kHz (trimmed first), the window, the prediction.
    static std::vector<float> resampled(const std::vector<float>& audio, int sampleRate);
    static std::vector<float> preparedWindow(const std::vector<float>& audio);
    float predict(const std::vector<float>& window);

private:
    std::shared_ptr<PredictingModel> model_;
};

} // namespace SpeechVAD
