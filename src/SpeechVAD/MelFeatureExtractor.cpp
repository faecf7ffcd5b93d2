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

    // Pre-emphasis y[n] = x[n] - 0.97 x[n - 1] (y[0] = x[0]) and the reflection by 200
    // samples on each side are read straight from x: index k of the padded signal is
    // y[200 - k] on the left, y[k - 200] inside and y[2N + 198 - k] on the right (the
    // edge sample not repeated), clamped for inputs shorter than 201 samples.
    constexpr std::int64_t pad = nFFT / 2;
    const auto y = [&](std::int64_t i) { return i == 0 ? x[0] : x[i] - preEmphasis * x[i - 1]; };
    const auto padded = [&](std::int64_t k) {
        if (k < pad) return y(std::min(pad - k, n - 1));
        if (k < pad + n) return y(k - pad);
        return y(std::max<std::int64_t>(2 * n + pad - 2 - k, 0));
    };

    const std::int64_t frames = n / hopLength + 1;
    out.nFrames = static_cast<int>(frames);
    out.melSpec.resize(static_cast<std::size_t>(frames) * nMels);
    std::vector<float> frame(paddedFFT, 0.0f);
    std::vector<kiss_fft_cpx> spectrum(nBins);
    std::vector<float> power(nBins);
    std::vector<double> mean(nMels, 0.0);
    for (std::int64_t t = 0; t < frames; ++t) {
        const std::int64_t start = t * hopLength;
        if (start >= pad && start + nFFT - pad <= n) {
            const float* src = x.data() + (start - pad);
            for (int i = 0; i < nFFT; ++i) {
                const float yi = start - pad + i == 0 ? src[i] : src[i] - preEmphasis * src[i - 1];
                frame[i] = yi * window_[i];
            }
        } else {
            for (int i = 0; i < nFFT; ++i) frame[i] = padded(start + i) * window_[i];
        }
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
