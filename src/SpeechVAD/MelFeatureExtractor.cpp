#include "SpeechVAD/MelFeatureExtractor.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace SpeechVAD {

struct MelFeatureExtractor::FFT {
    kiss_fftr_cfg cfg = nullptr;
    ~FFT() {
        if (cfg) kiss_fftr_free(cfg);
    }
};

float MelFeatureExtractor::hzToMel(float hz) { return 2595.0f * std::log10(1.0f + hz / 700.0f); }
float MelFeatureExtractor::melToHz(float mel) { return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f); }

MelFeatureExtractor::MelFeatureExtractor() : fft_(std::make_unique<FFT>()) {
    window_.resize(nFFT);
    for (int i = 0; i < nFFT; ++i) {
        window_[i] = static_cast<float>(0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * i / (nFFT - 1)));
    }
    fft_->cfg = kiss_fftr_alloc(paddedFFT, 0, nullptr, nullptr);
    if (!fft_->cfg) {
        std::fputs("Failed to create FFT setup\n", stderr);
        std::abort();
    }

    // 82 points evenly spaced on the mel axis from 20 Hz to 8 kHz; triangles between
    // neighbours on the linear axis, each scaled to unit area (2 / width). Single
    // precision throughout, as the features were defined.
    constexpr int points = nMels + 2;
    const float low = hzToMel(20.0f), high = hzToMel(8000.0f);
    std::vector<float> h(points);
    for (int i = 0; i < points; ++i) h[i] = melToHz(low + static_cast<float>(i) * (high - low) / (points - 1));
    melFilterbank_.assign(static_cast<std::size_t>(nMels) * nBins, 0.0f);
    spans_.assign(nMels, {0, 0});
    for (int j = 0; j < nMels; ++j) {
        const float norm = 2.0f / (h[j + 2] - h[j]);
        int first = nBins, last = 0;
        for (int k = 0; k < nBins; ++k) {
            const float f = static_cast<float>(k) * static_cast<float>(sampleRate) / paddedFFT;
            const float w = std::max(0.0f, std::min((f - h[j]) / (h[j + 1] - h[j]), (h[j + 2] - f) / (h[j + 2] - h[j + 1])));
            if (w <= 0.0f) continue;
            melFilterbank_[static_cast<std::size_t>(j) * nBins + k] = w * norm;
            first = std::min(first, k);
            last = k + 1;
        }
        spans_[j] = {first, std::max(first, last)};
    }
}

MelFeatureExtractor::~MelFeatureExtractor() = default;

MelFeatures MelFeatureExtractor::extractRaw(std::span<const float> x) const {
    MelFeatures out;
    const auto n = static_cast<std::int64_t>(x.size());
    if (n == 0) return out;

    std::vector<float> y(x.begin(), x.end());
    for (std::int64_t i = n - 1; i >= 1; --i) y[i] = x[i] - preEmphasis * x[i - 1];

    // Reflection without repeating the edge; short inputs clamp to their first or last sample.
    constexpr std::int64_t pad = nFFT / 2;
    std::vector<float> p(static_cast<std::size_t>(n + 2 * pad));
    for (std::int64_t k = 0; k < pad; ++k) p[k] = y[std::min(pad - k, n - 1)];
    std::copy(y.begin(), y.end(), p.begin() + pad);
    for (std::int64_t k = 0; k < pad; ++k) p[pad + n + k] = y[std::max<std::int64_t>(n - 2 - k, 0)];

    const std::int64_t frames = n / hopLength + 1;
    out.nFrames = static_cast<int>(frames);
    out.melSpec.resize(static_cast<std::size_t>(frames) * nMels);
    std::vector<float> frame(paddedFFT, 0.0f);
    std::vector<kiss_fft_cpx> spectrum(nBins);
    std::vector<float> power(nBins);
    std::vector<double> mean(nMels, 0.0);
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* src = p.data() + t * hopLength;
        for (int i = 0; i < nFFT; ++i) frame[i] = src[i] * window_[i];
        kiss_fftr(fft_->cfg, frame.data(), spectrum.data());
        // The packed real FFT these features were defined on returns twice the DFT.
        for (int k = 0; k < nBins; ++k) power[k] = 4.0f * (spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i);
        float* row = out.melSpec.data() + t * nMels;
        for (int j = 0; j < nMels; ++j) {
            const float* w = melFilterbank_.data() + static_cast<std::size_t>(j) * nBins;
            float e = 0.0f;
            for (int k = spans_[j].first; k < spans_[j].second; ++k) e += power[k] * w[k];
            row[j] = std::log(std::max(e, 1e-10f));
            mean[j] += row[j];
        }
    }
    for (int j = 0; j < nMels; ++j) mean[j] /= static_cast<double>(frames);
    for (std::int64_t t = 0; t < frames; ++t) {
        float* row = out.melSpec.data() + t * nMels;
        for (int j = 0; j < nMels; ++j) row[j] = static_cast<float>(row[j] - mean[j]);
    }
    return out;
}

} // namespace SpeechVAD
