#pragma once
// Capture and playback at once on one engine: the microphone as mono float at
// `inputSampleRate`, and the caller's samples at `outputSampleRate` played through a
// player node, prebuffered in whole buffers, with underrun recovery.
//
//   FullDuplexAudioIO io(engineFactory, {16000, 24000, 1024, 3, /*enableAEC=*/true});
//   io.start([](const std::vector<float>& mic) { ... });   // capture thread
//   io.schedulePlayback(reply);                               // returns at once
//   auto stats = io.statistics();
//   io.stop();                                                // any thread, playbackQueue too
//
// Every run has a generation; completions of an earlier run are ignored. All playback
// conversion and scheduling runs on one serial queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/AudioConverter.h"
#include "Platform/AudioDeviceEngine.h"
#include "Platform/SerialExecutor.h"

namespace AudioCommon {

class FullDuplexAudioError : public std::runtime_error {
public:
    enum class Kind { invalidConfiguration, invalidDeviceFormat };
    static FullDuplexAudioError invalidConfiguration(const std::string& message);
    static FullDuplexAudioError invalidDeviceFormat();
    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

private:
    FullDuplexAudioError(Kind kind, const std::string& text, std::string message)
        : std::runtime_error(text), kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class FullDuplexAudioIO {
public:
    struct Configuration {
        std::int64_t inputSampleRate = 16000;
        std::int64_t outputSampleRate = 24000;
        std::uint32_t inputBufferFrames = 1024;
        std::int64_t playbackPrebufferFrames = 3;
        bool enableAEC = true;

        // Throws invalidConfiguration; the first failing check wins.
        void validate() const;
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    struct Statistics {
        std::int64_t scheduledBuffers = 0;
        std::int64_t completedBuffers = 0;
        std::int64_t underruns = 0;
        float microphoneLevel = 0;
        friend bool operator==(const Statistics&, const Statistics&) = default;
    };

    struct State {
        enum class Case { failed, stopped, running };
        Case kind = Case::stopped;
        std::string message;  // failed only
        friend bool operator==(const State&, const State&) = default;
    };

    // After an underrun the node waits for this many buffers.
    static std::int64_t recoveryPrebufferTarget(std::int64_t configured);

    FullDuplexAudioIO(Platform::AudioDeviceEngineFactory factory, Configuration configuration);
    ~FullDuplexAudioIO();
    FullDuplexAudioIO(const FullDuplexAudioIO&) = delete;
    FullDuplexAudioIO& operator=(const FullDuplexAudioIO&) = delete;

    const Configuration& configuration() const { return configuration_; }
    State state() const;
    // The default input's description, or "Default microphone".
    std::string microphoneName();
    // Throws FullDuplexAudioError or AudioEngineError; the state says why, too.
    void start(std::function<void(const std::vector<float>&)> onSamples);
    void stop();
    void schedulePlayback(std::vector<float> samples);
    Statistics statistics() const;
    // The queue that converts and schedules playback (for tests that run work on it).
    Platform::SerialExecutor& playbackQueue() { return *playbackQueue_; }

    struct Shared;

private:
    Configuration configuration_;
    Platform::AudioDeviceEngineFactory factory_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Platform::SerialExecutor> playbackQueue_;
};

} // namespace AudioCommon
