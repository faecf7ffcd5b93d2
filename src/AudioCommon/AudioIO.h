#pragma once
// The default microphone as mono float samples at a rate the caller chooses, with
// optional echo cancellation and an optional player on the same engine.
//
//   AudioIO io(mainQueue, engineFactory, /*enableAEC=*/true, /*playbackSampleRate=*/24000, /*enablePlayback=*/true);
//   io.startMicrophoneTimestamped(16000, [](const CapturedAudioChunk& c) { ... });   // capture thread
//   io.player().scheduleChunk(reply);      // plays on the microphone's engine; its sound is cancelled
//   io.stopMicrophone();
//
// A failed start is reported twice: as microphoneState() with an English message and
// as a thrown error (AudioEngineError from the engine, AudioDeviceError otherwise). A
// microphone that goes away while running turns the state into an error of its own.
// Start and stop come from one controlling thread; the chunk callback runs on the
// engine's capture thread and must return quickly.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "AudioCommon/AudioModels.h"
#include "AudioCommon/StreamingAudioPlayer.h"
#include "Platform/AudioConverter.h"
#include "Platform/AudioDeviceEngine.h"

namespace AudioCommon {

// The first channel of a captured buffer as float; empty when it holds nothing usable.
void copyFirstChannel(const Platform::AudioBuffer& buffer, std::vector<float>& out);

class AudioIO {
public:
    struct MicrophoneState {
        enum class Case { error, stopped, running };
        Case kind = Case::stopped;
        std::string message;  // error only

        static MicrophoneState error(std::string message) { return {Case::error, std::move(message)}; }
        friend bool operator==(const MicrophoneState&, const MicrophoneState&) = default;
    };

    AudioIO(Platform::MainQueue& mainQueue, Platform::AudioDeviceEngineFactory factory, bool enableAEC,
            double playbackSampleRate, bool enablePlayback);
    ~AudioIO();
    AudioIO(const AudioIO&) = delete;
    AudioIO& operator=(const AudioIO&) = delete;

    void startMicrophoneTimestamped(int targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk);
    void startMicrophone(int targetSampleRate, std::function<void(const std::vector<float>&)> onSamples);
    void stopMicrophone();

    // Converts one mono buffer at `inputRate` through the capture's converter, whose
    // state carries over to the next buffer. Absent when the conversion fails.
    static std::optional<std::vector<float>> resampleMicrophoneBuffer(std::span<const float> mono, double inputRate,
                                                                      Platform::AudioConverter& converter);
    // ceil(target / input x frames) + 16: the room one buffer's output gets.
    static std::uint32_t outputCapacity(double inputRate, double targetRate, std::uint32_t frames);

    StreamingAudioPlayer& player() { return player_; }
    MicrophoneState microphoneState() const;
    float audioLevel() const;
    bool enableAEC() const { return enableAEC_; }
    bool enablePlayback() const { return enablePlayback_; }
    double playbackSampleRate() const { return playbackSampleRate_; }

    struct Tap;

private:
    [[noreturn]] void fail(const std::string& message);
    void setState(MicrophoneState state);

    // The state, shared with the engine's device-lost handler.
    struct StateBox {
        mutable std::mutex mutex;
        MicrophoneState state;
        std::uint64_t run = 0;  // which start the handler belongs to
        bool lost = false;      // this run's microphone went away
    };

    Platform::AudioDeviceEngineFactory factory_;
    StreamingAudioPlayer player_;
    std::shared_ptr<StateBox> state_ = std::make_shared<StateBox>();
    bool enableAEC_;
    bool enablePlayback_;
    double playbackSampleRate_;
    std::unique_ptr<Platform::AudioDeviceEngine> engine_;
    std::shared_ptr<Tap> tap_;
};

} // namespace AudioCommon
