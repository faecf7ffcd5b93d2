#pragma once
// The interface every local recogniser implements, its error type and the
// cancellation flag shared between the main thread and a running recognition.
//
//   engine->load(path, VoiceCore::EngineID::whisperTurbo);               // throws on failure
//   auto text = engine->transcribe(samples, languages, false, flag, stop);
//   engine->unload();
//
// Thread rule: an engine is used by one engine router at a time, from one
// thread at a time (load and transcribe never overlap); only the
// CancellationFlag is touched from other threads.

#include <cstdint>
#include <mutex>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "VoiceCore/Models.h"
#include "VoiceCore/RecognitionLanguage.h"

namespace Hushwright {

// Failures of the engines and the router. what() is the text shown to the user.
class EngineError : public std::runtime_error {
public:
    enum class Kind { loadFailed, inferenceFailed, missingModel, emptyTranscript, incompatibleModel };

    static EngineError loadFailed(std::string message);
    static EngineError inferenceFailed(std::int32_t code);
    static EngineError missingModel();
    static EngineError emptyTranscript();
    static EngineError incompatibleModel();

    Kind kind() const noexcept { return kind_; }
    // The payload of loadFailed.
    const std::string& message() const noexcept { return message_; }
    // The payload of inferenceFailed.
    std::int32_t code() const noexcept { return code_; }
    std::string errorDescription() const { return what(); }

    friend bool operator==(const EngineError& a, const EngineError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_ && a.code_ == b.code_;
    }

private:
    EngineError(Kind kind, std::string message, std::int32_t code);
    static std::string describe(Kind kind, const std::string& message, std::int32_t code);

    Kind kind_;
    std::string message_;
    std::int32_t code_;
};

// One Boolean under one lock; any thread may use it. Shared (by reference)
// between an engine router and the engine it runs.
class CancellationFlag {
public:
    bool isCancelled() const {
        std::lock_guard guard(lock);
        return cancelled;
    }
    void cancel() {
        std::lock_guard guard(lock);
        cancelled = true;
    }
    void reset() {
        std::lock_guard guard(lock);
        cancelled = false;
    }

private:
    mutable std::mutex lock;
    bool cancelled = false;
};

class SpeechRecognitionEngine {
public:
    virtual ~SpeechRecognitionEngine() = default;

    // Loads the model at `path` (a file for Whisper, a folder for Qwen3-ASR)
    // for `id`. Blocking; the router runs it away from its request executor.
    // Throws EngineError, the model-file check's error, or file/JSON errors.
    virtual void load(const std::string& path, VoiceCore::EngineID id) = 0;

    // Recognises 16 kHz mono samples. `preview` selects the cheap settings of
    // the live preview. Stops early when `cancellation` is set (polled during
    // recognition) or `stop` is requested (the calling task's cancellation),
    // failing with Platform::CancellationError.
    virtual std::string transcribe(std::span<const float> samples,
                                   const VoiceCore::RecognitionLanguagePreferences& languages, bool preview,
                                   CancellationFlag& cancellation, std::stop_token stop) = 0;

    // Releases the model; the engine may be loaded again afterwards. Never fails.
    virtual void unload() = 0;
};

}  // namespace Hushwright
