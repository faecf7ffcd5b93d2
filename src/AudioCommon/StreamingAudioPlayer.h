#pragma once
// Plays mono float audio that arrives in chunks while it is still being made.
//
//   StreamingAudioPlayer player(mainQueue, engineFactory);
//   player.start(24000);                          // an engine of its own (or attach() to a foreign one)
//   player.resetGeneration();
//   for (auto& chunk : chunks) player.scheduleChunk(chunk);   // or play(samples, rate)
//   player.markGenerationComplete();
//   co_await player.waitForCompletion();          // or onPlaybackFinished, run once per generation
//
// Playback starts once `preBufferDuration` of audio is queued or the generation is
// complete. The first audible chunk of a generation (RMS >= 0.005) is faded in. The end
// is reported once: by the render block finding the ring empty, or by a 0.2 s poll on the
// main queue that sees the output drained or stalled. An output that has consumed nothing
// has not started yet (a server may first pull late); only after 2 s of that, or when
// what it consumed stops growing short of the end, is the generation ended as stalled.
//
// Threads: one producer thread at a time; the render block runs on the engine's output
// thread; the poll, the finish task and onPlaybackFinished on the main queue (except
// when markGenerationComplete() finds nothing to play: then on the producer's thread).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <vector>

#include "AudioCommon/AudioDeviceLog.h"
#include "AudioCommon/AudioRingBuffer.h"
#include "Platform/AudioConverter.h"
#include "Platform/AudioDeviceEngine.h"
#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace AudioCommon {

class StreamingAudioPlayer {
public:
    StreamingAudioPlayer(Platform::MainQueue& mainQueue, Platform::AudioDeviceEngineFactory factory);
    ~StreamingAudioPlayer();
    StreamingAudioPlayer(const StreamingAudioPlayer&) = delete;
    StreamingAudioPlayer& operator=(const StreamingAudioPlayer&) = delete;

    // An own engine at `sampleRate`. Throws AudioDeviceError when no format can be made
    // at that rate, AudioEngineError when the engine does not start.
    void start(double sampleRate);
    // An own engine at the output device's rate, unless a source node exists.
    void ensureStandaloneEngine();
    // Installs the source node on the caller's engine, which the caller starts and stops.
    void attach(Platform::AudioDeviceEngine& engine, const Platform::AudioFormat& format);
    void detach(Platform::AudioDeviceEngine& engine);

    void startPlayback() {}  // playback starts by itself
    void scheduleChunk(std::span<const float> chunk);
    // Converts from `sampleRate` to the player's rate; drops the chunk on any problem.
    void play(std::span<const float> samples, int sampleRate);
    void markGenerationComplete();
    void resetGeneration();
    void fadeOutAndStop();
    void stop();
    // Resolves on `mainQueue` once isPlaying() is false, testing every 50 ms.
    // Cancelling `stop` does not end the wait.
    Platform::Future<void> waitForCompletion(std::stop_token stop = {});

    bool isPlaying() const;
    // The last generation ended because the output stalled, not because it was played out
    // (logged too). Cleared by resetGeneration().
    bool playbackStalled() const;
    std::int64_t totalWritten() const;
    std::int64_t totalWrittenSamples() const { return totalWritten(); }
    std::int64_t underflowCount() const;
    // Samples the ring could not take, over the player's life.
    std::int64_t droppedSamples() const;
    std::optional<Platform::AudioFormat> format() const { return format_; }
    bool hasOwnEngine() const { return engine_ != nullptr; }
    bool hasSourceNode() const { return hasSourceNode_; }
    std::int64_t ringCapacity() const;
    std::int64_t preBufferSamples() const;
    std::int64_t availableToRead() const;

    // Settings; the durations take effect at the next source-node set-up or first chunk.
    double preBufferDuration = 1.0;
    double startupPrerollDuration = 0.0;
    double startupFadeInDuration = 0.005;
    double ringBufferDuration = 30.0;
    void setOnPlaybackFinished(std::function<void()> callback);

    // The first audible chunk's fade-in (smoothstep) behind optional leading zeros.
    static std::vector<float> startupDeclick(std::span<const float> chunk, double sampleRate, double prerollDuration,
                                             double fadeInDuration);

    struct State;

private:
    void setupSourceNode(Platform::AudioDeviceEngine& engine, const Platform::AudioFormat& format);
    void startOwnEngine(std::unique_ptr<Platform::AudioDeviceEngine> engine, double sampleRate);
    void startCompletionPolling();

    std::shared_ptr<State> state_;
    Platform::AudioDeviceEngineFactory factory_;
    std::unique_ptr<Platform::AudioDeviceEngine> engine_;
    bool hasSourceNode_ = false;
    std::optional<Platform::AudioFormat> format_;
    std::unique_ptr<Platform::AudioConverter> upsampler_;
    std::vector<float> converted_;
};

} // namespace AudioCommon
