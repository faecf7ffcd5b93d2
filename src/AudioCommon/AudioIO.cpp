/*
 * Captures the microphone through a platform engine and passes its sound to a callback as mono
 * float at the requested rate. On the capture thread a buffer goes from the engine's tap to
 * Tap::handle, which extracts the first channel, resamples it, updates the level and calls back. A
 * start builds engine and tap in local variables and stores them only once the engine runs, so a
 * failed start leaves no half-built capture. The microphone state is guarded by a mutex, and a run
 * number keeps a device-lost handler from touching a later capture.
 */
#include "AudioCommon/AudioIO.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "AudioCommon/AudioDeviceLog.h"

namespace AudioCommon {

using Platform::AudioFormat;
using Platform::SampleFormat;

void copyFirstChannel(const Platform::AudioBuffer& buffer, std::vector<float>& out) {
    out.clear();
    if (!buffer.data || buffer.frameLength == 0 || buffer.format.channels == 0) return;
    out.resize(buffer.frameLength);
    // Planar buffers keep channel 0 first; interleaved ones take every channels-th sample.
    const std::size_t stride = buffer.format.interleaved ? buffer.format.channels : 1;
    const auto* bytes = static_cast<const unsigned char*>(buffer.data);
    for (std::size_t i = 0; i < buffer.frameLength; ++i) {
        // With interleaved stereo the stride is 2, so frame 3 sits at sample 6: byte 24 for
        // float32, byte 12 for int16.
        const std::size_t at = i * stride;
        switch (buffer.format.sampleFormat) {
        case SampleFormat::float32: {
            float v;
            // Copied bytewise because a plain byte pointer does not promise the alignment a float
            // needs.
            std::memcpy(&v, bytes + at * 4, 4);
            out[i] = v;
            break;
        }
        case SampleFormat::int16: {
            std::int16_t v;
            std::memcpy(&v, bytes + at * 2, 2);
            // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; the largest value, 32767,
            // stays just below 1.
            out[i] = float(v) / 32768.0f;
            break;
        }
        case SampleFormat::int32: {
            std::int32_t v;
            std::memcpy(&v, bytes + at * 4, 4);
            out[i] = float(double(v) / 2147483648.0);
            break;
        }
        }
    }
}

// The part of a capture that the engine's callback works on. It lives apart from AudioIO so that
// the callback can hold it weakly; only the level is atomic, because audioLevel() reads it while
// the capture thread writes it.
struct AudioIO::Tap {
    std::unique_ptr<Platform::AudioConverter> converter;  // capture thread only
    double inputRate = 0;
    int targetRate = 0;
    std::function<void(const CapturedAudioChunk&)> onChunk;
    std::atomic<float> level{0};
    std::vector<float> mono;

    void handle(const Platform::AudioBuffer& buffer, std::optional<std::uint64_t> hostTime) {
        if (buffer.endOfStream) return;
        copyFirstChannel(buffer, mono);
        if (mono.empty()) return;
        // A failed conversion and an empty result are both skipped: the callback is not called and
        // the level keeps its last value.
        auto samples = resampleMicrophoneBuffer(mono, inputRate, *converter);
        if (!samples || samples->empty()) return;
        float sum = 0;
        for (const float v : *samples) sum += v * v;
        // Root mean square of the resampled chunk: samples 0.5 and -0.5 sum to 0.5, average 0.25
        // and give 0.5. It has to be computed before the samples are moved into the chunk below.
        level = std::sqrt(sum / float(std::max<std::size_t>(samples->size(), 1)));
        onChunk(CapturedAudioChunk{std::move(*samples), targetRate, hostTime, 0, false});
    }
};

// The player receives factory_, not the parameter, which has been moved from by then. This relies
// on factory_ being declared before player_ in the class.
AudioIO::AudioIO(Platform::MainQueue& mainQueue, Platform::AudioDeviceEngineFactory factory, bool enableAEC,
                 double playbackSampleRate, bool enablePlayback)
    : factory_(std::move(factory)), player_(mainQueue, factory_), enableAEC_(enableAEC),
      enablePlayback_(enablePlayback), playbackSampleRate_(playbackSampleRate) {}

AudioIO::~AudioIO() { stopMicrophone(); }

float AudioIO::audioLevel() const { return tap_ ? tap_->level.load() : 0.0f; }

namespace {

AudioIO::MicrophoneState lostMicrophone() { return AudioIO::MicrophoneState::error("The microphone is no longer available"); }

} // namespace

AudioIO::MicrophoneState AudioIO::microphoneState() const {
    std::lock_guard guard(state_->mutex);
    return state_->state;
}

void AudioIO::setState(MicrophoneState state) {
    std::lock_guard guard(state_->mutex);
    state_->state = std::move(state);
}

// The state is set before the throw, so a caller that catches the error already finds the same
// message in microphoneState().
void AudioIO::fail(const std::string& message) {
    setState(MicrophoneState::error(message));
    throw AudioDeviceError(message);
}

// Going from 48000 to 16000 Hz, 1024 frames give ceil(341.33) + 16 = 358.
std::uint32_t AudioIO::outputCapacity(double inputRate, double targetRate, std::uint32_t frames) {
    const double capacity = std::ceil(targetRate / inputRate * double(frames)) + 16;
    // Written as a negation so that NaN, for example from 0 frames at an input rate of 0, also
    // ends up here.
    if (!(capacity >= 0)) return 16;
    return capacity >= 4294967295.0 ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(capacity);
}

std::optional<std::vector<float>> AudioIO::resampleMicrophoneBuffer(std::span<const float> mono, double inputRate,
                                                                    Platform::AudioConverter& converter) {
    const auto capacity = outputCapacity(inputRate, converter.outputRate(), std::uint32_t(mono.size()));
    // Takes the larger of the two estimates, so the converter gets at least the room it asks for
    // itself; the vector is then cut to what was really produced.
    std::vector<float> out(std::max<std::size_t>(capacity, converter.outputCapacity(mono.size())));
    const auto produced = converter.convert(mono.data(), mono.size(), out);
    if (!produced) return std::nullopt;
    out.resize(std::min<std::size_t>(*produced, out.size()));
    return out;
}

void AudioIO::startMicrophone(int targetSampleRate, std::function<void(const std::vector<float>&)> onSamples) {
    startMicrophoneTimestamped(targetSampleRate,
                               [onSamples = std::move(onSamples)](const CapturedAudioChunk& c) { onSamples(c.samples); });
}

void AudioIO::startMicrophoneTimestamped(int targetSampleRate,
                                         std::function<void(const CapturedAudioChunk&)> onChunk) {
    // Ends a running capture first, which also clears an error left by an earlier start.
    stopMicrophone();
    auto engine = factory_();
    if (enableAEC_) {
        try {
            engine->setVoiceProcessingEnabled(true);
        } catch (const std::exception& e) {
            setState(MicrophoneState::error(std::string("Cannot enable acoustic echo cancellation: ") + e.what()));
            throw;
        }
        // Ducking of other audio has no counterpart here.
    }
    const AudioFormat hardware = engine->inputFormat();
    // The negated comparison also rejects a NaN rate, which a plain "<= 0" would let through.
    if (!(hardware.sampleRate > 0) || !std::isfinite(hardware.sampleRate) || hardware.channels == 0) {
        fail("Cannot create mono format");
    }
    const AudioFormat mono{hardware.sampleRate, 1, SampleFormat::float32, false};
    if (targetSampleRate < 1 || targetSampleRate > Platform::maximumSampleRate) fail("Cannot create target format");
    auto tap = std::make_shared<Tap>();
    tap->converter = Platform::AudioConverter::make(mono, double(targetSampleRate));
    if (!tap->converter) fail("Cannot create resampler");
    tap->inputRate = hardware.sampleRate;
    tap->targetRate = targetSampleRate;
    tap->onChunk = std::move(onChunk);

    // The engine's callback must not keep the tap alive. Once the tap is released, late buffers
    // find nothing to lock, while a call already in progress holds its own reference until it
    // returns.
    std::weak_ptr<Tap> weak = tap;
    engine->installTap(1024, hardware, [weak](const Platform::AudioBuffer& buffer, std::optional<std::uint64_t> time) {
        if (const auto self = weak.lock()) self->handle(buffer, time);
    });
    if (enablePlayback_) {
        const double rate = playbackSampleRate_;
        if (!(rate > 0) || !std::isfinite(rate)) {
            engine->removeTap();
            fail("Cannot create playback format");
        }
        player_.attach(*engine, AudioFormat{rate, 1, SampleFormat::float32, false});
    }
    std::uint64_t run;
    {
        std::lock_guard guard(state_->mutex);
        run = ++state_->run;
        state_->lost = false;
    }
    // The microphone unplugged mid-capture (with no other to take its place): not running
    // any more. A lost output concerns the player, whose stall rule ends its generation.
    engine->setDeviceLostHandler([weak = std::weak_ptr<StateBox>(state_), run](Platform::DeviceLoss side) {
        const auto box = weak.lock();
        if (!box || side != Platform::DeviceLoss::input) return;
        std::lock_guard guard(box->mutex);
        if (box->run != run) return;
        box->lost = true;
        if (box->state.kind == MicrophoneState::Case::running) box->state = lostMicrophone();
    });
    try {
        engine->start();
    } catch (const std::exception& e) {
        // engine_ is not set yet, so stopMicrophone() could not undo this start. The player has to
        // be detached here, before the rethrow destroys the local engine.
        engine->setDeviceLostHandler(nullptr);
        setState(MicrophoneState::error(enableAEC_ ? std::string("Cannot start acoustic echo cancellation: ") + e.what()
                                                   : std::string(e.what())));
        engine->removeTap();
        if (enablePlayback_) player_.detach(*engine);
        throw;
    }
    engine_ = std::move(engine);
    tap_ = std::move(tap);
    {
        // Checking for a loss and entering the running state happen under one lock, so a loss is
        // either seen here or finds the running state and changes it.
        std::lock_guard guard(state_->mutex);
        // Lost while starting: the handler found no running state to turn into an error.
        state_->state = state_->lost ? lostMicrophone() : MicrophoneState{MicrophoneState::Case::running, {}};
    }
    char rateText[64];
    std::snprintf(rateText, sizeof rateText, "on at %.1fHz", playbackSampleRate_);
    AudioDeviceLog::audioIO().info("Microphone started at " + std::to_string(targetSampleRate) + "Hz, playback " +
                                   (enablePlayback_ ? std::string(rateText) : std::string("off")) + ", AEC " +
                                   (enableAEC_ ? "on" : "off"));
}

// Callbacks are cut off and the player detached while the engine still exists. Without an engine,
// only the run number and the state change.
void AudioIO::stopMicrophone() {
    if (engine_) {
        engine_->setDeviceLostHandler(nullptr);
        engine_->removeTap();
        if (enablePlayback_) player_.detach(*engine_);
        engine_->stop();
    }
    engine_.reset();
    tap_.reset();
    std::lock_guard guard(state_->mutex);
    ++state_->run;
    state_->state = {};
}

} // namespace AudioCommon
