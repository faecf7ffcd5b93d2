/*
 * Turns raw samples into log-mel rows. The constructor prepares what does not depend on the audio:
 * the FFT plan, the window, the triangular band weights and the bin range where each band is
 * non-zero. extract() then steps through centred frames, windows one into the scratch buffer,
 * transforms it, sums the power under each band and takes the logarithm. The scratch buffers sit
 * beside the plan in FFT and are overwritten frame by frame.
 */
#include "SpeechVAD/SortformerMelExtractor.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cmath>

#include "AudioCommon/AudioModelError.h"

namespace SpeechVAD {

namespace {

// A real input of 512 samples has 512 / 2 + 1 = 257 distinct bins, from zero frequency up to half
// the sample rate.
constexpr int kBins = SortformerMelExtractor::paddedFFT / 2 + 1;

// Linear below 1000 Hz and logarithmic above; the two pieces meet at 1000 / 66.666664 = 15.000001.
// melToHz must switch at that same point to stay its inverse.
float hzToMel(float f) { return f < 1000.0f ? f / 66.666664f : 15.000001f + std::log(f / 1000.0f) / 0.068751775f; }
float melToHz(float m) { return m < 15.000001f ? 66.666664f * m : 1000.0f * std::exp((m - 15.000001f) * 0.068751775f); }

} // namespace

// frame starts as zeros and extract() writes just its first nFFT entries, so the tail stays zero
// and pads a shorter window to 512 points.
struct SortformerMelExtractor::FFT {
    kiss_fftr_cfg plan = nullptr;
    std::vector<float> frame = std::vector<float>(paddedFFT, 0.0f);
    std::vector<kiss_fft_cpx> spectrum = std::vector<kiss_fft_cpx>(kBins);
    std::vector<float> power = std::vector<float>(kBins);
    ~FFT() {
        if (plan) kiss_fftr_free(plan);
    }
};

SortformerMelExtractor::SortformerMelExtractor(const SortformerConfig& config)
    : sampleRate_(config.sampleRate), nFFT_(config.nFFT), hopLength_(config.hopLength), nMels_(config.nMels) {
    config.validate();
    // A longer window would write past the end of the frame buffer.
    if (nFFT_ > paddedFFT) {
        throw AudioCommon::AudioModelError::invalidConfiguration("SortformerConfig",
                                                                 "nFFT must not exceed the 512-point FFT");
    }
    fftSetup_ = std::make_unique<FFT>();
    fftSetup_->plan = kiss_fftr_alloc(paddedFFT, 0, nullptr, nullptr);
    if (!fftSetup_->plan) throw std::runtime_error("Failed to create vDSP FFT setup");

    window_.resize(static_cast<std::size_t>(nFFT_));
    const float denominator = static_cast<float>(nFFT_ - 1);
    for (std::int64_t i = 0; i < nFFT_; ++i) {
        // Dividing by nFFT - 1 puts both end points at zero. A one-sample window would divide zero
        // by zero, hence its own case.
        window_[i] = nFFT_ == 1 ? 0.0f : 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.283185f / denominator);
    }

    const float sr = static_cast<float>(sampleRate_);
    const float melMax = hzToMel(sr / 2.0f);
    std::vector<float> hz(static_cast<std::size_t>(nMels_ + 2));
    for (std::int64_t j = 0; j < nMels_ + 2; ++j) {
        // The nMels + 2 edges are evenly spaced in mel from 0 to half the sample rate; at 16000 Hz
        // the top is about 45.25 mel. Band m rises from hz[m] to hz[m + 1] and falls to hz[m + 2],
        // so neighbours overlap.
        hz[j] = melToHz(melMax * static_cast<float>(j) / static_cast<float>(nMels_ + 1));
    }
    melFilterbank_.assign(static_cast<std::size_t>(nMels_ * kBins), 0.0f);
    bandBins_.assign(static_cast<std::size_t>(nMels_), {kBins, 0});
    for (std::int64_t m = 0; m < nMels_; ++m) {
        const float lowerWidth = hz[m + 1] - hz[m], upperWidth = hz[m + 2] - hz[m + 1];
        // A triangle of this height over its width in Hz has area 1, so wide high bands do not
        // outweigh narrow low ones.
        const float norm = 2.0f / (hz[m + 2] - hz[m]);
        auto& [first, last] = bandBins_[m];
        for (int k = 0; k < kBins; ++k) {
            const float f = static_cast<float>(k) * sr / static_cast<float>(paddedFFT);
            const float w = std::max(0.0f, std::min((f - hz[m]) / lowerWidth, (hz[m + 2] - f) / upperWidth)) * norm;
            melFilterbank_[m * kBins + k] = w;
            if (w != 0.0f) {
                first = std::min(first, k);
                last = k + 1;
            }
        }
        // A band too narrow to contain a bin still holds {257, 0} here; it becomes the empty range
        // {0, 0}, and its output is the log of the floor.
        if (first > last) first = last;
    }
}

SortformerMelExtractor::~SortformerMelExtractor() = default;

SortformerMelExtractor::Features SortformerMelExtractor::extract(std::span<const float> samples) {
    Features out;
    const auto n = static_cast<std::int64_t>(samples.size());
    if (n == 0) return out;
    const std::int64_t pad = nFFT_ / 2;
    // With 1600 samples, nFFT 400 and hop 160, pad is 200 and this gives 1600 / 160 + 1 = 11
    // frames.
    out.nFrames = (n + 2 * pad - nFFT_) / hopLength_ + 1;
    out.melSpec.resize(static_cast<std::size_t>(out.nFrames * nMels_));
    // Reflected at both ends; indices clamped so that very short input repeats its edges.
    const auto at = [&](std::int64_t k) {
        // The edge sample itself is not repeated: with pad 200, k = 199 reads sample 1, k = 200
        // reads sample 0, and the first position past the end reads sample n - 2.
        std::int64_t j = k < pad ? pad - k : (k >= pad + n ? n - 2 - (k - pad - n) : k - pad);
        return samples[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, n - 1))];
    };
    constexpr float kFloor = 5.9604645e-8f;  // 2^-24
    FFT& fft = *fftSetup_;
    for (std::int64_t t = 0; t < out.nFrames; ++t) {
        const std::int64_t start = t * hopLength_;
        // Frames lying wholly inside the samples skip the reflection and clamping; both branches
        // give the same values there.
        if (start >= pad && start - pad + nFFT_ <= n) {
            const float* src = samples.data() + (start - pad);
            for (std::int64_t i = 0; i < nFFT_; ++i) fft.frame[i] = src[i] * window_[i];
        } else {
            for (std::int64_t i = 0; i < nFFT_; ++i) fft.frame[i] = at(start + i) * window_[i];
        }
        kiss_fftr(fft.plan, fft.frame.data(), fft.spectrum.data());
        // The packed real FFT's convention: values doubled, |2X|^2.
        for (int k = 0; k < kBins; ++k) {
            const float re = 2.0f * fft.spectrum[k].r, im = 2.0f * fft.spectrum[k].i;
            fft.power[k] = re * re + im * im;
        }
        // For real input the first and last bins have no imaginary part, so the real part alone
        // gives their power, with the same doubling as above.
        fft.power[0] = 4.0f * fft.spectrum[0].r * fft.spectrum[0].r;
        fft.power[kBins - 1] = 4.0f * fft.spectrum[kBins - 1].r * fft.spectrum[kBins - 1].r;
        float* row = out.melSpec.data() + t * nMels_;
        for (std::int64_t m = 0; m < nMels_; ++m) {
            const float* w = melFilterbank_.data() + m * kBins;
            float e = 0.0f;
            for (int k = bandBins_[m].first; k < bandBins_[m].second; ++k) e += w[k] * fft.power[k];
            // The floor keeps the logarithm finite: a silent frame gives about -16.64 in every
            // band.
            row[m] = std::log(e + kFloor);
        }
    }
    return out;
}

} // namespace SpeechVAD
