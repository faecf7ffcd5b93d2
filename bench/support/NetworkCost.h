#pragma once
// Multiply-add counts of the speaker networks and the float32 ggml mul_mat peak that
// their MAC/s is measured against, shared by the speaker and diarization benchmarks.

#include <benchmark/benchmark.h>

#include <ggml.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Graph.h"

namespace NetworkCost {

// Multiply-adds of the WeSpeaker ResNet34 for T frames: every convolution, then the embedding.
inline double weSpeakerMacs(std::int64_t frames) {
    double macs = 0;
    std::int64_t h = 80, w = frames;
    auto conv = [&](std::int64_t in, std::int64_t out, int k, int stride) {
        const std::int64_t ho = (h + stride - 1) / stride, wo = (w + stride - 1) / stride;
        macs += static_cast<double>(ho * wo) * static_cast<double>(in * out * k * k);
    };
    conv(1, 32, 3, 1);
    const struct {
        int blocks;
        std::int64_t in, out;
        int stride;
    } stages[] = {{3, 32, 32, 1}, {4, 32, 64, 2}, {6, 64, 128, 2}, {3, 128, 256, 2}};
    for (const auto& s : stages) {
        for (int b = 0; b < s.blocks; ++b) {
            const int stride = b == 0 ? s.stride : 1;
            conv(b == 0 ? s.in : s.out, s.out, 3, stride);
            if (b == 0 && stride == 2) conv(s.in, s.out, 1, 2);
            if (stride == 2) h = (h + 1) / 2, w = (w + 1) / 2;
            conv(s.out, s.out, 3, 1);
        }
    }
    return macs + 5120.0 * 256.0;
}

// Multiply-adds of the segmentation network on one 10-second window at 16 kHz: the three
// SincNet convolutions, four bidirectional LSTM layers over 589 frames and the head.
inline double segmentationMacsPerWindow() {
    const double conv = 80.0 * 251 * 15975 + 60.0 * 80 * 5 * 5321 + 60.0 * 60 * 5 * 1769;
    const double lstmStep = 512.0 * (60 + 128) + 3 * 512.0 * (256 + 128);
    const double head = 256.0 * 128 + 128.0 * 128 + 128.0 * 7;
    return conv + 2 * 589 * lstmStep + 589 * head;
}

// float32 mul_mat of a convolution-sized product ([2304 x 256] weights, 4000 columns) on
// `threads` threads: the best of five rounds, in MAC/s.
inline double mulMatPeak(int threads) {
    static std::map<int, double> peaks;
    if (const auto found = peaks.find(threads); found != peaks.end()) return found->second;
    MLXCommon::Graph::setThreads(threads);
    const std::int64_t k = 2304, m = 256, n = 4000;
    const auto a = MLXCommon::Array::fromFloats({m, k}, std::vector<float>(static_cast<std::size_t>(m * k), 0.01f));
    const auto b = MLXCommon::Array::fromFloats({n, k}, std::vector<float>(static_cast<std::size_t>(n * k), 0.02f));
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        MLXCommon::Graph g(std::size_t(64) << 20);
        ggml_tensor* y = ggml_mul_mat(g.ctx(), g.input(a), g.input(b));
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(g.compute(y));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = std::max(best, static_cast<double>(k * m * n) / s);
    }
    peaks[threads] = best;
    return best;
}

} // namespace NetworkCost
