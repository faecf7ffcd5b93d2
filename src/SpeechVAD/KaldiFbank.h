#pragma once
// Kaldi-style 80-band log filterbank frames of 16 kHz audio: 25 ms frames every 10 ms
// (complete frames only), 16-bit scaling, DC removal, pre-emphasis, a Povey-shaped
// window, the 512-point power spectrum and mel-spaced triangles on the linear axis.
//
//   KaldiFbankExtractor fbank;
//   std::vector<float> frames = fbank.extract(samples);   // 80 values per frame
//
// The tables are built once; any number of threads may extract at once.

#include <memory>
#include <span>
#include <vector>

namespace SpeechVAD {

class KaldiFbankExtractor {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameLength = 400;
    static constexpr int frameShift = 160;
    static constexpr int nMels = 80;
    static constexpr int nFFT = 512;
    static constexpr float preemphCoeff = 0.97f;
    static constexpr int nBins = nFFT / 2 + 1;
    // ln of the single-precision epsilon: the value of an energy at or below it.
    static constexpr float logEpsilon = -15.942385f;

    KaldiFbankExtractor();
    ~KaldiFbankExtractor();
    KaldiFbankExtractor(const KaldiFbankExtractor&) = delete;
    KaldiFbankExtractor& operator=(const KaldiFbankExtractor&) = delete;

    // Fewer than 400 samples give an empty array.
    std::vector<float> extract(std::span<const float> samples) const;

    const std::vector<float>& window() const { return window_; }
    // 80 bands x 257 bins, band-major.
    const std::vector<float>& melFilterbank() const { return melFilterbank_; }

private:
    static std::vector<float> buildMelFilterbank(int nMels, int nBins, int sampleRate, int nFFT);

    struct FFT;
    std::unique_ptr<FFT> fft_;
    std::vector<float> window_;
    std::vector<float> melFilterbank_;
    std::vector<std::pair<int, int>> spans_;
};

} // namespace SpeechVAD
