#pragma once
// The Sortformer log-mel front end: a symmetric-Hann-windowed power spectrum on a fixed
// 512-point FFT, a Slaney mel filter bank and a natural logarithm.
//
//   SortformerMelExtractor mel(SortformerConfig::defaultConfig());
//   auto [melSpec, nFrames] = mel.extract(samples);   // frame-major, nFrames x nMels
//
// The window, filter bank and FFT plan are built once; extract() may be called from one
// thread at a time (it reuses one frame buffer).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "SpeechVAD/SortformerConfig.h"

namespace SpeechVAD {

class SortformerMelExtractor {
public:
    static constexpr int paddedFFT = 512;
    static constexpr int log2PaddedFFT = 9;

    struct Features {
        std::vector<float> melSpec;  // frame-major
        std::int64_t nFrames = 0;
    };

    // Throws AudioModelError::invalidConfiguration for an invalid config or nFFT above 512.
    explicit SortformerMelExtractor(const SortformerConfig& config);
    ~SortformerMelExtractor();
    SortformerMelExtractor(const SortformerMelExtractor&) = delete;
    SortformerMelExtractor& operator=(const SortformerMelExtractor&) = delete;

    Features extract(std::span<const float> samples);

    std::int64_t sampleRate() const { return sampleRate_; }
    std::int64_t nFFT() const { return nFFT_; }
    std::int64_t hopLength() const { return hopLength_; }
    std::int64_t nMels() const { return nMels_; }
    const std::vector<float>& window() const { return window_; }
    // nMels x 257, a row per band.
    const std::vector<float>& melFilterbank() const { return melFilterbank_; }

private:
    struct FFT;
    std::int64_t sampleRate_, nFFT_, hopLength_, nMels_;
    std::unique_ptr<FFT> fftSetup_;
    std::vector<float> window_;
    std::vector<float> melFilterbank_;
    // The non-zero bins of each band: [first, last).
    std::vector<std::pair<int, int>> bandBins_;
};

} // namespace SpeechVAD
