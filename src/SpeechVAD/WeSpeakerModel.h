#pragma once
// The WeSpeaker speaker-embedding model: audio of any rate to a unit-norm 256-value
// embedding, on the ResNet34 network (ggml) or on a compiled model fed half-precision
// log-mel frames in ten fixed lengths. No compiled-model runtime exists here, so the
// coreml engine loads only with a runtime the caller hands in.
//
//   auto model = WeSpeakerModel::fromPretrained({}, WeSpeakerEngine::mlx, folder, true);
//   float same = WeSpeakerModel::cosineSimilarity(model->embed(a, 16000), model->embed(b, 48000));
//
// One caller at a time; everything runs on the caller's thread. embed never throws.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/MelFeatureExtractor.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/WeSpeaker.h"

namespace SpeechVAD {

enum class WeSpeakerEngine { mlx, coreml };
// Exact, case-sensitive: "mlx", "coreml".
std::optional<WeSpeakerEngine> weSpeakerEngine(const std::string& rawValue);
std::string rawValue(WeSpeakerEngine engine);

class WeSpeakerModel : public AudioCommon::SpeakerEmbeddingModel, public AudioCommon::ModelMemoryManageable {
public:
    static constexpr const char* defaultModelId = "quarnel/WeSpeaker-ResNet34-LM-MLX";
    static constexpr const char* defaultCoreMLModelId = "quarnel/WeSpeaker-ResNet34-LM-CoreML";
    static constexpr int kEmbeddingDimension = 256;
    static constexpr int kSampleRate = 16000;
    // The compiled model's input lengths in frames.
    static constexpr int frameBuckets[] = {20, 50, 100, 200, 300, 500, 750, 1000, 1500, 2000};

    // Errors of the folder lookup, the download and the weight loader pass unchanged.
    static std::shared_ptr<WeSpeakerModel> fromPretrained(
        const std::optional<std::string>& modelId = std::nullopt, WeSpeakerEngine engine = WeSpeakerEngine::mlx,
        const std::optional<std::filesystem::path>& cacheDir = std::nullopt, bool offlineMode = false,
        const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    explicit WeSpeakerModel(std::shared_ptr<WeSpeakerNetwork> network);
    explicit WeSpeakerModel(std::shared_ptr<PredictingModel> coremlModel);

    WeSpeakerEngine engine() const { return engine_; }
    int inputSampleRate() const override { return kSampleRate; }
    int embeddingDimension() const override { return kEmbeddingDimension; }

    // 256 zeros for empty audio, after unload() and for any compiled-model failure.
    std::vector<float> embed(const std::vector<float>& audio, int sampleRate) override;
    std::vector<float> embedMLX(const std::vector<float>& samples);
    // Throws AudioModelError::inferenceFailed, or the prediction's own error.
    std::vector<float> embedCoreML(const std::vector<float>& melSpec, int nFrames);

    // The smallest bucket that holds nFrames; 2000 beyond 1500.
    static int inputFrames(int nFrames);
    static float cosineSimilarity(const std::vector<float>& a, const std::vector<float>& b);

    bool isLoaded() const override { return loaded_; }
    void unload() override;
    std::int64_t memoryFootprint() const override;

    const MelFeatureExtractor& melExtractor() const { return melExtractor_; }

private:
    WeSpeakerEngine engine_;
    bool loaded_ = true;
    std::shared_ptr<WeSpeakerNetwork> network_;
    MelFeatureExtractor melExtractor_;
    std::shared_ptr<PredictingModel> coremlModel_;
};

} // namespace SpeechVAD
