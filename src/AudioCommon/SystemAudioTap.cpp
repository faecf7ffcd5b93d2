/*
 * Captures the system's sound through a process tap wrapped in an aggregate device, mixes each
 * block to mono, converts it to the wanted rate and hands it to a callback. activate() builds the
 * chain step by step and stop() takes it down in reverse, also after a start that failed halfway.
 * Device callbacks reach only the Shared part, by weak pointer. Audio blocks and the converter
 * belong to the IO queue, format and device listeners run on the control queue, and the figures
 * that threads share sit under statsLock.
 */
#include "AudioCommon/SystemAudioTap.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <random>

#include "AudioCommon/AudioDeviceLog.h"

namespace AudioCommon {

namespace {

std::string withStatus(const std::string& head, std::int32_t status, const std::string& tail) {
    return head + SystemAudioTap::describeOSStatus(status) + tail;
}

std::string randomUUID() {
    std::random_device device;
    // Two draws of the device form one 64-bit seed; the sixteen bytes are then the low bits of
    // successive generator outputs.
    std::mt19937_64 random((std::uint64_t(device()) << 32) ^ device());
    std::uint8_t bytes[16];
    for (auto& b : bytes) b = std::uint8_t(random());
    // Marks the value as a version 4 UUID: the high nibble of byte 6 becomes 4 and the top two
    // bits of byte 8 become binary 10. So 0xAB turns into 0x4B, and 0xFF into 0xBF.
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

// Always six decimals, so 48000 is logged as 48000.000000.
std::string printf6(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", v);
    return text;
}

} // namespace

// The status can be 0 here: activate() also fails when the call succeeds but yields object 0, and
// the text then shows a plain 0.
SystemAudioTapError SystemAudioTapError::processTranslationFailed(std::int32_t pid, std::int32_t status) {
    return {Kind::processTranslationFailed,
            withStatus("Cannot translate pid " + std::to_string(pid) + " to a Core Audio process object (", status,
                       "). The process may not have registered with the audio HAL yet.")};
}
SystemAudioTapError SystemAudioTapError::tapCreationFailed(std::int32_t status) {
    return {Kind::tapCreationFailed,
            withStatus("Creating the system audio process tap failed (", status,
                       "). System audio capture requires the host app to declare NSAudioCaptureUsageDescription and "
                       "the user to grant the macOS audio-recording permission.")};
}
SystemAudioTapError SystemAudioTapError::formatReadFailed(std::int32_t status) {
    return {Kind::formatReadFailed, withStatus("Reading the tap stream format failed (", status, ").")};
}
SystemAudioTapError SystemAudioTapError::aggregateCreationFailed(std::int32_t status) {
    return {Kind::aggregateCreationFailed,
            withStatus("Creating the private aggregate device for the tap failed (", status, ").")};
}
SystemAudioTapError SystemAudioTapError::ioProcCreationFailed(std::int32_t status) {
    return {Kind::ioProcCreationFailed, withStatus("Creating the aggregate device IO proc failed (", status, ").")};
}
SystemAudioTapError SystemAudioTapError::startFailed(std::int32_t status) {
    return {Kind::startFailed, withStatus("Starting the aggregate device failed (", status, ").")};
}
SystemAudioTapError SystemAudioTapError::resamplerUnavailable(double from, double to) {
    return {Kind::resamplerUnavailable, "Cannot create a resampler from " + SystemAudioTap::rateText(from) + " Hz to " +
                                            SystemAudioTap::rateText(to) + " Hz."};
}
SystemAudioTapError SystemAudioTapError::alreadyRunning() {
    return {Kind::alreadyRunning, "System audio capture is already running."};
}
SystemAudioTapError SystemAudioTapError::exclusionUnsupported() {
    return {Kind::exclusionUnsupported, "System audio capture cannot leave processes out here: the output's monitor "
                                        "carries the sound of every process."};
}

// Owned by the tap through a shared pointer, with only weak ones in the HAL callbacks, so a late
// callback finds either a live object or nothing.
struct SystemAudioTap::Shared {
    // Points at the HAL given to the constructor, which has to outlive the tap.
    Platform::SystemAudioHAL* hal = nullptr;
    // 0 means no tap exists. Atomic because the listeners test it on the control queue while
    // stop() clears it on another thread.
    std::atomic<std::uint32_t> tapID{0};

    mutable std::mutex statsLock;
    CaptureState captureState;  // the caller's thread, and a listener when the output goes
    // 0 until the format has been read and again after stop().
    double tapSampleRate = 0;
    // Frames are counted at the tap's rate, before any conversion.
    std::uint64_t framesCaptured = 0, nonSilentFrames = 0, deviceChanges = 0;
    float audioLevel = 0;

    // IO queue only.
    std::unique_ptr<Platform::AudioConverter> resampler;
    // The input rate the current converter was made for; a different one forces a new converter.
    double resamplerInputRate = 0;
    double targetSampleRate = 16000;
    std::function<void(const CapturedAudioChunk&)> onChunk;
    std::vector<float> output;

    // Called by activate() and by both listeners. It only stores the new rate; the next audio
    // block picks it up and resample() rebuilds the converter.
    void refreshTapFormat() {
        double rate = 0;
        const std::int32_t status = hal->readTapSampleRate(tapID, rate);
        // A call that succeeds but gives a zero, negative or NaN rate counts as a failure too,
        // because later steps divide by this value.
        if (status != 0 || !(rate > 0)) throw SystemAudioTapError::formatReadFailed(status);
        double old;
        {
            std::lock_guard guard(statsLock);
            old = tapSampleRate;
            tapSampleRate = rate;
        }
        // An old value of 0 is the first reading after a start, not a change, and is not logged.
        if (old != 0 && old != rate) {
            AudioDeviceLog::systemAudioTap().info("Tap sample rate changed: " + printf6(old) + " Hz → " + printf6(rate) +
                                                  " Hz");
        }
    }

    std::optional<std::vector<float>> resample(const std::vector<float>& samples, double rate) {
        // The converter is kept between blocks so that its filter state carries across their
        // borders. It is replaced only after the new one was made, so a failure leaves the old
        // pair of converter and rate intact.
        if (!resampler || rate != resamplerInputRate) {
            auto made = Platform::AudioConverter::make({rate, 1, Platform::SampleFormat::float32, false}, targetSampleRate);
            if (!made) {
                AudioDeviceLog::systemAudioTap().error("Resampler unavailable: " + printf6(rate) + " Hz → " +
                                                       printf6(targetSampleRate) + " Hz");
                return std::nullopt;
            }
            resampler = std::move(made);
            resamplerInputRate = rate;
        }
        // 480 samples from 48000 Hz to 16000 Hz need 160, plus 16 spare gives 176. The converter's
        // own estimate wins when it is larger.
        const double capacity = std::ceil(targetSampleRate * double(samples.size()) / rate) + 16;
        output.resize(std::max<std::size_t>(std::size_t(capacity), resampler->outputCapacity(samples.size())));
        const auto produced = resampler->convert(samples.data(), samples.size(), output);
        if (!produced) return std::nullopt;
        return std::vector<float>(output.begin(), output.begin() + std::ptrdiff_t(*produced));
    }

    // Accepts a single mono buffer, a single interleaved buffer, or several buffers taken as one
    // channel each. The level figures are updated even if no chunk can be delivered afterwards.
    void handleInput(const std::vector<Platform::HALAudioBuffer>& buffers, const Platform::HALTimeStamp& time) {
        std::vector<float> mono;
        auto floats = [](const Platform::HALAudioBuffer& b) {
            const auto* p = static_cast<const float*>(b.data);
            // Samples are 32-bit floats; leftover bytes that do not fill one are ignored.
            return std::span<const float>(p, b.byteSize / 4);
        };
        if (buffers.empty()) return;
        if (buffers.size() == 1 && buffers[0].channels <= 1) {
            if (!buffers[0].data || buffers[0].byteSize < 4) return;
            const auto f = floats(buffers[0]);
            mono.assign(f.begin(), f.end());
        } else if (buffers.size() == 1) {
            if (!buffers[0].data) return;
            mono = monoMixdown(floats(buffers[0]), int(buffers[0].channels));
        } else {
            std::vector<std::vector<float>> planar;
            for (const auto& b : buffers) {
                // A buffer without data is left out and so does not lower the average. One with
                // fewer than 4 bytes enters as an empty channel and does count in the divisor.
                if (!b.data) continue;
                const auto f = b.byteSize < 4 ? std::span<const float>() : floats(b);
                planar.emplace_back(f.begin(), f.end());
            }
            mono = monoMixdown(planar);
        }
        const std::size_t n = mono.size();
        if (n == 0) return;
        std::uint64_t loud = 0;
        float sum = 0;
        for (const float v : mono) {
            // Only samples above the threshold add to the sum, but the division is by all n. If
            // two of four samples pass, each at 0.5, the level is sqrt(0.5 / 4), about 0.354.
            if (std::fabs(v) > silenceThreshold) {
                ++loud;
                sum += v * v;
            }
        }
        double rate;
        {
            std::lock_guard guard(statsLock);
            framesCaptured += n;
            nonSilentFrames += loud;
            audioLevel = std::sqrt(sum / float(n));
            // Read once under the lock, so a format change arriving meanwhile affects the next
            // block and not half of this one.
            rate = tapSampleRate;
        }
        if (!(rate > 0) || !onChunk) return;
        // The time stamp's host time has meaning only when its flag is set; otherwise the chunk
        // carries none.
        const std::optional<std::uint64_t> hostTime =
            (time.flags & Platform::HALTimeStamp::hostTimeValid) ? std::optional(time.hostTime) : std::nullopt;
        // A copy: the callback may stop the capture, which releases onChunk while it runs.
        const auto callback = onChunk;
        if (rate == targetSampleRate) {
            callback(CapturedAudioChunk{std::move(mono), int(targetSampleRate), hostTime, 0, false});
            return;
        }
        auto resampled = resample(mono, rate);
        // The converter may give no output for a short block, in which case the callback is not
        // called.
        if (!resampled || resampled->empty()) return;
        callback(CapturedAudioChunk{std::move(*resampled), int(targetSampleRate), hostTime, 0, false});
    }
};

// Creates the shared part and the two queues only; the HAL is not called before a start.
SystemAudioTap::SystemAudioTap(Platform::SystemAudioHAL& hal, bool excludeCurrentProcess,
                               std::vector<std::int32_t> excludedPIDs)
    : hal_(hal), excludeCurrentProcess_(excludeCurrentProcess), excludedPIDs_(std::move(excludedPIDs)),
      shared_(std::make_shared<Shared>()),
      ioQueue_(std::make_unique<Platform::SerialExecutor>("audio.vendaro.system-audio-tap.io")),
      controlQueue_(std::make_unique<Platform::SerialExecutor>("audio.vendaro.system-audio-tap.control")) {
    shared_->hal = &hal_;
}

SystemAudioTap::~SystemAudioTap() {
    // Must come first: stop() removes the listeners and runs a step on the IO queue, so both
    // queues have to exist still.
    stop();
    controlQueue_.reset();
    ioQueue_.reset();
}

// Returns only after the step has run, which is why steps may capture the caller's locals by
// reference. Being queued, the step also runs after all blocks posted earlier.
void SystemAudioTap::onIOQueue(const std::function<void()>& step) {
    // From the chunk callback the IO queue is this thread: a synchronous hop would wait for itself.
    if (ioQueue_->isCurrent()) {
        step();
        return;
    }
    std::promise<void> done;
    ioQueue_->post([&] {
        step();
        done.set_value();
    });
    done.get_future().wait();
}

// Keeps the first occurrence of each pid in order: with 10, 20, 10 configured and 20 as the own
// pid, the result is 10, 20. A duplicate would otherwise be translated and listed twice.
std::vector<std::int32_t> SystemAudioTap::effectiveExcludedPIDs() const {
    std::vector<std::int32_t> all = excludedPIDs_;
    if (excludeCurrentProcess_) all.push_back(std::int32_t(::getpid()));
    std::vector<std::int32_t> out;
    for (const auto pid : all) {
        if (std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    }
    return out;
}

void SystemAudioTap::startTimestamped(int targetSampleRate, std::function<void(const CapturedAudioChunk&)> onChunk) {
    // A capture in the error state is refused as well; stop() has to be called before another
    // start.
    if (captureState().kind != CaptureState::Case::stopped) throw SystemAudioTapError::alreadyRunning();
    try {
        activate(double(targetSampleRate), std::move(onChunk));
    } catch (const std::exception& e) {
        // Releases whatever activate() had created. It also resets the capture state, so the error
        // is recorded after it, not before.
        stop();
        setCaptureState({CaptureState::Case::error, e.what()});
        throw;
    }
    {
        // Unless the output went away while starting.
        std::lock_guard guard(shared_->statsLock);
        if (shared_->captureState.kind == CaptureState::Case::stopped) shared_->captureState = {CaptureState::Case::running, {}};
    }
    AudioDeviceLog::systemAudioTap().info("System audio tap started, tap rate " + printf6(tapSampleRate()) + " Hz → " +
                                          std::to_string(targetSampleRate) + " Hz");
}

// Wraps the timestamped form and passes on the samples alone, dropping the host time.
void SystemAudioTap::start(int targetSampleRate, std::function<void(const std::vector<float>&)> onSamples) {
    startTimestamped(targetSampleRate,
                     [onSamples = std::move(onSamples)](const CapturedAudioChunk& c) { onSamples(c.samples); });
}

void SystemAudioTap::activate(double targetRate, std::function<void(const CapturedAudioChunk&)> onChunk) {
    {
        std::lock_guard guard(shared_->statsLock);
        // Reset at the start rather than in stop(), so the totals of a finished capture can still
        // be read.
        shared_->framesCaptured = shared_->nonSilentFrames = shared_->deviceChanges = 0;
    }
    onIOQueue([&] {
        // Set on the IO queue, where they are used, and before the device starts, so the first
        // block already finds its callback and rate.
        shared_->targetSampleRate = targetRate;
        shared_->onChunk = std::move(onChunk);
    });
    const auto pids = effectiveExcludedPIDs();
    // Never report an exclusion that does not happen.
    if (!pids.empty() && !hal_.canExcludeProcesses()) throw SystemAudioTapError::exclusionUnsupported();
    std::vector<std::uint32_t> processes;
    for (const auto pid : pids) {
        std::uint32_t object = 0;
        const std::int32_t status = hal_.translatePid(pid, object);
        // Object 0 is no process, whatever the status says; going on with it would leave the pid
        // unexcluded.
        if (status != 0 || object == 0) throw SystemAudioTapError::processTranslationFailed(pid, status);
        processes.push_back(object);
    }
    Platform::ProcessTapDescription description;
    description.excludedProcesses = processes;
    description.name = "audio.vendaro.system-audio-tap";
    description.uuid = randomUUID();
    // Kept until stop(). The same UUID goes into the aggregate's composition below, which is how
    // that device finds this tap.
    tapDescription_ = description;
    std::uint32_t tap = 0;
    if (const auto status = hal_.createProcessTap(description, tap); status != 0 || tap == 0) {
        throw SystemAudioTapError::tapCreationFailed(status);
    }
    // Each handle is stored as soon as it exists, so that stop() can release it when a later step
    // throws.
    tapID_ = tap;
    shared_->tapID = tap;
    // Has to precede the rate check below, which reads the value stored here.
    shared_->refreshTapFormat();
    // A rate the converter cannot reach would start a capture that delivers nothing.
    const double tapRate = tapSampleRate();
    // This converter is only a trial and is thrown away; the one in use is made by resample() at
    // the first block that needs it.
    if (tapRate != targetRate &&
        !Platform::AudioConverter::make({tapRate, 1, Platform::SampleFormat::float32, false}, targetRate)) {
        throw SystemAudioTapError::resamplerUnavailable(tapRate, targetRate);
    }
    std::uint32_t aggregate = 0;
    if (const auto status = hal_.createAggregateDevice(aggregateComposition(description.uuid, randomUUID()), aggregate);
        status != 0 || aggregate == 0) {
        throw SystemAudioTapError::aggregateCreationFailed(status);
    }
    aggregateID_ = aggregate;
    std::weak_ptr<Shared> weak = shared_;
    Platform::SystemAudioHAL::ListenerToken token = 0;
    hal_.addTapFormatListener(tapID_, *controlQueue_, [weak] {
        const auto self = weak.lock();
        // A notification that was already queued when stop() ran sees tap 0 and returns, instead
        // of reading the format of a destroyed tap.
        if (!self || self->tapID == 0) return;
        try {
            self->refreshTapFormat();
        } catch (const std::exception& e) {
            AudioDeviceLog::systemAudioTap().error(std::string("Tap format re-read failed: ") + e.what());
        }
    }, token);
    formatListener_ = token;
    hal_.addDefaultOutputListener(*controlQueue_, [weak] {
        const auto self = weak.lock();
        if (!self || self->tapID == 0) return;
        {
            std::lock_guard guard(self->statsLock);
            // Counted before the format is read again, so a change that leaves no usable output is
            // included.
            ++self->deviceChanges;
        }
        try {
            self->refreshTapFormat();
        } catch (const std::exception& e) {
            AudioDeviceLog::systemAudioTap().error(std::string("Tap format re-read after device change failed: ") +
                                                   e.what());
            // No output left to record: the capture no longer runs, and says so.
            std::lock_guard guard(self->statsLock);
            // Only a running capture turns into an error, so a stopped state or an earlier error
            // message is not overwritten.
            if (self->captureState.kind == CaptureState::Case::running) {
                self->captureState = {CaptureState::Case::error,
                                      "System audio capture stopped: there is no output device to record."};
            }
        }
    }, token);
    defaultDeviceListener_ = token;
    std::optional<std::uint64_t> proc;
    // Blocks arrive on the IO queue, the same one onIOQueue() uses, so handleInput() never
    // overlaps a step that swaps the callback or converter.
    const auto status = hal_.createIOProc(
        aggregateID_, *ioQueue_,
        [weak](const std::vector<Platform::HALAudioBuffer>& input, const Platform::HALTimeStamp& time) {
            if (const auto self = weak.lock()) self->handleInput(input, time);
        },
        proc);
    if (status != 0 || !proc) throw SystemAudioTapError::ioProcCreationFailed(status);
    ioProcID_ = proc;
    // The last step, since blocks may arrive from here on, even before the state is set to
    // running.
    if (const auto started = hal_.startDevice(aggregateID_, *ioProcID_); started != 0) {
        throw SystemAudioTapError::startFailed(started);
    }
}

// Each handle is tested and then cleared, so a second call, or one after a partial start, skips
// what isn't there. It may be called from the chunk callback.
void SystemAudioTap::stop() {
    if (formatListener_ && tapID_ != 0) hal_.removeListener(*formatListener_);
    formatListener_.reset();
    if (defaultDeviceListener_) hal_.removeListener(*defaultDeviceListener_);
    defaultDeviceListener_.reset();
    // The order follows the dependencies: the device is stopped before its IO proc goes, the proc
    // goes before the aggregate that holds it, and the tap that the aggregate refers to goes last.
    if (ioProcID_ && aggregateID_ != 0) {
        hal_.stopDevice(aggregateID_, *ioProcID_);
        hal_.destroyIOProc(aggregateID_, *ioProcID_);
    }
    ioProcID_.reset();
    if (aggregateID_ != 0) hal_.destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
    if (tapID_ != 0) hal_.destroyProcessTap(tapID_);
    tapID_ = 0;
    shared_->tapID = 0;
    tapDescription_.reset();
    // After every IO block already queued, so no chunk follows stop().
    onIOQueue([&] {
        // A later start gets a fresh converter, so no filter state from this capture leaks into
        // the next.
        shared_->resampler.reset();
        shared_->resamplerInputRate = 0;
        shared_->onChunk = nullptr;
    });
    {
        std::lock_guard guard(shared_->statsLock);
        // Back to 0, so that the next start treats its rate as a first reading. The frame and
        // device-change counts are kept.
        shared_->tapSampleRate = 0;
        shared_->audioLevel = 0;
        shared_->captureState = {};
    }
}

// Takes the same path as a block from the device, but on the calling thread. As the converter and
// callback are otherwise used on the IO queue, it must not run alongside a live capture.
void SystemAudioTap::handleInput(const std::vector<Platform::HALAudioBuffer>& buffers, const Platform::HALTimeStamp& time) {
    shared_->handleInput(buffers, time);
}

SystemAudioTap::CaptureState SystemAudioTap::captureState() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->captureState;
}
void SystemAudioTap::setCaptureState(CaptureState state) {
    std::lock_guard guard(shared_->statsLock);
    shared_->captureState = std::move(state);
}
double SystemAudioTap::tapSampleRate() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->tapSampleRate;
}
std::uint64_t SystemAudioTap::framesCaptured() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->framesCaptured;
}
std::uint64_t SystemAudioTap::nonSilentFrames() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->nonSilentFrames;
}
// The level of the latest non-empty block, not an average over the capture.
float SystemAudioTap::audioLevel() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->audioLevel;
}
std::uint64_t SystemAudioTap::deviceChanges() const {
    std::lock_guard guard(shared_->statsLock);
    return shared_->deviceChanges;
}

// Averages each frame: 0.2, 0.4, 0.6, 0.8 in two channels becomes 0.3, 0.7. A trailing incomplete
// frame is ignored, so five samples in two channels give two frames, and fewer samples than
// channels give none.
std::vector<float> SystemAudioTap::monoMixdown(std::span<const float> interleaved, int channels) {
    if (channels < 2) return {interleaved.begin(), interleaved.end()};
    if (interleaved.size() < std::size_t(channels)) return {};
    const std::size_t frames = interleaved.size() / std::size_t(channels);
    const float scale = 1.0f / float(channels);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c) sum += interleaved[i * std::size_t(channels) + std::size_t(c)];
        out[i] = sum * scale;
    }
    return out;
}

// Channels may differ in length; the result is as long as the longest and shorter ones count as
// silence past their end. Channels 1, 1 and 1 alone sum to 2, 1 and give 1, 0.5. A single channel
// is returned unchanged.
std::vector<float> SystemAudioTap::monoMixdown(const std::vector<std::vector<float>>& planar) {
    if (planar.empty()) return {};
    std::size_t length = 0;
    for (const auto& c : planar) length = std::max(length, c.size());
    if (length == 0) return {};
    if (planar.size() == 1) return planar[0];
    std::vector<float> out(length, 0.0f);
    for (const auto& c : planar) {
        for (std::size_t i = 0; i < c.size(); ++i) out[i] += c[i];
    }
    const float scale = 1.0f / float(planar.size());
    for (auto& v : out) v *= scale;
    return out;
}

// The entry under taps names the tap by the UUID of its description, so both must come from the
// same start. The device's own uid is a separate random one, which keeps successive aggregates
// distinct.
nlohmann::json SystemAudioTap::aggregateComposition(const std::string& tapUUID, const std::string& aggregateUID) {
    return {{"name", "vendaro system audio tap"},
            {"uid", aggregateUID},
            {"private", true},
            {"stacked", false},
            {"tapautostart", true},
            {"taps", nlohmann::json::array({{{"uid", tapUUID}, {"drift", true}}})}};
}

// Core Audio codes are often four characters packed into an integer, highest byte first:
// 2003329396 is 0x77686174 and prints as 'what' (2003329396). If a byte is not printable ASCII the
// number stands alone, as with -50.
std::string SystemAudioTap::describeOSStatus(std::int32_t status) {
    const auto u = std::uint32_t(status);
    const char chars[4] = {char(u >> 24), char((u >> 16) & 0xFF), char((u >> 8) & 0xFF), char(u & 0xFF)};
    bool printable = true;
    // The cast matters where char is signed: bytes from 0x80 up would otherwise compare as
    // negative numbers.
    for (const char c : chars) printable &= (unsigned char)c >= 0x20 && (unsigned char)c <= 0x7E;
    if (!printable) return std::to_string(status);
    return "'" + std::string(chars, 4) + "' (" + std::to_string(status) + ")";
}

std::string SystemAudioTap::rateText(double rate) {
    char buffer[64];
    // Gives the shortest text that reads back as the same double, without locale or padding.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, rate);
    std::string text(buffer, result.ptr);
    // A whole number gets a decimal, so 44100 becomes 44100.0 while 44100.5 stays. Exponent forms
    // such as 1e+05 are caught by the e, and inf and nan by the n, and are left as they are.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

} // namespace AudioCommon
