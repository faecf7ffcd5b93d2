#pragma once
// Records what the desktop plays: the mixed output of every process, mono, resampled
// to the caller's rate and delivered as chunks on a serial queue of its own.
//
//   SystemAudioTap tap(hal, /*excludeCurrentProcess=*/true, {});
//   tap.startTimestamped(16000, [](const CapturedAudioChunk& c) { ... });   // on the IO queue
//   tap.stop();                          // no chunk arrives after it returns; may be called from the callback
//
// A failed start tears down what it made, leaves captureState() in error with the
// description and throws SystemAudioTapError; start again only after stop(). An output
// that goes away while running is a device change; when none is left to record, the
// state turns to error as well.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AudioCommon/AudioModels.h"
#include "Platform/AudioConverter.h"
#include "Platform/SerialExecutor.h"
#include "Platform/SystemAudioHAL.h"

namespace AudioCommon {

class SystemAudioTapError : public std::runtime_error {
public:
    enum class Kind {
        processTranslationFailed,
        tapCreationFailed,
        formatReadFailed,
        aggregateCreationFailed,
        ioProcCreationFailed,
        startFailed,
        resamplerUnavailable,
        alreadyRunning,
        exclusionUnsupported,
    };
    static SystemAudioTapError processTranslationFailed(std::int32_t pid, std::int32_t status);
    static SystemAudioTapError tapCreationFailed(std::int32_t status);
    static SystemAudioTapError formatReadFailed(std::int32_t status);
    static SystemAudioTapError aggregateCreationFailed(std::int32_t status);
    static SystemAudioTapError ioProcCreationFailed(std::int32_t status);
    static SystemAudioTapError startFailed(std::int32_t status);
    static SystemAudioTapError resamplerUnavailable(double from, double to);
    static SystemAudioTapError alreadyRunning();
    // Processes were to be left out, and the HAL cannot do that.
    static SystemAudioTapError exclusionUnsupported();
    Kind kind() const { return kind_; }

private:
    SystemAudioTapError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

class SystemAudioTap {
public:
    struct CaptureState {
        enum class Case { error, stopped, running };
        Case kind = Case::stopped;
        std::string message;
        friend bool operator==(const CaptureState&, const CaptureState&) = default;
    };
    static constexpr float silenceThreshold = 1e-6f;

    SystemAudioTap(Platform::SystemAudioHAL& hal, bool excludeCurrentProcess, std::vector<std::int32_t> excludedPIDs);
    ~SystemAudioTap();
    SystemAudioTap(const SystemAudioTap&) = delete;
    SystemAudioTap& operator=(const SystemAudioTap&) = delete;

    void startTimestamped(int targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk);
    void start(int targetSampleRate, std::function<void(const std::vector<float>&)> onSamples);
    void stop();

    CaptureState captureState() const;
    double tapSampleRate() const;
    std::uint64_t framesCaptured() const;
    std::uint64_t nonSilentFrames() const;
    float audioLevel() const;
    std::uint64_t deviceChanges() const;
    std::vector<std::int32_t> effectiveExcludedPIDs() const;

    static std::vector<float> monoMixdown(std::span<const float> interleaved, int channels);
    static std::vector<float> monoMixdown(const std::vector<std::vector<float>>& planar);
    static nlohmann::json aggregateComposition(const std::string& tapUUID, const std::string& aggregateUID);
    static std::string describeOSStatus(std::int32_t status);
    // The shortest decimal that reads back as `rate`, with ".0" on whole numbers.
    static std::string rateText(double rate);

    // One IO cycle (runs on the IO queue; public for benchmarks).
    void handleInput(const std::vector<Platform::HALAudioBuffer>& buffers, const Platform::HALTimeStamp& time);

    struct Shared;

private:
    void activate(double targetRate, std::function<void(const CapturedAudioChunk&)> onChunk);
    void refreshTapFormat();
    void onIOQueue(const std::function<void()>& step);
    void setCaptureState(CaptureState state);

    Platform::SystemAudioHAL& hal_;
    bool excludeCurrentProcess_;
    std::vector<std::int32_t> excludedPIDs_;
    std::uint32_t tapID_ = 0;
    std::uint32_t aggregateID_ = 0;
    std::optional<std::uint64_t> ioProcID_;
    std::optional<Platform::ProcessTapDescription> tapDescription_;
    std::optional<Platform::SystemAudioHAL::ListenerToken> formatListener_, defaultDeviceListener_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Platform::SerialExecutor> ioQueue_;
    std::unique_ptr<Platform::SerialExecutor> controlQueue_;
};

} // namespace AudioCommon
