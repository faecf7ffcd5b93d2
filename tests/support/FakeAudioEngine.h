#pragma once
// A scripted audio engine and microphone authorisation for the capture's unit
// tests. deliver() plays the audio thread: it calls the installed tap on the
// calling thread, so a test sees the callbacks return before it goes on.
//
//   FakeAudioEngine* engine = ...;                  // owned by the capture
//   engine->deliverMono(std::vector<float>(4000, 0.1f));   // 16 kHz input by default
//
// Counters say which engine calls the capture made.

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/AudioInput.h"

namespace TestSupport {

class FakeMicrophoneAuthorization final : public Platform::MicrophoneAuthorization {
public:
    bool isAuthorized() override { return authorized.load(); }
    std::atomic<bool> authorized{true};
};

class FakeAudioEngine final : public Platform::AudioEngine {
public:
    Platform::AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferFrames, const Platform::AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void prepare() override { ++prepareCalls; }
    void start() override;
    void drain() override;
    void stop() override;
    bool isRunning() override { return running; }
    std::optional<std::uint32_t> activeInputID() override { return deviceID; }
    std::optional<std::string> deviceName(std::uint32_t id) override;
    void setConfigurationChangeHandler(std::function<void()> handler) override;

    // Script.
    Platform::AudioFormat format{16'000, 1, Platform::SampleFormat::float32, true};
    std::optional<std::string> startError;
    std::optional<std::uint32_t> deviceID = 7;
    std::string name = "Fake Microphone";

    // Calls the tap with interleaved float frames in `bufferFormat` (the
    // engine's format when absent); false when no tap is installed or the
    // engine is not running.
    bool deliver(std::span<const float> interleaved, std::optional<Platform::AudioFormat> bufferFormat = {});
    bool deliverMono(std::span<const float> samples) { return deliver(samples); }
    // The installed tap block, to call it later as a late buffer.
    TapBlock currentTap();
    void fireConfigurationChange();

    int prepareCalls = 0, startCalls = 0, stopCalls = 0, drainCalls = 0, inputFormatCalls = 0, installCalls = 0;
    std::uint32_t tapFrames = 0;
    bool running = false;

private:
    std::mutex mutex_;
    TapBlock tap_;
    std::function<void()> configurationHandler_;
};

} // namespace TestSupport
