#pragma once
// Turns the frames of one input format into mono float at the output rate
// (16 kHz unless told otherwise), keeping the
// resampler's state from one buffer to the next; flush() at the end gives the
// tail the resampler still holds.
//
//   auto converter = AudioConverter::make(input);          // null: unsupported (or above maximumSampleRate)
//   std::vector<float> out(converter->outputCapacity(2048));
//   auto n = converter->convert(data, 2048, out);          // frames written, or none on failure
//   auto tail = converter->flush(out);
//
// Channels are averaged; non-finite samples count as silence so that one bad
// sample cannot poison the filter for the rest of the recording.
// Thread rule: one thread at a time. convert() and flush() do not allocate
// for buffers of up to `maximumInputFrames` frames (larger ones are split).

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Platform/AudioInput.h"

namespace Platform {

class AudioConverter {
public:
    static constexpr std::size_t maximumInputFrames = 8192;

    static std::unique_ptr<AudioConverter> make(const AudioFormat& input,
                                                double outputRate = speechFormat.sampleRate);
    ~AudioConverter();
    AudioConverter(const AudioConverter&) = delete;
    AudioConverter& operator=(const AudioConverter&) = delete;

    const AudioFormat& inputFormat() const { return input_; }
    double outputRate() const;
    // The output room that always suffices for `inputFrames` frames.
    std::size_t outputCapacity(std::size_t inputFrames) const;

    // Converts `frames` frames of inputFormat(); none when the output room is
    // too small or the resampler fails.
    std::optional<std::size_t> convert(const void* data, std::size_t frames, std::span<float> out);
    // The samples still inside the resampler; afterwards the converter starts afresh.
    std::optional<std::size_t> flush(std::span<float> out);

private:
    struct Resampler;
    AudioConverter(const AudioFormat& input, std::unique_ptr<Resampler> resampler);
    std::size_t mixDown(const void* data, std::size_t first, std::size_t frames);

    AudioFormat input_;
    std::unique_ptr<Resampler> resampler_;
    std::vector<float> mono_;
};

} // namespace Platform
