#pragma once
// The audio engine of the device classes (player, microphone capture, full duplex):
// one input with a tap, one source node whose render block the output pulls, one
// player node that plays scheduled buffers, mixed into the default output.
//
//   auto engine = factory();                               // a new, stopped engine
//   engine->installTap(1024, engine->inputFormat(), [](const AudioBuffer& b, auto hostTime) { ... });
//   engine->attachSourceNode(format, [](float* out, std::uint32_t frames) { ... });   // render thread
//   auto node = engine->attachPlayerNode();
//   engine->start();                                        // throws AudioEngineError
//   node->schedule(samples, [] { /* played back */ }); node->play();
//
// Threads: the tap runs on the engine's capture thread, the render block and the
// played-back completions on its output thread; every other member is called from one
// controlling thread at a time. After removeTap(), detachSourceNode() or stop() return,
// the block concerned is not running and is not called again.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AudioInput.h"

namespace Platform {

// A player node: buffers in its output format (interleaved float), played in order.
class AudioPlayerNode {
public:
    virtual ~AudioPlayerNode() = default;
    virtual AudioFormat outputFormat() = 0;
    // `playedBack` runs once the buffer's last frame has been played (on the output
    // thread); never when the node is stopped or detached first.
    virtual void schedule(std::vector<float> interleaved, std::function<void()> playedBack) = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    // Forgets every scheduled buffer.
    virtual void stop() = 0;
    virtual bool isPlaying() = 0;
};

// Which side of a running engine went away by itself.
enum class DeviceLoss { input, output };

class AudioDeviceEngine {
public:
    // One captured buffer and its capture time on the host clock, when the device gave one.
    using InputTap = std::function<void(const AudioBuffer&, std::optional<std::uint64_t> hostTime)>;
    // Fills `frames` mono float samples of the source node's format.
    using RenderBlock = std::function<void(float* out, std::uint32_t frames)>;

    virtual ~AudioDeviceEngine() = default;

    // The input's hardware format (after voice processing when it is on); not usable() without input.
    virtual AudioFormat inputFormat() = 0;
    virtual void installTap(std::uint32_t bufferFrames, const AudioFormat& format, InputTap tap) = 0;
    virtual void removeTap() = 0;
    // Echo cancellation of the input against this engine's own output. Throws AudioEngineError.
    virtual void setVoiceProcessingEnabled(bool enabled) = 0;

    // The output device's format.
    virtual AudioFormat mixerOutputFormat() = 0;
    // One source node (mono float `format`); attaching again replaces the previous one.
    virtual void attachSourceNode(const AudioFormat& format, RenderBlock render) = 0;
    virtual void detachSourceNode() = 0;
    virtual std::shared_ptr<AudioPlayerNode> attachPlayerNode() = 0;
    virtual void detachPlayerNode(const std::shared_ptr<AudioPlayerNode>& node) = 0;

    // Throws AudioEngineError.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() = 0;

    // The default input device's description, if there is one (never a monitor of an output).
    virtual std::optional<std::string> microphoneName() = 0;

    // Told (on an engine thread) when the input or the output of the running engine went
    // away: its device unplugged without a microphone or output to take its place, or the
    // server gone. That side delivers or plays nothing more. One handler; empty removes it.
    virtual void setDeviceLostHandler(std::function<void(DeviceLoss)> handler) = 0;
};

// Makes a new engine on the default devices.
using AudioDeviceEngineFactory = std::function<std::unique_ptr<AudioDeviceEngine>()>;

} // namespace Platform
