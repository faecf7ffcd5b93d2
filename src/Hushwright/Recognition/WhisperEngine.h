#pragma once
// The local recogniser for whisperTurbo: the multilingual Whisper
// large-v3-turbo model from a GGML file, run through whisper.cpp.
//
//   WhisperEngine engine(/*useGPU=*/true);
//   engine.load("/…/ggml-large-v3-turbo-q5_0.bin", VoiceCore::EngineID::whisperTurbo);
//   auto text = engine.transcribe(samples, languages, /*preview=*/false, flag, {});
//
// Thread rule: used by one router from one thread at a time; whisper.cpp
// polls the CancellationFlag from its own worker threads. The engine owns its
// whisper.cpp context and frees it when loading another file, on unload and
// when destroyed.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Hushwright/Recognition/LocalModelLimits.h"
#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "VoiceCore/ModelValidator.h"

struct whisper_context;
struct whisper_full_params;

namespace Hushwright {

// What the loaded context must report.
struct WhisperGeometry {
    int audioLayers;
    int audioState;
    int textLayers;
    int textState;
    int mels;
    int minimumVocabulary;

    // The large-v3-turbo multilingual model.
    static WhisperGeometry largeV3Turbo() { return {32, 1280, 4, 1280, 128, 51865}; }
};

// What tests and tools may change; the application uses the defaults.
struct WhisperEngineOptions {
    WhisperGeometry expected = WhisperGeometry::largeV3Turbo();
    VoiceCore::ModelValidationLimits limits = localModelLimits;
    // Processors the thread count is derived from; 0 asks the system.
    int activeProcessors = 0;
};

class WhisperEngine final : public SpeechRecognitionEngine {
public:
    explicit WhisperEngine(bool useGPU, WhisperEngineOptions options = {});
    ~WhisperEngine() override;
    WhisperEngine(const WhisperEngine&) = delete;
    WhisperEngine& operator=(const WhisperEngine&) = delete;

    // Throws ModelValidationError (file check) or EngineError::loadFailed;
    // leaves the engine unloaded on failure.
    void load(const std::string& path, VoiceCore::EngineID id) override;
    // Throws EngineError, LanguageConstraintException or Platform::CancellationError.
    // `stop` is not polled here: the router checks it around the call.
    std::string transcribe(std::span<const float> samples, const VoiceCore::RecognitionLanguagePreferences& languages,
                           bool preview, CancellationFlag& cancellation, std::stop_token stop) override;
    void unload() override;

    bool useGPU() const { return useGPU_; }
    bool isLoaded() const { return context_ != nullptr; }
    whisper_context* context() const { return context_; }

    // Active processors minus one, at most 2 for a preview and 8 otherwise, at least 1.
    static int threadCount(int activeProcessors, bool preview);
    static int activeProcessors();
    // The full-transcription parameters for one call (everything but the
    // language and the abort hook, which transcribe adds).
    static whisper_full_params baseParams(bool preview, bool useGPU, int threads);
    // The segment texts joined with nothing between them (missing ones skipped), ill-formed UTF-8 repaired.
    static std::string joinedSegments(const std::vector<const char*>& segments);
    // whisper.cpp's abort check: the flag's state, or abort without a flag.
    static bool abortCheck(void* cancellationFlag);

private:
    const bool useGPU_;
    const WhisperEngineOptions options_;
    whisper_context* context_ = nullptr;
};

}  // namespace Hushwright
