#pragma once
// The speaker models' log-mel front end: 16 kHz samples to 80-bin log-mel frames,
// 25 ms Hamming windows every 10 ms, HTK-scale area-normalised filters from 20 Hz to
// 8 kHz, each bin's mean over the input removed.
//
//   MelFeatureExtractor mel;
//   auto [melSpec, nFrames] = mel.extractRaw(samples);   // nFrames x 80, frame-major
//
// Immutable after construction; any number of threads may extract at once.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace SpeechVAD {

struct MelFeatures {
    std::vector<float> melSpec;  // nFrames x 80, frame-major
    int nFrames = 0;
};

class MelFeatureExtractor {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int nFFT = 400;
    static constexpr int hopLength = 160;
    static constexpr int nMels = 80;
    static constexpr float preEmphasis = 0.97f;
    static constexpr int paddedFFT = 512;
    static constexpr int log2PaddedFFT = 9;
    static constexpr int nBins = paddedFFT / 2 + 1;

    MelFeatureExtractor();
    ~MelFeatureExtractor();
    MelFeatureExtractor(const MelFeatureExtractor&) = delete;
    MelFeatureExtractor& operator=(const MelFeatureExtractor&) = delete;

    // Empty input gives no frame.
    MelFeatures extractRaw(std::span<const float> samples) const;

    const std::vector<float>& window() const { return window_; }
    // 80 filters x 257 bins, filter-major.
    const std::vector<float>& melFilterbank() const { return melFilterbank_; }

    // HTK mel scale: 2595 log10(1 + f / 700), and its inverse.
    static float hzToMel(float hz);
    static float melToHz(float mel);

private:
    struct FFT;
    std::unique_ptr<FFT> fft_;
    std::vector<float> window_;
    std::vector<float> melFilterbank_;
    std::vector<std::pair<int, int>> spans_;  // each filter's non-zero bins [first, last)
};

} // namespace SpeechVAD
