/*
 * Turns 16 kHz samples into a normalised log-mel spectrogram. The constructor prepares the window,
 * the mel filterbank and the FFT configuration once, and each extraction reuses them. An
 * extraction pads the signal, then windows, transforms and mel-weights each frame while tracking
 * the overall maximum; a second pass applies the floor that depends on that maximum and reorders
 * the result. The process functions resample first when the rate differs.
 */
#include "Qwen3ASR/WhisperFeatureExtractor.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "AudioCommon/AudioFileLoader.h"

namespace Qwen3ASR {

// Defined here so that the header does not need kissfft; it owns the configuration and frees it.
struct WhisperFeatureExtractor::FFT {
    kiss_fftr_cfg cfg = nullptr;
    ~FFT() {
        if (cfg) kiss_fftr_free(cfg);
    }
};

WhisperFeatureExtractor::WhisperFeatureExtractor() : fft_(std::make_unique<FFT>()) {
    hannWindow_.resize(nFFT);
    for (int i = 0; i < nFFT; ++i) {
        // Dividing by nFFT rather than nFFT - 1 makes the window periodic: it is 0 at i = 0 and
        // peaks at 1 at i = 200, with no closing zero.
        hannWindow_[i] = (1.0f - std::cos(static_cast<float>(i) * 6.2831855f / static_cast<float>(nFFT))) * 0.5f;
    }
    fft_->cfg = kiss_fftr_alloc(paddedFFT, 0, nullptr, nullptr);
    if (!fft_->cfg) {
        std::fputs("Failed to create FFT setup for paddedFFT=512\n", stderr);
        std::abort();
    }

    // Slaney mel scale and area normalisation over 257 bins, 0 to 8000 Hz, in float32.
    std::vector<float> f(frequencyBins);
    for (int b = 0; b < frequencyBins - 1; ++b) f[b] = static_cast<float>(b) * 16000.0f * (1.0f / 512.0f);
    f[frequencyBins - 1] = 8000.0f;
    // Triangle k rises from point k to k + 1 and falls to k + 2, so 128 triangles need 130 points.
    constexpr int points = nMels + 2;
    std::vector<float> p(points), h(points), d(points - 1);
    for (int i = 0; i < nMels; ++i) p[i] = static_cast<float>(i) * 45.24564f / 129.0f + 0.0f;
    p[128] = 44.894897f;
    p[129] = 45.24564f;
    for (int i = 0; i < points; ++i) {
        // Linear below 15 mel and exponential above, meeting at 1000 Hz; the last point, 45.24564
        // mel, lands on about 8000 Hz.
        h[i] = p[i] < 15.0f ? p[i] * 200.0f / 3.0f : 1000.0f * std::exp((p[i] - 15.0f) * 0.06875177f);
    }
    for (int i = 0; i < points - 1; ++i) d[i] = h[i + 1] - h[i];
    melFilterbank_.assign(static_cast<std::size_t>(nMels) * frequencyBins, 0.0f);
    melSpans_.resize(nMels);
    for (int k = 0; k < nMels; ++k) {
        // A triangle of this height over the base h[k + 2] - h[k] has area 1, so wide high bands
        // do not outweigh narrow low ones.
        const float norm = 2.0f / (h[k + 2] - h[k]);
        int first = frequencyBins, last = 0;
        for (int b = 0; b < frequencyBins; ++b) {
            const float lower = (f[b] - h[k]) / d[k];
            const float upper = (h[k + 2] - f[b]) / d[k + 1];
            const float w = std::max(0.0f, std::min(lower, upper)) * norm;
            melFilterbank_[static_cast<std::size_t>(k) * frequencyBins + b] = w;
            if (w != 0.0f) first = std::min(first, b), last = b + 1;
        }
        // A row without any non-zero weight gets {257, 257}, an empty range that the product loop
        // skips.
        melSpans_[k] = {first, std::max(first, last)};
    }
}

// Defaulted here because unique_ptr needs the complete FFT type to delete it.
WhisperFeatureExtractor::~WhisperFeatureExtractor() = default;

MelFeatures WhisperFeatureExtractor::extractFeaturesRaw(std::span<const float> x) const {
    MelFeatures out;
    const auto n = static_cast<std::int64_t>(x.size());
    if (n == 0) return out;

    // Reflect padding by 200; inputs of 201 samples or fewer clamp to their ends.
    constexpr std::int64_t pad = nFFT / 2;
    std::vector<float> padded(static_cast<std::size_t>(n + 2 * pad));
    // The edge sample is not repeated: padded[0] is x[200] and padded[199] is x[1], followed by
    // x[0].
    for (std::int64_t k = 0; k < pad; ++k) padded[k] = x[std::min(pad - k, n - 1)];
    std::copy(x.begin(), x.end(), padded.begin() + pad);
    for (std::int64_t k = 0; k < pad; ++k) padded[pad + n + k] = x[std::max<std::int64_t>(n - 2 - k, 0)];

    // 16000 samples give 101 frames. The last starts at 16000 and ends at 16400, exactly the
    // padded length, so no frame reads past the buffer.
    const std::int64_t frames = n / hopLength + 1;
    std::vector<float> logMel(static_cast<std::size_t>(frames) * nMels);
    std::vector<float> frame(paddedFFT, 0.0f);
    std::vector<kiss_fft_cpx> spectrum(frequencyBins);
    std::vector<float> power(frequencyBins);
    float g = -std::numeric_limits<float>::infinity();
    for (std::int64_t t = 0; t < frames; ++t) {
        const float* src = padded.data() + t * hopLength;
        // Only the first 400 entries are rewritten; the other 112 keep their initial zeros and
        // extend the frame to the FFT size.
        for (int i = 0; i < nFFT; ++i) frame[i] = src[i] * hannWindow_[i];
        kiss_fftr(fft_->cfg, frame.data(), spectrum.data());
        // The packed real FFT this front end was tuned on yields 2 x the DFT: power 4 |X|^2.
        for (int b = 0; b < frequencyBins; ++b) {
            power[b] = 4.0f * (spectrum[b].r * spectrum[b].r + spectrum[b].i * spectrum[b].i);
        }
        float* row = logMel.data() + t * nMels;
        for (int m = 0; m < nMels; ++m) {
            const float* w = melFilterbank_.data() + static_cast<std::size_t>(m) * frequencyBins;
            float sum = 0.0f;
            for (int b = melSpans_[m].first; b < melSpans_[m].second; ++b) sum += power[b] * w[b];
            // The lower bound keeps log10 away from zero, so silence gives -10.
            const float v = std::log10(std::max(sum, 1e-10f));
            row[m] = v;
            g = std::max(g, v);
        }
    }
    // The floor takes the maximum over every computed frame, the dropped last one included.
    const float floor = g - 8.0f;
    // Fewer than 160 samples leave no frame at all.
    const std::int64_t kept = std::min(frames - 1, maximumFrames);
    out.timeFrames = kept;
    out.data.resize(static_cast<std::size_t>(kept) * nMels);
    for (std::int64_t t = 0; t < kept; ++t) {
        for (int m = 0; m < nMels; ++m) {
            // Goes from frame-major to mel-major order. v * 0.25 + 1 equals (v + 4) / 4, so pure
            // silence becomes -1.5 and the output spans at most 2.
            out.data[static_cast<std::size_t>(m) * kept + t] = std::max(logMel[t * nMels + m], floor) * 0.25f + 1.0f;
        }
    }
    return out;
}

MLXCommon::Array WhisperFeatureExtractor::extractFeatures(std::span<const float> samples) const {
    const MelFeatures raw = extractFeaturesRaw(samples);
    return MLXCommon::Array::fromFloats({nMels, raw.timeFrames}, raw.data);
}

namespace {
std::vector<float> at16k(std::span<const float> samples, int rate) {
    std::vector<float> v(samples.begin(), samples.end());
    if (rate == WhisperFeatureExtractor::sampleRate) return v;
    return AudioCommon::AudioFileLoader::resample(v, rate, WhisperFeatureExtractor::sampleRate,
                                                  AudioCommon::ResampleQuality::standard);
}
} // namespace

MLXCommon::Array WhisperFeatureExtractor::process(std::span<const float> samples, int rate) const {
    if (rate == sampleRate) return extractFeatures(samples);
    // The resampled vector is a temporary that lives until the call returns, which keeps the span
    // over it valid.
    return extractFeatures(at16k(samples, rate));
}

MelFeatures WhisperFeatureExtractor::processRaw(std::span<const float> samples, int rate) const {
    if (rate == sampleRate) return extractFeaturesRaw(samples);
    return extractFeaturesRaw(at16k(samples, rate));
}

} // namespace Qwen3ASR
