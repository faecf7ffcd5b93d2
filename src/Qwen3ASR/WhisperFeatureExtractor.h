#pragma once
// 16 kHz mono samples to the 128-bin log-mel spectrogram the audio encoder reads:
// 400-sample periodic Hann window zero-extended to a 512-point FFT, hop 160, reflect
// padding, Slaney mel filterbank, log10 floored 8 below the maximum, (x + 4) / 4.
// The length follows the input (never padded or cut to 30 s), at most 120000 frames.
//
//   WhisperFeatureExtractor fe;
//   MLXCommon::Array mel = fe.extractFeatures(samples);     // [128, samples / 160]
//
// Nothing changes after construction; calls may run on any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "MLXCommon/Array.h"

namespace Qwen3ASR {

struct MelFeatures {
    std::vector<float> data;  // mel-major: bin m at frame t is data[m * timeFrames + t]
    std::int64_t melBins = 128;
    std::int64_t timeFrames = 0;
};

class WhisperFeatureExtractor {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 128;
    static constexpr int chunkLength = 30;
    static constexpr int paddedFFT = 512;
    static constexpr int log2PaddedFFT = 9;
    static constexpr int frequencyBins = paddedFFT / 2 + 1;  // 257
    static constexpr std::int64_t maximumFrames = 120000;

    WhisperFeatureExtractor();
    ~WhisperFeatureExtractor();
    WhisperFeatureExtractor(const WhisperFeatureExtractor&) = delete;
    WhisperFeatureExtractor& operator=(const WhisperFeatureExtractor&) = delete;

    // [128, T] float32, T = min(samples / 160, 120000). An empty input gives [128, 0].
    MLXCommon::Array extractFeatures(std::span<const float> samples) const;
    MelFeatures extractFeaturesRaw(std::span<const float> samples) const;
    // Resampled to 16 kHz first when sampleRate differs.
    MLXCommon::Array process(std::span<const float> samples, int sampleRate) const;
    MelFeatures processRaw(std::span<const float> samples, int sampleRate) const;

    const std::vector<float>& melFilterbank() const { return melFilterbank_; }  // 128 rows of 257
    const std::vector<float>& hannWindow() const { return hannWindow_; }

private:
    std::vector<float> melFilterbank_;
    std::vector<float> hannWindow_;
    // First and one-past-last non-zero FFT bin of each mel row, for the sparse product.
    std::vector<std::pair<int, int>> melSpans_;
    struct FFT;
    std::unique_ptr<FFT> fft_;
};

} // namespace Qwen3ASR
