#pragma once
// A simulated device engine for the player, microphone and full-duplex tests: the
// test plays the audio threads. render(n) pulls n frames from the source node on the
// calling thread, capture() hands a buffer to the tap, and the player node keeps its
// scheduled buffers until the test completes them.
//
//   TestSupport::SimulatedAudioDevices devices;            // scripts every engine it makes
//   devices.script.inputFormat = {48'000, 2, Platform::SampleFormat::float32, true};
//   AudioCommon::StreamingAudioPlayer player(queue, devices.factory());
//   player.start(48'000);
//   auto out = devices.last()->render(480);
//   devices.last()->capture(samples);                     // interleaved float in inputFormat
//   devices.last()->player()->completeNext();              // runs the played-back completion

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/AudioDeviceEngine.h"

namespace TestSupport {

struct SimulatedEngineScript {
    Platform::AudioFormat inputFormat{48'000, 1, Platform::SampleFormat::float32, true};
    Platform::AudioFormat mixerFormat{48'000, 2, Platform::SampleFormat::float32, true};
    Platform::AudioFormat playerFormat{48'000, 2, Platform::SampleFormat::float32, true};
    std::optional<std::string> startError;
    std::optional<std::string> voiceProcessingError;
    std::optional<std::string> microphoneName = "Simulated Microphone";
};

class SimulatedPlayerNode final : public Platform::AudioPlayerNode {
public:
    explicit SimulatedPlayerNode(Platform::AudioFormat format) : format_(format) {}
    Platform::AudioFormat outputFormat() override { return format_; }
    void schedule(std::vector<float> interleaved, std::function<void()> playedBack) override;
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() override;

    // Runs the oldest buffer's completion (without the node's lock); false when none is left.
    bool completeNext();
    std::size_t scheduledCount();
    std::vector<std::vector<float>> scheduledBuffers();
    // The completion of the oldest buffer, taken out without running it (to run late).
    std::function<void()> takeNextCompletion();
    int playCalls = 0, pauseCalls = 0, stopCalls = 0;

private:
    std::mutex mutex_;
    Platform::AudioFormat format_;
    std::deque<std::pair<std::vector<float>, std::function<void()>>> scheduled_;
    bool playing_ = false;
};

class SimulatedAudioEngine final : public Platform::AudioDeviceEngine {
public:
    explicit SimulatedAudioEngine(SimulatedEngineScript script, std::function<void(SimulatedAudioEngine*)> onDestroy = {});
    ~SimulatedAudioEngine() override;

    Platform::AudioFormat inputFormat() override { return script_.inputFormat; }
    void installTap(std::uint32_t bufferFrames, const Platform::AudioFormat& format, InputTap tap) override;
    void removeTap() override;
    void setVoiceProcessingEnabled(bool enabled) override;
    Platform::AudioFormat mixerOutputFormat() override { return script_.mixerFormat; }
    void attachSourceNode(const Platform::AudioFormat& format, RenderBlock render) override;
    void detachSourceNode() override;
    std::shared_ptr<Platform::AudioPlayerNode> attachPlayerNode() override;
    void detachPlayerNode(const std::shared_ptr<Platform::AudioPlayerNode>& node) override;
    void start() override;
    void stop() override;
    bool isRunning() override;
    std::optional<std::string> microphoneName() override { return script_.microphoneName; }
    void setDeviceLostHandler(std::function<void(Platform::DeviceLoss)> handler) override;

    // The input or the output goes away, as an unplugged device would: tells the handler.
    void loseDevice(Platform::DeviceLoss side);

    // Pulls `frames` samples from the source node (silence without one).
    std::vector<float> render(std::uint32_t frames);
    // The same into the caller's buffer, allocating nothing (the render block runs under the engine's lock).
    void renderInto(float* out, std::uint32_t frames);
    // Hands interleaved float frames in inputFormat() to the tap; false without a tap.
    bool capture(std::span<const float> interleaved, std::optional<std::uint64_t> hostTime = {});
    SimulatedPlayerNode* player();

    bool voiceProcessing = false;
    std::uint32_t tapFrames = 0;
    std::optional<Platform::AudioFormat> tapFormat, sourceFormat;
    int startCalls = 0, stopCalls = 0, voiceProcessingCalls = 0, sourceAttachCalls = 0, sourceDetachCalls = 0;
    int playerAttachCalls = 0, playerDetachCalls = 0;
    // Engine calls in order ("installTap", "start", "attachPlayer", ...).
    std::vector<std::string> calls;

private:
    std::mutex mutex_;
    SimulatedEngineScript script_;
    std::function<void(SimulatedAudioEngine*)> onDestroy_;
    InputTap tap_;
    RenderBlock render_;
    std::shared_ptr<SimulatedPlayerNode> player_;
    std::function<void(Platform::DeviceLoss)> lost_;
    bool running_ = false;
};

// Makes engines from one script and keeps track of the ones still alive.
class SimulatedAudioDevices {
public:
    SimulatedAudioDevices() = default;
    SimulatedAudioDevices(const SimulatedAudioDevices&) = delete;
    SimulatedAudioDevices& operator=(const SimulatedAudioDevices&) = delete;

    Platform::AudioDeviceEngineFactory factory();
    // The newest engine still alive, or null.
    SimulatedAudioEngine* last();
    int made() const { return made_; }

    SimulatedEngineScript script;

private:
    std::mutex mutex_;
    std::vector<SimulatedAudioEngine*> alive_;
    int made_ = 0;
};

} // namespace TestSupport
