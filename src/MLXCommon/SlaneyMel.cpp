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

float hzToMel(float f) { return f < 1000.0f ? f / 66.666664f : 15.000001f + std::log(f / 1000.0f) / 0.068751775f; }
float melToHz(float m) { return m >= 15.000001f ? 1000.0f * std::exp((m - 15.000001f) * 0.068751775f) : 66.666664f * m; }

// |X_k| of each frame's real FFT into `out` (frames x bins); kiss_fftr wants an even length.
void magnitudes(const std::vector<float>& frames, std::int64_t count, int nFft, std::vector<float>& out) {
    const int bins = nFft / 2 + 1;
    if (nFft % 2 == 0) {
        std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, decltype(&kiss_fftr_free)> cfg(
            kiss_fftr_alloc(nFft, 0, nullptr, nullptr), &kiss_fftr_free);
        std::vector<kiss_fft_cpx> spectrum(static_cast<std::size_t>(bins));
        for (std::int64_t i = 0; i < count; ++i) {
            kiss_fftr(cfg.get(), frames.data() + i * nFft, spectrum.data());
            for (int k = 0; k < bins; ++k) out[i * bins + k] = std::hypot(spectrum[k].r, spectrum[k].i);
        }
        return;
    }
    std::unique_ptr<std::remove_pointer_t<kiss_fft_cfg>, decltype(&kiss_fft_free)> cfg(
        kiss_fft_alloc(nFft, 0, nullptr, nullptr), &kiss_fft_free);
    std::vector<kiss_fft_cpx> in(static_cast<std::size_t>(nFft)), spectrum(static_cast<std::size_t>(nFft));
    for (std::int64_t i = 0; i < count; ++i) {
        for (int k = 0; k < nFft; ++k) in[k] = {frames[i * nFft + k], 0.0f};
        kiss_fft(cfg.get(), in.data(), spectrum.data());
        for (int k = 0; k < bins; ++k) out[i * bins + k] = std::hypot(spectrum[k].r, spectrum[k].i);
    }
}

} // namespace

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
    int d = periodic ? length : length - 1;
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
    for (int j = 0; j < nMels + 2; ++j) {
        corners[j] = melToHz(melMin + (melMax - melMin) * (static_cast<float>(j) / static_cast<float>(nMels + 1)));
    }
    std::vector<float> fb(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (int i = 0; i < nMels; ++i) {
        const float lower = corners[i], centre = corners[i + 1], upper = corners[i + 2];
        const float width = upper - lower;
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
    const int pad = c.nFft / 2;
    std::vector<float> padded;
    std::span<const float> x = samples;
    if (c.centerPad) {
        if (samples.size() <= static_cast<std::size_t>(pad)) return Array::zeros({0, c.nMels});
        padded = reflectPad1D(samples, pad);
        x = padded;
    }
    if (x.size() < static_cast<std::size_t>(c.nFft) || c.hop < 1) return Array::zeros({0, c.nMels});
    const auto frames = static_cast<std::int64_t>((x.size() - c.nFft) / c.hop + 1);

    const auto window = hannWindow(c.win, c.nFft, c.periodicHann);
    std::vector<float> framed(static_cast<std::size_t>(frames * c.nFft));
    for (std::int64_t i = 0; i < frames; ++i) {
        const float* src = x.data() + i * c.hop;
        float* dst = framed.data() + i * c.nFft;
        for (int k = 0; k < c.nFft; ++k) dst[k] = src[k] * window[k];
    }
    auto spectrum = std::make_shared<std::vector<float>>(static_cast<std::size_t>(frames * bins));
    magnitudes(framed, frames, c.nFft, *spectrum);
    if (c.power == 2.0f) {
        for (float& v : *spectrum) v *= v;
    } else if (c.power != 1.0f) {
        for (float& v : *spectrum) v = std::pow(v, c.power);
    }

    const auto fb = std::make_shared<std::vector<float>>(filterbank(c.sampleRate, c.nFft, c.nMels, c.fmin, c.fmax));
    const std::size_t values = static_cast<std::size_t>(frames) * c.nMels;
    Graph graph(values * 3 * sizeof(float) + (std::size_t(4) << 20));
    ggml_context* ctx = graph.ctx();
    ggml_tensor* spec = graph.inputRaw(GGML_TYPE_F32, {bins, frames}, spectrum, spectrum->data());
    ggml_tensor* bank = graph.inputRaw(GGML_TYPE_F32, {bins, c.nMels}, fb, fb->data());
    ggml_tensor* mel = ggml_mul_mat(ctx, bank, spec);  // ne [nMels, frames]
    if (c.logMel) mel = ggml_log(ctx, ggml_clamp(ctx, mel, c.logFloor, FLT_MAX));
    return graph.compute(mel, 2);
}

Array melSpecMLX(std::span<const float> samples, const SlaneyMelConfig& config) { return melSpec(samples, config); }

} // namespace MLXCommon::SlaneyMel
