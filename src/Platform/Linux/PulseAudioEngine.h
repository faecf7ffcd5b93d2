#pragma once
// PulseAudio backend of Platform::AudioEngine: records the server's default
// source at its own rate, channel count and sample format (formats other
// than 16/32-bit integer and float arrive as float) in buffers of the tap's
// size, on PulseAudio's own thread. Microphone access means: a server
// answers and it has a default source.
//
//   auto engine = std::make_unique<Platform::Linux::PulseAudioEngine>();   // $PULSE_SERVER or the default
//   Platform::Linux::PulseMicrophoneAuthorization access;
//
// Device identifiers are source indexes, names their descriptions. Every
// wait for the server is bounded (3 s unless told otherwise). Once connected,
// the configuration-change handler hears of every server change (a new default
// source) and source change (one added, removed or changed), of the stream
// moved to another source, and of a server that goes away (the engine stops).
//
// A sink's monitor is never a microphone: with only monitors the input has no
// format and no device, and a recording the server moves onto a monitor (its
// source was unplugged) ends as if the device were gone, before any of the
// monitor's audio reaches the tap.
//
// Each tap buffer carries its capture time (AudioBuffer::hostTime): now less the
// stream's latency when its first byte was read, from the stream's timing info.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Platform/AudioInput.h"

namespace Platform::Linux {

class PulseAudioEngine final : public AudioEngine {
public:
    static constexpr std::chrono::milliseconds defaultDeadline{3000};

    // `server` as in PULSE_SERVER ("unix:/path"); empty for the default.
    explicit PulseAudioEngine(std::string server = {}, std::chrono::milliseconds deadline = defaultDeadline);
    ~PulseAudioEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferFrames, const AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void prepare() override;
    void start() override;
    void drain() override;
    void stop() override;
    bool isRunning() override;
    std::optional<std::uint32_t> activeInputID() override;
    std::optional<std::string> deviceName(std::uint32_t deviceID) override;
    // A handler keeps a connection to the server from then on, so that sources coming or
    // going are told between recordings too.
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // Told (on PulseAudio's thread, before the configuration change) when the
    // recording ended without stop(); an empty handler removes it.
    void setStoppedHandler(std::function<void()> handler);

    // Frames the server has delivered since the last start, handed to the tap or not.
    std::uint64_t framesReceived() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

class PulseMicrophoneAuthorization final : public MicrophoneAuthorization {
public:
    explicit PulseMicrophoneAuthorization(std::string server = {},
                                          std::chrono::milliseconds deadline = PulseAudioEngine::defaultDeadline)
        : server_(std::move(server)), deadline_(deadline) {}
    bool isAuthorized() override;

private:
    std::string server_;
    std::chrono::milliseconds deadline_;
};

} // namespace Platform::Linux
