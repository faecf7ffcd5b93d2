/*
 * Turns microphone buffers from the audio engine into converted float samples and decides at the
 * end whether they are worth transcribing. start() gives the tap its own context, which converts
 * each buffer on the audio thread, appends to the mutex-guarded Shared state and calls the
 * callbacks. finish() drains and stops the engine and takes the samples out, while
 * stopAndDiscard() drops them. A random generation, renewed by start() and end(), ties a tap to
 * its recording, so a late buffer cannot write into the next one.
 */
#include "Hushwright/Input/AudioCapture.h"

#include <chrono>
#include <cmath>

#include "Platform/AudioConverter.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/MicrointeractionState.h"
#include "VoiceCore/PreviewAudioWindow.h"

namespace Hushwright {

std::string_view AudioCapture::CaptureError::description(Kind kind) {
    switch (kind) {
    // No desktop asks the user to allow a microphone: what is refused is a
    // recording with no microphone to record from.
    case permissionDenied: return "録音に使えるマイクが見つかりません。入力デバイスを確認してください。";
    case unavailable: return "マイクの入力形式を取得できません。入力デバイスを確認してください。";
    case conversion: return "音声形式の変換に失敗しました。";
    case tooShort: return "録音が短すぎます。もう一度話してください。";
    case noSpeech: return "音声が小さいか無音のため、文字起こししていません。マイクを確認してください。";
    }
    return {};
}

struct AudioCapture::Shared {
    std::mutex lock;
    std::vector<float> samples;
    VoiceCore::RecordingLevelThrottle levelThrottle;
    bool conversionFailed = false;
    bool active = false;
    VoiceCore::UUID generation = VoiceCore::UUID::random();
};

namespace {

// Everything one recording's tap needs, owned by the tap block.
struct TapContext {
    std::weak_ptr<AudioCapture::Shared> shared;
    std::unique_ptr<Platform::AudioConverter> converter;
    std::vector<float> output;
    VoiceCore::UUID generation;
    bool retainSamples = false;
    std::function<void(float)> onLevel;
    std::function<void(std::span<const float>)> onChunk;
    std::function<void()> onLimit;
    std::function<double()> uptime;

    void process(const Platform::AudioBuffer& buffer) {
        // The tap holds the state weakly, so a buffer arriving after the AudioCapture is gone ends
        // here; otherwise the state stays alive for the rest of this call.
        auto capture = shared.lock();
        if (!capture) return;

        std::optional<std::size_t> converted;
        if (buffer.endOfStream) {
            converted = converter->flush(output);
        } else if (buffer.format == converter->inputFormat() && buffer.data) {
            std::size_t capacity = converter->outputCapacity(buffer.frameLength);
            if (output.size() < capacity) output.resize(capacity);  // only for an oversized buffer
            converted = converter->convert(buffer.data, buffer.frameLength, output);
        }
        // Empty means that the converter failed, the buffer's format is not the one the converter
        // was made for, or there is no data. One such buffer makes finish() refuse the whole
        // recording, as only start() clears the flag.
        if (!converted) {
            std::lock_guard guard(capture->lock);
            if (capture->generation == generation) capture->conversionFailed = true;
            return;
        }
        const std::size_t frames = *converted;
        if (frames == 0) return;

        float sumOfSquares = 0;
        for (std::size_t i = 0; i < frames; ++i) sumOfSquares += output[i] * output[i];

        std::optional<float> level;
        std::size_t chunk = 0;
        bool limitReached = false;
        {
            std::lock_guard guard(capture->lock);
            if (!capture->active || capture->generation != generation) return;
            auto& samples = capture->samples;
            // The inner min keeps the unsigned subtraction from wrapping. With 1,919,000 samples
            // held and 2,000 new frames, room is 1,000, so 1,000 frames are kept, the limit is
            // reached and the rest is dropped. Without retainSamples nothing is appended and the
            // limit never triggers.
            std::size_t room = AudioCapture::maximumSamples - std::min(samples.size(), AudioCapture::maximumSamples);
            chunk = std::min(frames, room);
            if (retainSamples) samples.insert(samples.end(), output.begin(), output.begin() + long(chunk));
            if (samples.size() >= AudioCapture::maximumSamples) {
                capture->active = false;
                limitReached = true;
            }
            float rms = std::sqrt(sumOfSquares / float(frames));
            level = capture->levelThrottle.sample(rms, uptime());
        }
        // The mutex is not recursive, so a callback that took it again, as previewSnapshot() does,
        // would deadlock inside the block above. onLimit comes last, after the final chunk;
        // reaching the limit does not stop the engine by itself.
        if (level && onLevel) onLevel(*level);
        if (chunk > 0 && onChunk) onChunk(std::span<const float>(output.data(), chunk));
        if (limitReached && onLimit) onLimit();
    }
};

double steadyUptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

AudioCapture::AudioCapture(std::unique_ptr<Platform::AudioEngine> engine,
                           Platform::MicrophoneAuthorization& authorization, std::function<double()> uptime)
    : engine_(std::move(engine)), authorization_(authorization),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(steadyUptime)),
      shared_(std::make_shared<Shared>()) {}

AudioCapture::~AudioCapture() {
    engine_->stop();
    if (installed_) engine_->removeTap();
}

void AudioCapture::prewarm() {
    if (!authorization_.isAuthorized() || engine_->isRunning()) return;
    (void)engine_->inputFormat();
    engine_->prepare();
}

void AudioCapture::start(bool retainSamples) {
    if (!authorization_.isAuthorized()) throw CaptureError(CaptureError::permissionDenied);
    // Comes after the permission check, so a refused start leaves a running recording alone;
    // otherwise the old tap is gone before a new one goes in.
    stopAndDiscard();

    auto format = engine_->inputFormat();
    if (!format.usable()) throw CaptureError(CaptureError::unavailable);
    auto converter = Platform::AudioConverter::make(format);
    if (!converter) throw CaptureError(CaptureError::unavailable);

    auto context = std::make_shared<TapContext>();
    {
        std::lock_guard guard(shared_->lock);
        shared_->samples.clear();
        // Appending on the audio thread never reallocates.
        if (retainSamples) shared_->samples.reserve(maximumSamples);
        shared_->levelThrottle.reset();
        shared_->conversionFailed = false;
        shared_->active = true;
        shared_->generation = VoiceCore::UUID::random();
        context->generation = shared_->generation;
    }
    context->shared = shared_;
    context->output.resize(converter->outputCapacity(tapBufferFrames));
    context->converter = std::move(converter);
    context->retainSamples = retainSamples;
    context->onLevel = onLevel;
    context->onChunk = onChunk;
    context->onLimit = onLimit;
    context->uptime = uptime_;

    // The context must be complete by now, since the audio thread reads it without a lock. Sharing
    // it keeps the lambda copyable although the context owns a unique converter.
    engine_->installTap(tapBufferFrames, format,
                        [context](const Platform::AudioBuffer& buffer) { context->process(buffer); });
    installed_ = true;

    engine_->prepare();
    try {
        engine_->start();
    } catch (...) {
        // installed_ is already true, so this also removes the tap before the engine's exception
        // goes on to the caller.
        stopAndDiscard();
        throw;
    }
}

void AudioCapture::end() {
    {
        // Closing the state before stopping the engine makes process() drop whatever still comes
        // in.
        std::lock_guard guard(shared_->lock);
        shared_->active = false;
        shared_->generation = VoiceCore::UUID::random();
        shared_->levelThrottle.reset();
    }
    engine_->stop();
    if (installed_) {
        engine_->removeTap();
        installed_ = false;
    }
}

std::vector<float> AudioCapture::finish() {
    // What the device and the resampler still hold belongs to this recording.
    if (installed_ && engine_->isRunning()) engine_->drain();
    // Must follow the drain: it renews the generation, after which process() would reject the
    // drained buffers.
    end();
    std::vector<float> samples;
    bool failed;
    {
        std::lock_guard guard(shared_->lock);
        shared_->active = false;
        samples.swap(shared_->samples);
        failed = shared_->conversionFailed;
    }
    // A failed conversion is reported before length and loudness, which say little in that case.
    // 3,999 samples are refused and 4,000 pass; then a single sample beyond 0.002 in either
    // direction counts as speech.
    if (failed) throw CaptureError(CaptureError::conversion);
    if (samples.size() < minimumSamples) throw CaptureError(CaptureError::tooShort);
    bool heard = false;
    for (float s : samples)
        if (std::fabs(s) > speechThreshold) {
            heard = true;
            break;
        }
    if (!heard) throw CaptureError(CaptureError::noSpeech);
    return samples;
}

void AudioCapture::stopAndDiscard() {
    end();
    std::lock_guard guard(shared_->lock);
    shared_->active = false;
    shared_->samples.clear();
}

std::optional<std::vector<float>> AudioCapture::previewSnapshot(int maximumSeconds) {
    // Held through the call because the span looks straight into the buffer that the audio thread
    // appends to.
    std::lock_guard guard(shared_->lock);
    return VoiceCore::PreviewAudioWindow::snapshot(std::span<const float>(shared_->samples), shared_->active,
                                                   shared_->conversionFailed, maximumSeconds);
}

} // namespace Hushwright
