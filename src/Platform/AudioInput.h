#pragma once
// The default microphone, as an engine whose input can be tapped.
//
//   engine.installTap(2048, engine.inputFormat(), [](const AudioBuffer& b) { ... });
//   engine.prepare(); engine.start();          // tap calls begin, on the audio thread
//   engine.drain();                             // pending frames, then one end-of-stream buffer
//   engine.stop(); engine.removeTap();
//
// Thread rule: the tap block runs on the engine's own audio thread; every
// other member is called from one thread at a time (the main thread).

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace Platform {

enum class SampleFormat { float32, int16, int32 };

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    SampleFormat sampleFormat = SampleFormat::float32;
    bool interleaved = true;  // frames of `channels` samples each

    bool usable() const { return sampleRate > 0 && channels > 0; }
    std::size_t bytesPerFrame() const;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

// The highest sample rate audio is converted to; beyond it one buffer's output alone
// would take hundreds of megabytes.
inline constexpr double maximumSampleRate = 384'000;

// 32-bit float, 16 kHz, one channel: the dictation flow's audio.
inline constexpr AudioFormat speechFormat{16'000, 1, SampleFormat::float32, false};

struct AudioBuffer {
    AudioFormat format;
    const void* data = nullptr;  // frameLength frames in `format`
    std::uint32_t frameLength = 0;
    // The last call of a drain: no data, whatever a converter still holds is due.
    bool endOfStream = false;
    // When the first frame was captured: nanoseconds of std::chrono::steady_clock, if known.
    std::optional<std::uint64_t> hostTime = std::nullopt;
};

// An engine that could not start; what() says why.
class AudioEngineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class AudioEngine {
public:
    using TapBlock = std::function<void(const AudioBuffer&)>;
    virtual ~AudioEngine() = default;

    // The input's own format now; not usable() when there is no input.
    virtual AudioFormat inputFormat() = 0;
    // Buffers of `bufferFrames` frames in `format` go to `block` while running.
    virtual void installTap(std::uint32_t bufferFrames, const AudioFormat& format, TapBlock block) = 0;
    // After it returns no tap call runs or starts.
    virtual void removeTap() = 0;
    virtual void prepare() = 0;
    // Throws AudioEngineError.
    virtual void start() = 0;
    // Delivers the frames received but not yet handed to the tap, then one
    // endOfStream buffer; returns once the tap has seen them (or the engine
    // stopped). Nothing when not running.
    virtual void drain() = 0;
    // After it returns no tap call runs or starts.
    virtual void stop() = 0;
    virtual bool isRunning() = 0;

    // The device the input is attached to, and a device's name.
    virtual std::optional<std::uint32_t> activeInputID() = 0;
    virtual std::optional<std::string> deviceName(std::uint32_t deviceID) = 0;
    // Told (on any thread) that the input device, its format, the engine's running state or
    // the set of input devices changed by itself. One handler; an empty one removes it.
    virtual void setConfigurationChangeHandler(std::function<void()> handler) = 0;
};

class MicrophoneAuthorization {
public:
    virtual ~MicrophoneAuthorization() = default;
    virtual bool isAuthorized() = 0;
};

} // namespace Platform
