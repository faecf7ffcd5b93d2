/*
 * Checks the mel spectrogram code at a 16 kHz sample rate against values worked out by hand and
 * against a plain DFT. The config helper fixes the settings the tests share, and the chirp helper
 * supplies a signal whose pitch climbs through the whole band. The DFT reference is itself built
 * from filterbank and hannWindow, so it tests how melSpec frames, transforms and sums rather than
 * the weights it uses. The remaining cases cover the shortest inputs, the log floor and bands of
 * zero width.
 */
#include "MLXCommon/SlaneyMel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace MLXCommon;
using MLXCommon::SlaneyMel::filterbank;
using MLXCommon::SlaneyMel::hannWindow;
using MLXCommon::SlaneyMel::melSpec;
using MLXCommon::SlaneyMel::reflectPad1D;

namespace {

// The fields are filled by position, so the list must follow the member order of SlaneyMelConfig.
// The bands span 0 to 8000 Hz, half the sample rate, and 1e-5f is the log floor.
SlaneyMelConfig config(int nFft, int hop, int win, int nMels, float power, bool logMel, bool centerPad) {
    return {16000, nFft, hop, win, nMels, 0.0f, 8000.0f, power, logMel, 1e-5f, centerPad, true};
}

// The phase 1e-4 i² advances by about 2e-4 i radians per sample, from 0 to 3.2 near i = 16000.
// That is just past pi, so 16000 samples sweep every bin.
std::vector<float> chirp(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = 0.4f * std::sin(1e-4f * static_cast<float>(i * i));
    return v;
}

} // namespace

TEST(SlaneyMel, PaddingAndWindows) {
    const std::vector<float> x{1, 2, 3, 4};
    EXPECT_EQ(reflectPad1D(x, 2), (std::vector<float>{3, 2, 1, 2, 3, 4, 3, 2}));
    EXPECT_EQ(reflectPad1D(x, 0), x);

    const auto periodic = hannWindow(4, 6, true);
    EXPECT_EQ(periodic.size(), 6u);
    EXPECT_FLOAT_EQ(periodic[2], 1.0f);  // 0.5 (1 - cos(pi))
    EXPECT_EQ(periodic[4], 0.0f);        // the window sits at the start of the frame
    const auto symmetric = hannWindow(5, 5, false);
    EXPECT_FLOAT_EQ(symmetric[2], 1.0f);
    EXPECT_NEAR(symmetric[4], 0.0f, 1e-6f);
    EXPECT_EQ(hannWindow(1, 4, false), (std::vector<float>{0, 0, 0, 0}));  // D would be 0: D = 1
}

TEST(SlaneyMel, FramesPowersAndLogarithm) {
    const auto x = chirp(16000);
    const Array mel = melSpec(x, config(400, 160, 400, 80, 2.0f, true, true));
    // Padding adds 200 samples on each side: (16400 - 400) / 160 + 1 = 101 frames.
    EXPECT_EQ(mel.shape(), (Shape{101, 80}));
    EXPECT_EQ(SlaneyMel::melSpecMLX(x, config(400, 160, 400, 80, 2.0f, true, true)).toFloats(), mel.toFloats());

    // power 1 is the magnitude, 2 its square, any other value that exponent: against a
    // plain DFT of a few frames through the one band.
    const auto fb = filterbank(16000, 256, 1, 0.0f, 8000.0f);
    EXPECT_EQ(fb.size(), 129u);
    EXPECT_EQ(fb[0], 0.0f);  // fmin 0: bin 0 is the lower corner, weight 0
    const auto window = hannWindow(200, 256, true);
    for (float power : {1.0f, 2.0f, 3.0f, 0.5f}) {
        const auto got = melSpec(x, config(256, 128, 200, 1, power, false, false)).toFloats();
        ASSERT_EQ(got.size(), static_cast<std::size_t>((16000 - 256) / 128 + 1));
        for (std::size_t frame : {std::size_t(0), std::size_t(57), got.size() - 1}) {
            double sum = 0;
            for (int k = 0; k < 129; ++k) {
                double re = 0, im = 0;
                for (int n = 0; n < 256; ++n) {
                    // The 200-sample window fills the start of the 256-sample frame, so terms from
                    // n = 200 on add nothing.
                    const double v = double(x[frame * 128 + n]) * window[n];
                    re += v * std::cos(2 * M_PI * k * n / 256);
                    im -= v * std::sin(2 * M_PI * k * n / 256);
                }
                sum += fb[k] * std::pow(std::hypot(re, im), power);
            }
            EXPECT_NEAR(got[frame], sum, 1e-4 * std::abs(sum)) << power << " " << frame;
        }
    }

    // logMel floors every energy at logFloor before the logarithm.
    const Array silent = melSpec(std::vector<float>(4000, 0.0f), config(400, 160, 400, 40, 2.0f, true, true));
    for (float v : silent.toFloats()) ASSERT_FLOAT_EQ(v, std::log(1e-5f));
    const Array energies = melSpec(std::vector<float>(4000, 0.0f), config(400, 160, 400, 40, 2.0f, false, true));
    for (float v : energies.toFloats()) ASSERT_EQ(v, 0.0f);
}

TEST(SlaneyMel, InputsTooShortGiveNoFrame) {
    struct Case {
        std::size_t samples;
        bool centerPad;
        std::int64_t frames;
    };
    // Reflecting 200 samples without repeating the edge needs at least 201: 200 samples give no
    // frame, while 201 give (601 - 400) / 160 + 1 = 2.
    for (const Case c : {Case{399, false, 0}, Case{400, false, 1}, Case{200, true, 0}, Case{201, true, 2},
                         Case{0, true, 0}, Case{0, false, 0}}) {
        const Array mel = melSpec(chirp(c.samples), config(400, 160, 400, 80, 2.0f, true, c.centerPad));
        EXPECT_EQ(mel.shape(), (Shape{c.frames, 80})) << c.samples << " " << c.centerPad;
    }
}

TEST(SlaneyMel, FilterbankGuardsAgainstZeroWidths) {
    // fmin = fmax: every corner is the same frequency, so every width is below 1e-12.
    const auto fb = filterbank(16000, 64, 3, 1000.0f, 1000.0f);
    for (int band = 0; band < 3; ++band) {
        for (int k = 0; k < 33; ++k) {
            // Bins lie 250 Hz apart, so only k = 4 falls on 1000 Hz.
            const float f = 16000.0f * static_cast<float>(k) / 64.0f;
            const float w = fb[static_cast<std::size_t>(band) * 33 + k];
            ASSERT_TRUE(std::isfinite(w));
            if (f != 1000.0f) {
                ASSERT_EQ(w, 0.0f) << band << " " << k;
            }
        }
    }
    EXPECT_EQ(fb[4], 0.0f);  // 1000 Hz exactly: (f - lower) / 1e-12 = 0, scaled by 2e12
}
