/*
 * Simulates an audio engine without a device: nothing moves until the test asks for it. Code under
 * test installs taps, source blocks and player nodes; the test then drives them with capture,
 * render and completeNext, or reports a lost device. Engine and player each guard their state with
 * a mutex, and most callbacks run after it is released. The devices object makes engines through
 * its factory and tracks those still alive, so a test can reach an engine that the code under test
 * owns.
 */
#include "support/SimulatedAudioEngine.h"

#include <algorithm>

namespace TestSupport {

// The buffer waits here, whether or not the node is playing, until a completion is taken or stop()
// clears the queue.
void SimulatedPlayerNode::schedule(std::vector<float> interleaved, std::function<void()> playedBack) {
    std::lock_guard guard(mutex_);
    scheduled_.emplace_back(std::move(interleaved), std::move(playedBack));
}
void SimulatedPlayerNode::play() {
    std::lock_guard guard(mutex_);
    ++playCalls;
    playing_ = true;
}
void SimulatedPlayerNode::pause() {
    std::lock_guard guard(mutex_);
    ++pauseCalls;
    playing_ = false;
}
void SimulatedPlayerNode::stop() {
    std::lock_guard guard(mutex_);
    ++stopCalls;
    playing_ = false;
    // Pending callbacks are dropped without being called.
    scheduled_.clear();
}
bool SimulatedPlayerNode::isPlaying() {
    std::lock_guard guard(mutex_);
    return playing_;
}
// Removes the oldest buffer and hands over its callback uncalled, so a test can run it late, for
// example after stop(). An empty function means either an empty queue or a buffer scheduled
// without a callback.
std::function<void()> SimulatedPlayerNode::takeNextCompletion() {
    std::lock_guard guard(mutex_);
    if (scheduled_.empty()) return {};
    auto completion = std::move(scheduled_.front().second);
    scheduled_.pop_front();
    return completion;
}
// The callback runs with the mutex released, so it may schedule the next buffer on this node. A
// buffer without a callback is still removed, though the result is false.
bool SimulatedPlayerNode::completeNext() {
    auto completion = takeNextCompletion();
    if (!completion) return false;
    completion();
    return true;
}
std::size_t SimulatedPlayerNode::scheduledCount() {
    std::lock_guard guard(mutex_);
    return scheduled_.size();
}
std::vector<std::vector<float>> SimulatedPlayerNode::scheduledBuffers() {
    std::lock_guard guard(mutex_);
    std::vector<std::vector<float>> out;
    for (const auto& [buffer, completion] : scheduled_) out.push_back(buffer);
    return out;
}

SimulatedAudioEngine::SimulatedAudioEngine(SimulatedEngineScript script,
                                           std::function<void(SimulatedAudioEngine*)> onDestroy)
    : script_(std::move(script)), onDestroy_(std::move(onDestroy)) {}

// Lets the devices object forget this engine before its pointer goes stale.
SimulatedAudioEngine::~SimulatedAudioEngine() {
    if (onDestroy_) onDestroy_(this);
}

void SimulatedAudioEngine::installTap(std::uint32_t bufferFrames, const Platform::AudioFormat& format, InputTap tap) {
    std::lock_guard guard(mutex_);
    calls.push_back("installTap");
    tapFrames = bufferFrames;
    tapFormat = format;
    tap_ = std::move(tap);
}
void SimulatedAudioEngine::removeTap() {
    std::lock_guard guard(mutex_);
    calls.push_back("removeTap");
    tap_ = nullptr;
}
void SimulatedAudioEngine::setVoiceProcessingEnabled(bool enabled) {
    std::lock_guard guard(mutex_);
    ++voiceProcessingCalls;
    calls.push_back("voiceProcessing");
    // Thrown after the attempt was counted, and voiceProcessing keeps its earlier value.
    if (script_.voiceProcessingError) throw Platform::AudioEngineError(*script_.voiceProcessingError);
    voiceProcessing = enabled;
}
void SimulatedAudioEngine::attachSourceNode(const Platform::AudioFormat& format, RenderBlock render) {
    std::lock_guard guard(mutex_);
    ++sourceAttachCalls;
    calls.push_back("attachSource");
    sourceFormat = format;
    render_ = std::move(render);
}
void SimulatedAudioEngine::detachSourceNode() {
    std::lock_guard guard(mutex_);
    ++sourceDetachCalls;
    calls.push_back("detachSource");
    render_ = nullptr;
    sourceFormat.reset();
}
// Each call makes a new node and replaces the engine's previous one, which lives on only while
// someone else holds it.
std::shared_ptr<Platform::AudioPlayerNode> SimulatedAudioEngine::attachPlayerNode() {
    std::lock_guard guard(mutex_);
    ++playerAttachCalls;
    calls.push_back("attachPlayer");
    player_ = std::make_shared<SimulatedPlayerNode>(script_.playerFormat);
    return player_;
}
void SimulatedAudioEngine::detachPlayerNode(const std::shared_ptr<Platform::AudioPlayerNode>& node) {
    std::lock_guard guard(mutex_);
    ++playerDetachCalls;
    calls.push_back("detachPlayer");
    // Detaching an older node is recorded but leaves the current player attached.
    if (node == player_) player_.reset();
}
void SimulatedAudioEngine::start() {
    std::lock_guard guard(mutex_);
    ++startCalls;
    calls.push_back("start");
    // A scripted failure still counts as a start call, but leaves running_ as it was.
    if (script_.startError) throw Platform::AudioEngineError(*script_.startError);
    running_ = true;
}
// Tap, source block and player stay in place, so a later start() finds them again.
void SimulatedAudioEngine::stop() {
    std::lock_guard guard(mutex_);
    ++stopCalls;
    calls.push_back("stop");
    running_ = false;
}
bool SimulatedAudioEngine::isRunning() {
    std::lock_guard guard(mutex_);
    return running_;
}
void SimulatedAudioEngine::setDeviceLostHandler(std::function<void(Platform::DeviceLoss)> handler) {
    std::lock_guard guard(mutex_);
    lost_ = std::move(handler);
}
// The handler is copied under the lock and called outside it, so it may call back into the engine,
// for instance to stop it. The loss itself does not change running_.
void SimulatedAudioEngine::loseDevice(Platform::DeviceLoss side) {
    std::function<void(Platform::DeviceLoss)> lost;
    {
        std::lock_guard guard(mutex_);
        lost = lost_;
    }
    if (lost) lost(side);
}

// Works on a copy of the block with the mutex released, so detachSourceNode() may return while the
// block still runs. The buffer holds one float per frame and is silent without a source.
std::vector<float> SimulatedAudioEngine::render(std::uint32_t frames) {
    RenderBlock render;
    {
        std::lock_guard guard(mutex_);
        render = render_;
    }
    std::vector<float> out(frames, 0.0f);
    if (render) render(out.data(), frames);
    return out;
}

// Unlike render(), holds the mutex while the block runs, so detachSourceNode() waits until it has
// finished. `out` must have room for `frames` floats.
void SimulatedAudioEngine::renderInto(float* out, std::uint32_t frames) {
    std::lock_guard guard(mutex_);
    if (render_) {
        render_(out, frames);
    } else {
        std::fill(out, out + frames, 0.0f);
    }
}

// Calls the tap on the caller's thread, whether or not the engine is running. The buffer points
// into `interleaved`, so the tap must copy what it wants to keep. False means no tap is installed.
bool SimulatedAudioEngine::capture(std::span<const float> interleaved, std::optional<std::uint64_t> hostTime) {
    InputTap tap;
    Platform::AudioFormat format;
    {
        std::lock_guard guard(mutex_);
        tap = tap_;
        // The tap's own format wins; the script's input format serves when none was set.
        format = tapFormat.value_or(script_.inputFormat);
    }
    if (!tap) return false;
    Platform::AudioBuffer buffer;
    buffer.format = format;
    // The samples are passed on as they came, so the format must say interleaved float32 whatever
    // the tap asked for.
    buffer.format.sampleFormat = Platform::SampleFormat::float32;
    buffer.format.interleaved = true;
    buffer.data = interleaved.data();
    // Counts whole frames: 960 floats in 2 channels are 480 frames. A channel count of 0 is
    // treated as 1 to avoid dividing by zero.
    buffer.frameLength = std::uint32_t(interleaved.size() / std::max<std::uint32_t>(format.channels, 1));
    tap(buffer, hostTime);
    return true;
}

// Null when no player is attached. The engine keeps ownership, so the pointer should not be used
// after a detach unless the node is held elsewhere.
SimulatedPlayerNode* SimulatedAudioEngine::player() {
    std::lock_guard guard(mutex_);
    return player_.get();
}

// The factory and its engines refer back to this object, which must outlive them. Each engine gets
// a copy of `script` as it stands at that moment, so later changes reach only engines made
// afterwards.
Platform::AudioDeviceEngineFactory SimulatedAudioDevices::factory() {
    return [this]() -> std::unique_ptr<Platform::AudioDeviceEngine> {
        std::lock_guard guard(mutex_);
        ++made_;
        auto engine = std::make_unique<SimulatedAudioEngine>(script, [this](SimulatedAudioEngine* gone) {
            // Runs when the engine is destroyed, not while it is being made, so it takes the lock
            // anew.
            std::lock_guard inner(mutex_);
            std::erase(alive_, gone);
        });
        // Only a plain pointer is kept; the caller of the factory owns the engine.
        alive_.push_back(engine.get());
        return engine;
    };
}

// The newest engine still alive: once that one is destroyed, an earlier survivor is returned, or
// null when there is none.
SimulatedAudioEngine* SimulatedAudioDevices::last() {
    std::lock_guard guard(mutex_);
    return alive_.empty() ? nullptr : alive_.back();
}

} // namespace TestSupport
