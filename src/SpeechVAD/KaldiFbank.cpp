/*
 * Computes log mel energies frame by frame. The constructor prepares the window, the FFT plan, the
 * triangle weights and the range of non-zero bins per band, and extract reuses them for each
 * frame. A frame is scaled, centred, pre-emphasised and windowed in a padded buffer, then
 * transformed, and its power is summed per band over that band's range alone.
 */
#include "SpeechVAD/KaldiFbank.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace SpeechVAD {

// Owns the kissfft plan; being only declared in the header, it keeps kissfft out of the includes
// of users.
struct KaldiFbankExtractor::FFT {
    kiss_fftr_cfg cfg = nullptr;
    ~FFT() {
        if (cfg) kiss_fftr_free(cfg);
    }
};

std::vector<float> KaldiFbankExtractor::buildMelFilterbank(int bands, int bins, int rate, int fftLength) {
    // mel(f) = 1127 ln(1 + f / 700); the lower edge is mel(20 Hz), the upper Nyquist.
    const float melMax = 1127.0f * std::log(1.0f + (static_cast<float>(rate) / 2.0f) / 700.0f);
    const float melMin = 31.748642f;
    std::vector<float> hz(static_cast<std::size_t>(bands) + 2);
    // 80 triangles need 82 edges evenly spaced in mel. Band m uses edges m to m + 2, so each
    // triangle peaks where the next one begins.
    for (int i = 0; i < bands + 2; ++i) {
        const float m = static_cast<float>(i) * (melMax - melMin) / static_cast<float>(bands + 1) + melMin;
        hz[i] = 700.0f * (std::exp(m / 1127.0f) - 1.0f);
    }
    const float binHz = static_cast<float>(rate) / static_cast<float>(fftLength);
    std::vector<float> weights(static_cast<std::size_t>(bands) * bins, 0.0f);
    for (int m = 0; m < bands; ++m) {
        const float left = hz[m], centre = hz[m + 1], right = hz[m + 2];
        for (int k = 0; k < bins; ++k) {
            // At 16 kHz and 512 points a bin is 31.25 Hz wide. Band 0 runs from 20 to about 66 Hz
            // and so catches just bins 1 and 2, with weights near 0.50 and 0.14.
            const float f = binHz * static_cast<float>(k);
            float w = 0.0f;
            if (left <= f && f <= centre && left < centre) {
                w = (f - left) / (centre - left);
            } else if (centre < f && f <= right && centre < right) {
                w = (right - f) / (right - centre);
            }
            weights[static_cast<std::size_t>(m) * bins + k] = w;
        }
    }
    return weights;
}

KaldiFbankExtractor::KaldiFbankExtractor() : fft_(std::make_unique<FFT>()) {
    window_.resize(frameLength);
    for (int n = 0; n < frameLength; ++n) {
        const float c = std::cos(6.283185f * static_cast<float>(n) / static_cast<float>(frameLength));
        window_[n] = std::pow(0.5f - 0.5f * c, 0.85f);
    }
    // The 512-point real FFT gives the same bins as the dense DFT tables, at a fraction of the cost.
    fft_->cfg = kiss_fftr_alloc(nFFT, 0, nullptr, nullptr);
    // Ending the process here means extract can use the plan without a null check.
    if (!fft_->cfg) {
        std::fputs("Failed to create FFT setup\n", stderr);
        std::abort();
    }
    melFilterbank_ = buildMelFilterbank(nMels, nBins, sampleRate, nFFT);
    spans_.assign(nMels, {0, 0});
    for (int m = 0; m < nMels; ++m) {
        const float* w = melFilterbank_.data() + static_cast<std::size_t>(m) * nBins;
        int first = nBins, last = 0;
        for (int k = 0; k < nBins; ++k) {
            if (w[k] != 0.0f) first = std::min(first, k), last = k + 1;
        }
        // A band without any non-zero weight becomes the empty range {257, 257}; its energy is
        // then 0 and its output logEpsilon.
        spans_[m] = {first, std::max(first, last)};
    }
}

// Defined here because unique_ptr can delete FFT only where the type is complete.
KaldiFbankExtractor::~KaldiFbankExtractor() = default;

std::vector<float> KaldiFbankExtractor::extract(std::span<const float> samples) const {
    if (samples.size() < static_cast<std::size_t>(frameLength)) return {};
    // One second, 16000 samples, gives 1 + 15600 / 160 = 98 frames. The subtraction is unsigned
    // and relies on the length check above.
    const std::size_t frames = 1 + (samples.size() - frameLength) / frameShift;
    std::vector<float> out;
    out.reserve(frames * nMels);
    std::vector<float> buffer(nFFT, 0.0f);
    std::vector<kiss_fft_cpx> spectrum(nBins);
    std::vector<float> power(nBins);
    for (std::size_t t = 0; t < frames; ++t) {
        const float* src = samples.data() + t * frameShift;
        float* x = buffer.data();
        float sum = 0.0f;
        for (int i = 0; i < frameLength; ++i) {
            x[i] = src[i] * 32768.0f;
            sum += x[i];
        }
        const float mean = sum / static_cast<float>(frameLength);
        for (int i = 0; i < frameLength; ++i) x[i] -= mean;
        // Runs from the end so that x[i - 1] still holds its value from before pre-emphasis.
        for (int i = frameLength - 1; i >= 1; --i) x[i] -= preemphCoeff * x[i - 1];
        // The first sample has no predecessor and stands in for it, which leaves 0.03 of its
        // value.
        x[0] -= preemphCoeff * x[0];
        for (int i = 0; i < frameLength; ++i) x[i] *= window_[i];
        std::fill(buffer.begin() + frameLength, buffer.end(), 0.0f);
        kiss_fftr(fft_->cfg, buffer.data(), spectrum.data());
        for (int k = 0; k < nBins; ++k) power[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
        for (int m = 0; m < nMels; ++m) {
            const float* w = melFilterbank_.data() + static_cast<std::size_t>(m) * nBins;
            float e = 0.0f;
            for (int k = spans_[m].first; k < spans_[m].second; ++k) e += w[k] * power[k];
            // Silence would give log(0); the floor keeps it finite, and an energy that is not a
            // number fails the comparison and gets the floor too.
            out.push_back(e > 1.1920929e-7f ? std::log(e) : logEpsilon);
        }
    }
    return out;
}

} // namespace SpeechVAD
