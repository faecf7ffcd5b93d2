#pragma once
// Records the default microphone as 16 kHz mono float samples: at most 120 s
// for one recording, a throttled input level, each converted chunk for a live
// consumer, a recent window for the preview, and at the end the samples or a
// refusal (too short, silent, unconvertible).
//
//   AudioCapture capture(std::move(engine), microphoneAuthorization);
//   capture.onLevel = [](float level) { ... };          // audio thread
//   capture.start(true);                                // throws CaptureError / AudioEngineError
//   auto samples = capture.finish();                    // throws CaptureError
//
// Thread rule: every member but the callbacks is called on the main thread
// (previewSnapshot also from the preview's task). The callbacks run on the
// audio thread, never under the capture's lock; they are copied by start(),
// so assigning them later affects only the next start.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Platform/AudioInput.h"

namespace Hushwright {

class AudioCapture {
public:
    class CaptureError : public std::runtime_error {
    public:
        enum Kind { permissionDenied, unavailable, conversion, tooShort, noSpeech };
        explicit CaptureError(Kind kind) : std::runtime_error(std::string(description(kind))), kind_(kind) {}
        Kind kind() const { return kind_; }
        static std::string_view description(Kind kind);
        friend bool operator==(const CaptureError& a, const CaptureError& b) { return a.kind_ == b.kind_; }

    private:
        Kind kind_;
    };

    static constexpr std::size_t maximumSamples = 1'920'000;  // 120 s at 16 kHz
    static constexpr std::size_t minimumSamples = 4'000;      // 0.25 s
    static constexpr float speechThreshold = 0.002f;
    static constexpr std::uint32_t tapBufferFrames = 2048;

    // `uptime` gives the system uptime in seconds for the level throttle.
    AudioCapture(std::unique_ptr<Platform::AudioEngine> engine, Platform::MicrophoneAuthorization& authorization,
                 std::function<double()> uptime = {});
    ~AudioCapture();
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;

    Platform::AudioEngine& engine() { return *engine_; }

    std::function<void(float level)> onLevel;
    std::function<void()> onLimit;
    std::function<void(std::span<const float> chunk)> onChunk;

    // With access granted and the engine idle, readies it for a quick start.
    void prewarm();
    // `retainSamples` false only reports levels and chunks (the microphone check).
    void start(bool retainSamples);
    std::vector<float> finish();
    void stopAndDiscard();
    std::optional<std::vector<float>> previewSnapshot(int maximumSeconds);

    struct Shared;

private:
    void end();

    std::unique_ptr<Platform::AudioEngine> engine_;
    Platform::MicrophoneAuthorization& authorization_;
    std::function<double()> uptime_;
    std::shared_ptr<Shared> shared_;
    bool installed_ = false;
};

} // namespace Hushwright
