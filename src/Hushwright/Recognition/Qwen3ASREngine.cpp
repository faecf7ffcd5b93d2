/*
 * Runs speech recognition on a local Qwen model folder. Loading passes the folder through the
 * general validator, then the bundle check, and only then has the runtime build a model, which is
 * kept if it reports itself loaded and has a text decoder. Transcription needs that model, derives
 * its options from the sample count and languages, and screens the text before returning it.
 */
#include "Hushwright/Recognition/Qwen3ASREngine.h"

#include "Hushwright/Recognition/LocalModelLimits.h"
#include "Hushwright/Recognition/QwenBundleCheck.h"
#include "MLXCommon/Memory.h"
#include "Platform/Cancellation.h"
#include "Qwen3ASR/Recogniser.h"
#include "VoiceCore/LanguageConstraintPolicy.h"
#include "VoiceCore/ModelValidator.h"

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;
using VoiceCore::EngineID;

namespace Hushwright {
namespace {

constexpr int sampleRate = 16'000;

} // namespace

QwenEngine::Runtime QwenEngine::defaultRuntime() {
    return {
        .fromPretrained = [](const std::string& modelId, const fs::path& folder, bool offlineMode,
                             const Qwen3ASR::ProgressHandler& progress) -> std::unique_ptr<Qwen3ASR::Qwen3ASRModel> {
            Qwen3ASR::MLX::LoadProgressHandler forward;
            // An empty progress handler leaves forward empty too; wrapping it regardless would
            // give the loader a callable that throws std::bad_function_call when used.
            if (progress) forward = [progress](double fraction, const std::string&) { progress(fraction); };
            try {
                return Qwen3ASR::MLX::Qwen3ASRModel::fromPretrained(modelId, folder, offlineMode, forward);
            } catch (const Platform::CancellationError&) {
                // Passes through unchanged, so a caller can tell cancellation from the load
                // failure made by the next handler.
                throw;
            } catch (const std::exception& e) {
                throw EngineError::loadFailed(std::string(loadFailedMessage) + ": " + e.what());
            }
        },
        .clearCache = [] { MLXCommon::Memory::clearCache(); },
    };
}

QwenEngine::QwenEngine(Runtime runtime) : runtime_(std::move(runtime)) {}

std::string QwenEngine::repositoryId(EngineID id) {
    return id == EngineID::qwen17 ? "quarnel/Qwen3-ASR-1.7B-MLX-4bit" : "quarnel/Qwen3-ASR-0.6B-MLX-8bit";
}

// A final pass allows 20 tokens per second of audio, held between 448 and 4096: 160,000 samples
// are 10 s, giving 200 and so 448; 480,000 are 30 s, giving 600. A preview gets a flat 128.
Qwen3ASR::Qwen3DecodingOptions QwenEngine::decodingOptions(std::size_t sampleCount,
                                                           const VoiceCore::RecognitionLanguagePreferences& languages,
                                                           bool preview) {
    int budget = 128;
    if (!preview) {
        const double seconds = static_cast<double>(sampleCount) / sampleRate;
        const double tokens = std::min(seconds * 20.0, 4096.0);  // bounded before the conversion
        budget = std::clamp(static_cast<int>(tokens), 448, 4096);
    }
    std::optional<std::string> language = languages.qwenHint();
    // Without a hint, a final pass falls back to the primary language, while a preview leaves the
    // language unset.
    if (!language && !preview) language = std::string(VoiceCore::qwenName(languages.primary));
    return {
        .maxTokens = budget,
        .language = language,
        .context = std::nullopt,
        .repetitionPenalty = 1.0f,
        .noRepeatNgramSize = 0,
        .temperature = 0.0f,
        .longInputThresholdSeconds = 15.0,
        .longInputNoRepeatNgramSize = 3,
    };
}

void QwenEngine::load(const std::string& path, EngineID id) {
    if (model) model->unload();  // a failed load leaves no model behind
    model.reset();
    const fs::path folder(path);
    const auto validated = VoiceCore::ModelValidator::validateQwen(folder, localModelLimits);
    const VoiceCore::JsonValue config = QwenBundleCheck::readConfiguration(folder);
    QwenBundleCheck::validate(folder, validated.weightFiles, config, id);

    auto loaded = runtime_.fromPretrained(repositoryId(id), folder, /*offlineMode=*/true, {});
    if (!loaded || !loaded->isLoaded() || loaded->textDecoder() == nullptr) {
        if (loaded) loaded->unload();
        throw EngineError::loadFailed("Qwenデコーダーを初期化できません");
    }
    model = std::move(loaded);
}

std::string QwenEngine::transcribe(std::span<const float> samples,
                                   const VoiceCore::RecognitionLanguagePreferences& languages, bool preview,
                                   CancellationFlag&, std::stop_token stop) {
    if (!model) throw EngineError::missingModel();
    const auto options = decodingOptions(samples.size(), languages, preview);
    std::string text = model->transcribeCheckingCancellation(samples, sampleRate, options, stop);
    // Either phrase in the output is taken as a sign of an unusable model, not as speech, so it
    // ends in an error instead of reaching the caller.
    if (text.find("[Audio encoded:") != std::string::npos || text.find("Text decoder not loaded") != std::string::npos) {
        throw EngineError::loadFailed("Qwenデコーダーの状態が不正です");
    }
    VoiceCore::LanguageConstraintPolicy::validateOutput(text);
    return text;
}

void QwenEngine::unload() {
    if (model) model->unload();
    model.reset();
    // Comes after the reset, so that buffers given back by the model can be dropped too. A custom
    // runtime may leave this function empty.
    if (runtime_.clearCache) runtime_.clearCache();
}

} // namespace Hushwright
