#pragma once
// The local recogniser for qwen06 and qwen17: checks the chosen model folder
// thoroughly, has the Qwen3-ASR recogniser build the model from it offline, and
// runs recognition with fixed decoding options.
//
//   QwenEngine engine;                       // made by the engine router
//   engine.load(folder, EngineID::qwen06);  // throws on failure
//   auto text = engine.transcribe(samples, languages, false, flag, stop);
//
// Thread rule: used only on its router's executor.

#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "Qwen3ASR/Qwen3ASRModel.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Hushwright {

class QwenEngine final : public SpeechRecognitionEngine {
public:
    // What the engine needs of the recogniser's library.
    struct Runtime {
        Qwen3ASR::Qwen3ASRModelLoader fromPretrained;
        std::function<void()> clearCache;  // the array library's buffer cache
    };
    // The on-device recogniser; its load errors (other than cancellation) become
    // EngineError::loadFailed with loadFailedMessage and the recogniser's own text.
    static Runtime defaultRuntime();
    static constexpr const char* loadFailedMessage = "Qwen3-ASR モデルを読み込めません";

    explicit QwenEngine(Runtime runtime = defaultRuntime());

    void load(const std::string& path, VoiceCore::EngineID id) override;
    // Stops through `stop`, which the recogniser checks; `cancellation` is not polled.
    std::string transcribe(std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences& languages,
                           bool preview, CancellationFlag& cancellation, std::stop_token stop) override;
    void unload() override;

    // "quarnel/Qwen3-ASR-1.7B-MLX-4bit" for qwen17, else the 0.6B 8-bit id.
    static std::string repositoryId(VoiceCore::EngineID id);
    // The fixed options for `sampleCount` samples at 16 kHz.
    static Qwen3ASR::Qwen3DecodingOptions decodingOptions(std::size_t sampleCount,
                                                          const VoiceCore::RecognitionLanguagePreferences& languages,
                                                          bool preview);

private:
    Runtime runtime_;
    std::unique_ptr<Qwen3ASR::Qwen3ASRModel> model;
};

} // namespace Hushwright
