/*
 * Turns audio samples into a frames-by-bands array in two stages. melSpec first fills one power
 * spectrum per hop on the calling thread, multiplying each frame by the Hann window and passing it
 * to a reusable FFT object, then applies the magnitude exponent in place. The finished spectra and
 * the triangular filterbank then enter a graph that multiplies them and optionally takes the
 * logarithm. Both matrices must keep frequency bins as their contiguous dimension, since the
 * product sums over it.
 */
#include "MLXCommon/SlaneyMel.h"

#include <ggml.h>
#include <kissfft/kiss_fft.h>
#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>

#include "MLXCommon/Graph.h"

namespace MLXCommon::SlaneyMel {

namespace {

// Linear below 1000 Hz and logarithmic above; the pieces meet because 1000 / 66.666664 is about
// 15.000001. For example, 500 Hz gives 7.5 and 2000 Hz about 25.08. melToHz inverts it with the
// same constants, so change both together.
float hzToMel(float f) { return f < 1000.0f ? f / 66.666664f : 15.000001f + std::log(f / 1000.0f) / 0.068751775f; }
float melToHz(float m) { return m >= 15.000001f ? 1000.0f * std::exp((m - 15.000001f) * 0.068751775f) : 66.666664f * m; }

// |X_k|^2 of one frame's real FFT (kiss_fftr wants an even length; odd ones take the complex FFT).
class PowerSpectrum {
public:
    explicit PowerSpectrum(int nFft) : nFft_(nFft), spectrum_(static_cast<std::size_t>(nFft)) {
        if (nFft % 2 == 0) {
            real_ = kiss_fftr_alloc(nFft, 0, nullptr, nullptr);
        } else {
            complex_ = kiss_fft_alloc(nFft, 0, nullptr, nullptr);
            in_.resize(static_cast<std::size_t>(nFft));
        }
    }
    ~PowerSpectrum() {
        if (real_) kiss_fftr_free(real_);
        if (complex_) kiss_fft_free(complex_);
    }
    // The object owns its FFT plan, so a copy would free it twice.
    PowerSpectrum(const PowerSpectrum&) = delete;
    PowerSpectrum& operator=(const PowerSpectrum&) = delete;

    void operator()(const float* frame, float* out) {
        if (real_) {
            kiss_fftr(real_, frame, spectrum_.data());
        } else {
            for (int k = 0; k < nFft_; ++k) in_[k] = {frame[k], 0.0f};
            kiss_fft(complex_, in_.data(), spectrum_.data());
        }
        // For real input the upper bins mirror these, so out needs only nFft / 2 + 1 places: 201
        // for 400, 3 for 5.
        for (int k = 0; k <= nFft_ / 2; ++k) out[k] = spectrum_[k].r * spectrum_[k].r + spectrum_[k].i * spectrum_[k].i;
    }

private:
    int nFft_;
    kiss_fftr_cfg real_ = nullptr;
    kiss_fft_cfg complex_ = nullptr;
    std::vector<kiss_fft_cpx> in_, spectrum_;
};

} // namespace

// Mirrors without repeating the edge sample: {1, 2, 3, 4} with pad 2 becomes {3, 2, 1, 2, 3, 4, 3,
// 2}. Needs pad < x.size(), or the indices leave x.
std::vector<float> reflectPad1D(std::span<const float> x, int pad) {
    const auto n = static_cast<std::int64_t>(x.size());
    std::vector<float> out(static_cast<std::size_t>(n + 2 * pad));
    for (int j = 0; j < pad; ++j) out[j] = x[pad - j];
    std::copy(x.begin(), x.end(), out.begin() + pad);
    for (int j = 0; j < pad; ++j) out[n + pad + j] = x[n - 2 - j];
    return out;
}

std::vector<float> hannWindow(int length, int nFft, bool periodic) {
    std::vector<float> w(static_cast<std::size_t>(std::max(nFft, 0)), 0.0f);
    // Length 4 gives 0, 0.5, 1, 0.5 when periodic and 0, 0.75, 0.75, 0 when symmetric.
    int d = periodic ? length : length - 1;
    // A symmetric window of length 1 would otherwise divide by zero.
    if (d < 2) d = 1;
    for (int i = 0; i < std::min(length, nFft); ++i) {
        w[i] = 0.5f * (1.0f - std::cos(6.283185f * static_cast<float>(i) / static_cast<float>(d)));
    }
    return w;
}

std::vector<float> filterbank(int sampleRate, int nFft, int nMels, float fmin, float fmax) {
    const int bins = nFft / 2 + 1;
    const float melMin = hzToMel(fmin), melMax = hzToMel(fmax);
    std::vector<float> corners(static_cast<std::size_t>(nMels) + 2);
    // Corners are evenly spaced in mel, not in Hz. Band i spans corners i to i + 2, so it peaks
    // where its neighbours reach zero.
    for (int j = 0; j < nMels + 2; ++j) {
        corners[j] = melToHz(melMin + (melMax - melMin) * (static_cast<float>(j) / static_cast<float>(nMels + 1)));
    }
    std::vector<float> fb(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (int i = 0; i < nMels; ++i) {
        const float lower = corners[i], centre = corners[i + 1], upper = corners[i + 2];
        const float width = upper - lower;
        // A triangle of height 2 / width has unit area in Hz, so a 200 Hz wide band peaks at 0.01.
        // The fixed value avoids dividing by a vanishing width.
        const float scale = width <= 1e-12f ? 2e12f : 2.0f / width;
        for (int k = 0; k < bins; ++k) {
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFft);
            if (f < lower || f > upper) continue;
            const float w = f <= centre ? (f - lower) / std::max(centre - lower, 1e-12f)
                                        : (upper - f) / std::max(upper - centre, 1e-12f);
            fb[static_cast<std::size_t>(i) * bins + k] = w * scale;
        }
    }
    return fb;
}

Array melSpec(std::span<const float> samples, const SlaneyMelConfig& c) {
    const int bins = c.nFft / 2 + 1;
    const auto n = static_cast<std::int64_t>(samples.size());
    const std::int64_t pad = c.centerPad ? c.nFft / 2 : 0;
    // Reflection needs a sample beyond each mirrored one.
    if ((c.centerPad && n <= pad) || n + 2 * pad < c.nFft || c.hop < 1) return Array::zeros({0, c.nMels});
    // Only whole frames count: 16000 samples with nFft 400, pad 200 and hop 160 give 101.
    const std::int64_t frames = (n + 2 * pad - c.nFft) / c.hop + 1;

    // Frames are read through the reflection one at a time, so the padded signal and the
    // frame matrix never exist as a whole.
    const auto at = [&](std::int64_t k) {
        // k indexes the padded signal. With n = 1000 and pad = 200, k = 0 reads sample 200 and k =
        // 1200 reads sample 998.
        const std::int64_t j = k - pad;
        return samples[static_cast<std::size_t>(j < 0 ? -j : (j >= n ? 2 * n - 2 - j : j))];
    };
    const auto window = hannWindow(c.win, c.nFft, c.periodicHann);
    auto spectrum = std::make_shared<std::vector<float>>(static_cast<std::size_t>(frames * bins));
    std::vector<float> frame(static_cast<std::size_t>(c.nFft));
    PowerSpectrum power(c.nFft);
    for (std::int64_t i = 0; i < frames; ++i) {
        const std::int64_t start = i * c.hop;
        // Frames wholly inside the signal skip the per-sample reflection test.
        if (start >= pad && start + c.nFft - pad <= n) {
            const float* src = samples.data() + (start - pad);
            for (int k = 0; k < c.nFft; ++k) frame[k] = src[k] * window[k];
        } else {
            for (int k = 0; k < c.nFft; ++k) frame[k] = at(start + k) * window[k];
        }
        power(frame.data(), spectrum->data() + i * bins);
    }
    // |X|^p = (|X|^2)^(p / 2); power 2 needs nothing more.
    if (c.power == 1.0f) {
        for (float& v : *spectrum) v = std::sqrt(v);
    } else if (c.power != 2.0f) {
        for (float& v : *spectrum) v = std::pow(v, 0.5f * c.power);
    }

    const auto fb = std::make_shared<std::vector<float>>(filterbank(c.sampleRate, c.nFft, c.nMels, c.fmin, c.fmax));
    const std::size_t values = static_cast<std::size_t>(frames) * c.nMels;
    Graph graph(values * 3 * sizeof(float) + (std::size_t(4) << 20));
    ggml_context* ctx = graph.ctx();
    ggml_tensor* spec = graph.inputRaw(GGML_TYPE_F32, {bins, frames}, spectrum, spectrum->data());
    ggml_tensor* bank = graph.inputRaw(GGML_TYPE_F32, {bins, c.nMels}, fb, fb->data());
    ggml_tensor* mel = ggml_mul_mat(ctx, bank, spec);  // ne [nMels, frames]
    // The floor must precede the logarithm: a silent band then gives about -23.03 at 1e-10 instead
    // of minus infinity.
    if (c.logMel) mel = ggml_log(ctx, ggml_clamp(ctx, mel, c.logFloor, FLT_MAX));
    return graph.compute(mel, 2);
}

Array melSpecMLX(std::span<const float> samples, const SlaneyMelConfig& config) { return melSpec(samples, config); }

} // namespace MLXCommon::SlaneyMel
