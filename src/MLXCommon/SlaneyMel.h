#pragma once
// A configurable mel spectrogram: Hann-windowed short-time FFT, magnitude to a power,
// the Slaney-scale filterbank with Slaney area normalisation, and an optional floored
// natural logarithm. The FFT runs on the CPU; the filterbank product and the
// logarithm run as one ggml graph.
//
//   SlaneyMelConfig c{.sampleRate = 16000, .nFft = 400, .hop = 160, .win = 400, .nMels = 80};
//   Array mel = SlaneyMel::melSpec(samples, c);   // [frames, nMels] float32
//
// Pure functions; callable from any thread.

#include <cstdint>
#include <span>
#include <vector>

#include "MLXCommon/Array.h"

namespace MLXCommon {

struct SlaneyMelConfig {
    int sampleRate = 16000;
    int nFft = 400;
    int hop = 160;  // at least 1
    int win = 400;  // at most nFft
    int nMels = 80;
    float fmin = 0.0f;
    float fmax = 8000.0f;
    float power = 2.0f;
    bool logMel = true;
    float logFloor = 1e-10f;
    bool centerPad = true;
    bool periodicHann = true;
};

namespace SlaneyMel {

// [frames, nMels]. With centerPad and no more than nFft / 2 samples (nothing to mirror),
// and without it below nFft samples, the result is [0, nMels].
Array melSpec(std::span<const float> samples, const SlaneyMelConfig& config);
Array melSpecMLX(std::span<const float> samples, const SlaneyMelConfig& config);

// The steps apart.
std::vector<float> reflectPad1D(std::span<const float> x, int pad);
std::vector<float> hannWindow(int length, int nFft, bool periodic);
// nMels x (nFft / 2 + 1), band-major.
std::vector<float> filterbank(int sampleRate, int nFft, int nMels, float fmin, float fmax);

} // namespace SlaneyMel

} // namespace MLXCommon
