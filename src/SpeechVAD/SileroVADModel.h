#pragma once
// The Silero voice-activity detector at 16 kHz: one speech probability per 512-sample
// chunk, with a 64-sample context and the recurrent state carried from chunk to chunk,
// and whole recordings to speech segments.
//
//   auto vad = SileroVADModel::fromPretrained({}, SileroVADEngine::mlx, folder, true);
//   auto segments = vad->detectSpeech(samples, 48000);
//
// One caller at a time; everything runs on the caller's thread. Per-chunk inference
// never throws.

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "SpeechVAD/CompiledModels.h"
#include "SpeechVAD/Configuration.h"
#include "SpeechVAD/ModelLoading.h"
#include "SpeechVAD/SileroNetwork.h"

namespace SpeechVAD {

using AudioCommon::SpeechSegment;

enum class SileroVADEngine { mlx, coreml };
// Exact, case-sensitive: "mlx", "coreml".
std::optional<SileroVADEngine> sileroVADEngine(const std::string& rawValue);
std::string rawValue(SileroVADEngine engine);

class SileroVADModel : public AudioCommon::VoiceActivityDetectionModel,
                       public AudioCommon::StreamingVADProvider,
                       public AudioCommon::ModelMemoryManageable {
public:
    static constexpr int kChunkSize = 512;
    static constexpr int kContextSize = 64;
    static constexpr int kSampleRate = 16000;
    static constexpr const char* defaultModelId = "quarnel/Silero-VAD-v6.2.1-MLX";
    static constexpr const char* defaultCoreMLModelId = "quarnel/Silero-VAD-v6.2.1-CoreML";

    // Errors of the folder lookup, the download and the weight loader pass unchanged.
    static std::shared_ptr<SileroVADModel> fromPretrained(
        const std::optional<std::string>& modelId = std::nullopt, SileroVADEngine engine = SileroVADEngine::mlx,
        const std::optional<std::filesystem::path>& cacheDir = std::nullopt, bool offlineMode = false,
        const ProgressHandler& progressHandler = {},
        std::shared_ptr<AudioCommon::CompiledModelRuntime> runtime = nullptr);

    explicit SileroVADModel(std::shared_ptr<SileroVADNetwork> network);
    // A compiled-model engine.
    explicit SileroVADModel(std::shared_ptr<PredictingModel> compiled);

    SileroVADEngine engine() const { return engine_; }
    int inputSampleRate() const override { return kSampleRate; }
    int chunkSize() const override { return kChunkSize; }
    // Exactly 512 samples (another length gives 0 and changes nothing).
    float processChunk(const std::vector<float>& chunk) override;
    void resetState() override;

    std::vector<SpeechSegment> detectSpeech(const std::vector<float>& audio, int sampleRate,
                                            const VADConfig& config);
    std::vector<SpeechSegment> detectSpeech(const std::vector<float>& audio, int sampleRate) override;

    bool isLoaded() const override { return loaded_; }
    void unload() override;
    std::int64_t memoryFootprint() const override;

    const std::shared_ptr<SileroVADNetwork>& network() const { return network_; }

private:
    float predictCompiled(const std::vector<float>& window);

    SileroVADEngine engine_;
    bool loaded_ = true;
    std::shared_ptr<SileroVADNetwork> network_;
    bool hasState_ = false;
    std::vector<float> h_, c_;
    std::shared_ptr<PredictingModel> compiled_;
    std::optional<MLXCommon::Array> compiledH_, compiledC_;
    std::array<float, kContextSize> context_{};
};

} // namespace SpeechVAD
