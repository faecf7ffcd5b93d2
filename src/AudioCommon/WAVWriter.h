#pragma once
// 16-bit PCM WAV files with the canonical 44-byte header, mono or stereo.
//
//   WAVWriter::write(samples, 16000, "take.wav");
//   WAVWriter::writeStereo(left, right, 48000, "take.wav");   // min(left, right) frames
//
// Samples are clamped to [-1, 1] and scaled by 32767 (1.0, +inf and NaN give 32767).
// The file is written beside the target and renamed over it, so a failed write leaves
// an existing file as it was. Sizes that the 32-bit header fields cannot hold throw
// WAVWriteError before anything is written. Stateless: any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace AudioCommon {

// The file could not be written, or the input does not fit a WAV header; what() says which.
class WAVWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace WAVWriter {

void write(std::span<const float> samples, std::int64_t sampleRate, const std::filesystem::path& url);
void writeStereo(std::span<const float> left, std::span<const float> right, std::int64_t sampleRate,
                 const std::filesystem::path& url);

// The whole file's bytes, as write() and writeStereo() store them.
std::vector<std::uint8_t> encode(std::span<const float> left, std::span<const float> right, int channels,
                                 std::int64_t sampleRate);
// One sample as stored: clamped, scaled by 32767, truncated toward zero.
std::int16_t pcm16(float sample);

} // namespace WAVWriter

} // namespace AudioCommon
