#pragma once
// The engine router: owns at most one loaded local engine (keyed by the
// engine identifier's raw value, ":" and the model path), shares a load that
// is already under way, refuses the cloud engines and runs its requests one
// at a time on an executor of its own. Results are delivered on the main
// queue.
//
//   Hushwright::EngineRouter engines(mainQueue, /*whisperGPU=*/true);
//   co_await engines.load(EngineID::whisperTurbo, path, stop);
//   std::string text = co_await engines.transcribe(samples, languages, stop);
//
// Thread rule: call everything from the main thread; cancel() and
// cancelPreview() may be called from any thread and only set a flag.
// Cancellation (the caller's stop token or the flags) always fails with
// Platform::CancellationError. The main queue must outlive the router.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Hushwright/Recognition/SpeechRecognitionEngine.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"

namespace Hushwright {

// Makes the engine for a local identifier: whisperTurbo gets a Whisper engine
// with `useGPU`, every other identifier a Qwen3-ASR engine.
using EngineFactory = std::function<std::shared_ptr<SpeechRecognitionEngine>(VoiceCore::EngineID, bool useGPU)>;
std::shared_ptr<SpeechRecognitionEngine> makeDefaultEngine(VoiceCore::EngineID id, bool useGPU);

class EngineRouter {
public:
    explicit EngineRouter(Platform::MainQueue& mainQueue, bool whisperGPU, EngineFactory factory = makeDefaultEngine);
    ~EngineRouter();
    EngineRouter(const EngineRouter&) = delete;
    EngineRouter& operator=(const EngineRouter&) = delete;

    // Set the preview's / the final recognition's flag. Any thread, no waiting.
    void cancelPreview();
    void cancel();

    // Makes the engine for `engine` with the model at `path` the loaded one.
    // Clears the cancellation flag first. Fails with EngineError::missingModel
    // for cloud engines, with the engine's load error, or with cancellation
    // (flag set during the load, the load superseded by a load of another
    // key, or `stop` requested).
    Platform::Future<void> load(VoiceCore::EngineID engine, std::string path, std::stop_token stop = {});
    // One throw-away recognition of a second of faint noise; never fails.
    Platform::Future<void> warmUp();
    // Final recognition with the loaded engine.
    Platform::Future<std::string> transcribe(std::vector<float> samples,
                                             VoiceCore::RecognitionLanguagePreferences languages,
                                             std::stop_token stop = {});
    // Preview recognition; nothing when `engine` and `path` are not the loaded ones.
    Platform::Future<std::optional<std::string>> preview(std::vector<float> samples, VoiceCore::EngineID engine,
                                                         std::string path,
                                                         VoiceCore::RecognitionLanguagePreferences languages,
                                                         std::stop_token stop = {});
    Platform::Future<void> unload();

    bool whisperGPU() const { return whisperGPU_; }
    static std::string key(VoiceCore::EngineID engine, const std::string& path);

private:
    struct Inflight {
        std::string key;
        std::uint64_t generation;
        Platform::Future<void> task;
    };

    // All of these belong to the executor's thread.
    void loadOnExecutor(VoiceCore::EngineID engine, const std::string& path, const std::stop_token& stop,
                        const Platform::Promise<void>& done);
    void finishLoad(const std::shared_ptr<SpeechRecognitionEngine>& engine, const std::string& key,
                    std::uint64_t generation, std::exception_ptr loadError, const Platform::Promise<void>& task);
    void unloadAdapter();
    // Runs `job` on a thread of its own, so that loads neither hold up the
    // requests nor wait behind each other; joined by the destructor.
    void startLoadThread(std::function<void()> job);
    void flushExecutor();

    Platform::MainQueue& mainQueue_;
    const bool whisperGPU_;
    const EngineFactory factory_;
    const std::shared_ptr<CancellationFlag> cancellation_ = std::make_shared<CancellationFlag>();
    const std::shared_ptr<CancellationFlag> previewCancellation_ = std::make_shared<CancellationFlag>();

    std::shared_ptr<SpeechRecognitionEngine> adapter_;
    std::optional<std::string> loadedKey_;
    std::optional<Inflight> inflight_;
    // Raised by every engine load that starts; a finishing load whose
    // generation is no longer current was superseded and discards its engine.
    std::uint64_t loadGeneration_ = 0;

    struct LoadThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex loadThreadsMutex_;
    std::vector<LoadThread> loadThreads_;

    // Declared last: destroyed first, so queued jobs finish while the state
    // above still exists.
    Platform::SerialExecutor executor_{"pamuli.engines"};
};

}  // namespace Hushwright
