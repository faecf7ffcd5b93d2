#pragma once
// PulseAudio backend of the device engine: the input is the capture engine on the
// default source; the source node or the player node feeds one playback stream on
// the default sink, whose write callback pulls from the render block or from the
// scheduled buffers. A buffer counts as played once the stream's read position has
// passed its last byte.
//
//   auto engine = std::make_unique<Platform::Linux::PulseAudioDeviceEngine>(server);
//
// Voice processing is speexdsp's echo canceller (and its residual-echo and noise
// suppression) against this engine's own playback: with it on, the input is 16-bit
// mono at the source's rate. Ducking other audio has no counterpart.
// The playback stream asks for 150 ms of latency; a stream the server fails (its sink
// unplugged with no other to move to, a server that went away) leaves the engine not
// running and is told as the output lost. The input is lost when the capture engine's
// recording ends by itself (see PulseAudioEngine: a move onto a monitor is one).

#include <chrono>
#include <memory>
#include <string>

#include "Platform/AudioDeviceEngine.h"

namespace Platform::Linux {

class PulseAudioDeviceEngine final : public AudioDeviceEngine {
public:
    explicit PulseAudioDeviceEngine(std::string server = {},
                                    std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));
    ~PulseAudioDeviceEngine() override;

    AudioFormat inputFormat() override;
    void installTap(std::uint32_t bufferFrames, const AudioFormat& format, InputTap tap) override;
    void removeTap() override;
    void setVoiceProcessingEnabled(bool enabled) override;
    AudioFormat mixerOutputFormat() override;
    void attachSourceNode(const AudioFormat& format, RenderBlock render) override;
    void detachSourceNode() override;
    std::shared_ptr<AudioPlayerNode> attachPlayerNode() override;
    void detachPlayerNode(const std::shared_ptr<AudioPlayerNode>& node) override;
    void start() override;
    void stop() override;
    bool isRunning() override;
    std::optional<std::string> microphoneName() override;
    void setDeviceLostHandler(std::function<void(DeviceLoss)> handler) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace Platform::Linux
