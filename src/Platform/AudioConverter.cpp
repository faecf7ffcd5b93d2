/*
 * Averages the channels of each buffer into a mono float scratch buffer and passes that through
 * one soxr stream, or copies it straight out when the input and output rates are equal. make()
 * checks the format and sets up the stream, convert() feeds it in chunks that fit the scratch
 * buffer, and flush() ends it and resets it for the next recording. The stream keeps filter state
 * between calls, so buffers have to arrive in capture order.
 */
#include "Platform/AudioConverter.h"

#include <soxr.h>

#include <cmath>
#include <cstring>

namespace Platform {

std::size_t AudioFormat::bytesPerFrame() const {
    std::size_t sample = sampleFormat == SampleFormat::int16 ? 2 : 4;
    return sample * channels;
}

struct AudioConverter::Resampler {
    soxr_t handle = nullptr;
    double ratio = 1;  // output rate / input rate
    double outputRate = 0;
    bool passThrough = false;
    ~Resampler() {
        if (handle) soxr_delete(handle);
    }
};

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& input, double outputRate) {
    // usable() already fails a NaN rate, because NaN > 0 is false; isfinite() is there for
    // infinity.
    if (!input.usable() || !std::isfinite(input.sampleRate) || input.channels > 64) return nullptr;
    // Both tests are negated so that a NaN rate, which fails these comparisons, is refused too.
    if (!(outputRate > 0) || !(outputRate <= maximumSampleRate)) return nullptr;
    // mixDown() reads the samples of a frame side by side, so planar input passes only with one
    // channel, where both layouts are the same.
    if (!input.interleaved && input.channels != 1) return nullptr;
    auto resampler = std::make_unique<Resampler>();
    resampler->ratio = outputRate / input.sampleRate;
    resampler->outputRate = outputRate;
    resampler->passThrough = input.sampleRate == outputRate;
    if (!resampler->passThrough) {
        soxr_error_t error = nullptr;
        auto io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        auto quality = soxr_quality_spec(SOXR_HQ, 0);
        resampler->handle =
            soxr_create(input.sampleRate, outputRate, 1, &error, &io, &quality, nullptr);
        if (error || !resampler->handle) return nullptr;
    }
    return std::unique_ptr<AudioConverter>(new AudioConverter(input, std::move(resampler)));
}

AudioConverter::AudioConverter(const AudioFormat& input, std::unique_ptr<Resampler> resampler)
    : input_(input), resampler_(std::move(resampler)), mono_(maximumInputFrames) {}

AudioConverter::~AudioConverter() = default;

double AudioConverter::outputRate() const { return resampler_->outputRate; }

std::size_t AudioConverter::outputCapacity(std::size_t inputFrames) const {
    // From 48 kHz to 16 kHz, 2048 frames give ceil(682.67) + 128 = 811.
    return static_cast<std::size_t>(std::ceil(double(inputFrames) * resampler_->ratio)) + 128;
}

namespace {
inline float finiteOrSilence(float v) { return std::isfinite(v) ? v : 0.0f; }

template <class T>
T load(const unsigned char* p) {
    T v;
    // Copying the bytes avoids a misaligned read, since the caller's pointer carries no alignment
    // guarantee.
    std::memcpy(&v, p, sizeof v);
    return v;
}
} // namespace

// `first` counts frames in the source, while mono_ is refilled from index 0 each time; `frames`
// must not exceed maximumInputFrames, the size of mono_.
std::size_t AudioConverter::mixDown(const void* data, std::size_t first, std::size_t frames) {
    const auto* bytes = static_cast<const unsigned char*>(data) + first * input_.bytesPerFrame();
    const std::uint32_t channels = input_.channels;
    const float scale = 1.0f / float(channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::uint32_t c = 0; c < channels; ++c) {
            switch (input_.sampleFormat) {
            case SampleFormat::float32:
                sum += finiteOrSilence(load<float>(bytes));
                bytes += 4;
                break;
            case SampleFormat::int16:
                // -32768 becomes -1.0 and 32767 about 0.99997.
                sum += float(load<std::int16_t>(bytes)) * (1.0f / 32768.0f);
                bytes += 2;
                break;
            case SampleFormat::int32:
                sum += float(double(load<std::int32_t>(bytes)) * (1.0 / 2147483648.0));
                bytes += 4;
                break;
            }
        }
        mono_[f] = channels == 1 ? sum : sum * scale;
    }
    return frames;
}

std::optional<std::size_t> AudioConverter::convert(const void* data, std::size_t frames, std::span<float> out) {
    if (frames == 0) return 0;
    // Room for the whole call is checked before the resampler sees a sample, so a refusal here
    // leaves its state untouched.
    if (!data || out.size() < outputCapacity(frames)) return std::nullopt;
    std::size_t written = 0;
    // 20000 frames go through as 8192, 8192 and 3616.
    for (std::size_t first = 0; first < frames; first += maximumInputFrames) {
        std::size_t n = std::min(maximumInputFrames, frames - first);
        mixDown(data, first, n);
        if (resampler_->passThrough) {
            std::memcpy(out.data() + written, mono_.data(), n * sizeof(float));
            written += n;
            continue;
        }
        std::size_t used = 0, produced = 0;
        auto error = soxr_process(resampler_->handle, mono_.data(), n, &used, out.data() + written,
                                  out.size() - written, &produced);
        if (error) return std::nullopt;
        written += produced;
    }
    return written;
}

std::optional<std::size_t> AudioConverter::flush(std::span<float> out) {
    if (resampler_->passThrough) return 0;
    std::size_t written = 0;
    // A null input tells the resampler the stream ended; it may take more
    // than one call to give everything back.
    for (;;) {
        std::size_t produced = 0;
        auto error = soxr_process(resampler_->handle, nullptr, 0, nullptr, out.data() + written,
                                  out.size() - written, &produced);
        if (error) return std::nullopt;
        written += produced;
        // A full `out` ends the loop as well; what the resampler still holds then is dropped by
        // soxr_clear() below, so the caller has to bring enough room.
        if (produced == 0 || written == out.size()) break;
    }
    soxr_clear(resampler_->handle);
    return written;
}

} // namespace Platform
