/*
 * Plays a microphone by script: start() sets the running state, and deliver() and drain() push
 * buffers synchronously into the tap that installTap() stored. Samples flow only while the engine
 * runs and a tap is present. The mutex covers the tap and the configuration handler, the two
 * callbacks that may be swapped while another thread fetches them.
 */
#include "support/FakeAudioEngine.h"

namespace TestSupport {

Platform::AudioFormat FakeAudioEngine::inputFormat() {
    ++inputFormatCalls;
    return format;
}

void FakeAudioEngine::installTap(std::uint32_t bufferFrames, const Platform::AudioFormat&, TapBlock block) {
    std::lock_guard guard(mutex_);
    ++installCalls;
    tapFrames = bufferFrames;
    tap_ = std::move(block);
}

void FakeAudioEngine::removeTap() {
    std::lock_guard guard(mutex_);
    tap_ = nullptr;
}

void FakeAudioEngine::start() {
    ++startCalls;
    // Thrown before `running` is set, so after a failed start deliver() still returns false.
    if (startError) throw Platform::AudioEngineError(*startError);
    running = true;
}

void FakeAudioEngine::drain() {
    ++drainCalls;
    auto tap = currentTap();
    if (!running || !tap) return;
    Platform::AudioBuffer end;
    end.format = format;
    end.endOfStream = true;
    tap(end);
}

void FakeAudioEngine::stop() {
    ++stopCalls;
    running = false;
}

std::optional<std::string> FakeAudioEngine::deviceName(std::uint32_t id) {
    if (!deviceID || id != *deviceID || name.empty()) return std::nullopt;
    return name;
}

void FakeAudioEngine::setConfigurationChangeHandler(std::function<void()> handler) {
    std::lock_guard guard(mutex_);
    configurationHandler_ = std::move(handler);
}

void FakeAudioEngine::fireConfigurationChange() {
    std::function<void()> handler;
    {
        std::lock_guard guard(mutex_);
        handler = configurationHandler_;
    }
    // Called on a copy after the lock is released, so a handler may install another one without
    // deadlocking.
    if (handler) handler();
}

FakeAudioEngine::TapBlock FakeAudioEngine::currentTap() {
    std::lock_guard guard(mutex_);
    return tap_;
}

bool FakeAudioEngine::deliver(std::span<const float> interleaved, std::optional<Platform::AudioFormat> bufferFormat) {
    auto tap = currentTap();
    if (!tap || !running) return false;
    Platform::AudioBuffer buffer;
    buffer.format = bufferFormat.value_or(format);
    buffer.data = interleaved.data();
    // Samples divided by channels, rounded down: 5 samples in 2 channels make 2 frames.
    buffer.frameLength = std::uint32_t(interleaved.size() / buffer.format.channels);
    tap(buffer);
    return true;
}

} // namespace TestSupport
