// The feature front ends against the Python reference (speaker_reference.py), and the
// listed values of each.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "MLXCommon/SlaneyMel.h"
#include "SpeechVAD/KaldiFbank.h"
#include "SpeechVAD/MelFeatureExtractor.h"
#include "SpeechVAD/VADTestSupport.h"

using namespace SpeechVAD;
using MLXCommon::Array;

namespace {

// Flattens the named reference array, so shapes are lost and callers supply the row length
// themselves.
std::vector<float> reference(const std::string& name) { return VADTestSupport::speakerExpected().at(name).toFloats(); }

// Each filter within `tolerance` of its own peak.
void expectFilterbank(const std::vector<float>& ours, const std::vector<float>& theirs, int bins, double tolerance,
                      const std::string& what) {
    // The loops below index both vectors by the size of ours, so unequal sizes must stop here.
    // ASSERT only leaves this helper; the calling test carries on.
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    for (std::size_t row = 0; row * bins < ours.size(); ++row) {
        // The limit scales with the reference row: a peak of 0.02 and a tolerance of 1e-4 allow an
        // error of 2e-6. A row that is all zero in the reference must be exactly zero in ours.
        double peak = 0, worst = 0;
        for (int k = 0; k < bins; ++k) {
            peak = std::max(peak, double(std::abs(theirs[row * bins + k])));
            worst = std::max(worst, std::abs(double(ours[row * bins + k]) - theirs[row * bins + k]));
        }
        EXPECT_LE(worst, tolerance * peak) << what << " filter " << row;
    }
}

// Checks an absolute limit on the largest difference and reports just that one element, rather
// than a failure for each value.
void expectClose(const std::vector<float>& ours, const std::vector<float>& theirs, double tolerance,
                 const std::string& what) {
    ASSERT_EQ(ours.size(), theirs.size()) << what;
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < ours.size(); ++i) {
        const double d = std::abs(double(ours[i]) - theirs[i]);
        if (d > worst) worst = d, at = i;
    }
    // The message is built only on failure, so two empty vectors pass without ours[0] being read.
    EXPECT_LE(worst, tolerance) << what << " at " << at << ": " << ours[at] << " vs " << theirs[at];
}

std::vector<float> noise() { return reference("audio.noise"); }

} // namespace

TEST(MelFeatureExtractor, MatchesTheReferenceOnSpeechAndNoise) {
    MelFeatureExtractor mel;
    expectFilterbank(mel.melFilterbank(), reference("fbank.htk"), 257, 1e-4, "HTK filterbank");
    for (const char* audio : {"speech", "noise"}) {
        const auto f = mel.extractRaw(reference(std::string("audio.") + audio));
        const auto want = reference(std::string("logmel.") + audio);
        // Ties the frame count to the reference as well: 80 values per frame, with no partial
        // frame.
        EXPECT_EQ(static_cast<std::size_t>(f.nFrames) * 80, want.size()) << audio;
        expectClose(f.melSpec, want, 1e-3, audio);
    }
}

TEST(MelFeatureExtractor, FramesFilterbankAndNormalisation) {
    MelFeatureExtractor mel;
    // Both values follow the HTK scale, 2595 * log10(1 + f / 700): 8000 Hz gives 2595 *
    // log10(12.43), about 2840.02.
    EXPECT_NEAR(MelFeatureExtractor::hzToMel(20.0f), 31.748478f, 4e-6f);
    EXPECT_FLOAT_EQ(MelFeatureExtractor::hzToMel(8000.0f), 2840.0232f);
    const auto& fb = mel.melFilterbank();
    // Filters are rows of 257 bins, so j * 257 is filter j at 0 Hz, where no filter may have
    // weight.
    for (int j = 0; j < 80; ++j) {
        EXPECT_EQ(fb[static_cast<std::size_t>(j) * 257], 0.0f) << j;
        // ASSERT stops at the first negative weight instead of reporting up to 80 * 257 of them.
        for (int k = 0; k < 257; ++k) ASSERT_GE(fb[static_cast<std::size_t>(j) * 257 + k], 0.0f);
    }

    struct Case {
        std::size_t samples;
        int frames;
    };
    // Any non-empty input gives 1 + samples / 160 frames: 159 gives 1, 160 gives 2 and 16000 gives
    // 101. Empty input gives none.
    for (const Case c : {Case{16000, 101}, Case{159, 1}, Case{160, 2}, Case{1, 1}, Case{0, 0}}) {
        std::vector<float> x(c.samples);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01f * static_cast<float>(i * i));
        const auto f = mel.extractRaw(x);
        EXPECT_EQ(f.nFrames, c.frames) << c.samples;
        EXPECT_EQ(f.melSpec.size(), static_cast<std::size_t>(c.frames) * 80) << c.samples;
        // With a single frame the mean of each bin is the value itself, so removing it leaves
        // exactly zero.
        if (c.frames == 1) {
            EXPECT_EQ(f.melSpec, std::vector<float>(80, 0.0f)) << c.samples;
        }
    }
    EXPECT_EQ(mel.extractRaw(std::vector<float>(1, 0.7f)).melSpec, std::vector<float>(80, 0.0f));
    // 4000 samples make 1 + 25 = 26 frames. Silence makes them all alike, so the mean removal
    // again leaves exact zeros.
    EXPECT_EQ(mel.extractRaw(std::vector<float>(4000, 0.0f)).melSpec, std::vector<float>(26 * 80, 0.0f));

    // The gain adds a constant per bin to the logarithm, which the mean removal takes away.
    const auto x = noise();
    std::vector<float> louder(x.size());
    // Multiplying by 4, a power of two, is exact in float, so the scaling adds no rounding error
    // of its own.
    for (std::size_t i = 0; i < x.size(); ++i) louder[i] = 4.0f * x[i];
    const auto a = mel.extractRaw(x), b = mel.extractRaw(louder);
    expectClose(a.melSpec, b.melSpec, 1e-4, "gain");
    // Sums one bin over all frames, stepping 80 values at a time. A sum near zero shows the mean
    // is taken per bin over time, not per frame.
    for (int j = 0; j < 80; ++j) {
        double sum = 0;
        for (int t = 0; t < a.nFrames; ++t) sum += a.melSpec[static_cast<std::size_t>(t) * 80 + j];
        EXPECT_NEAR(sum, 0.0, 1e-3) << j;
    }
}

TEST(KaldiFbankExtractor, MatchesTheReferenceOnSpeechAndNoise) {
    KaldiFbankExtractor fbank;
    expectFilterbank(fbank.melFilterbank(), reference("fbank.kaldi"), 257, 1e-4, "Kaldi filterbank");
    for (const char* audio : {"speech", "noise"}) {
        expectClose(fbank.extract(reference(std::string("audio.") + audio)), reference(std::string("kaldi.") + audio), 1e-3,
                    audio);
    }
}

TEST(KaldiFbankExtractor, FramesAndFloors) {
    KaldiFbankExtractor fbank;
    // Only whole windows of 400 samples count, 160 apart: 1 + (samples - 400) / 160, rounded down.
    // So 559 still gives 1, 560 gives 2 and 16000 gives 1 + 97 = 98. Below 400 there is no frame,
    // unlike MelFeatureExtractor, which makes one from a single sample.
    for (const auto& [samples, frames] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 0}, {399, 0}, {400, 1}, {559, 1}, {560, 2}, {16000, 98}}) {
        std::vector<float> x(samples);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * static_cast<float>(i));
        EXPECT_EQ(fbank.extract(x).size(), frames * 80) << samples;
    }
    // A constant level must give the same floor as silence, so an offset in the signal may add no
    // energy. 1000 samples make 1 + 600 / 160 = 4 frames, and the floor is the logarithm of
    // 1.1920929e-7, about -15.942385.
    for (float level : {0.0f, 0.5f}) {
        EXPECT_EQ(fbank.extract(std::vector<float>(1000, level)), std::vector<float>(4 * 80, -15.942385f)) << level;
    }
    EXPECT_EQ(KaldiFbankExtractor::logEpsilon, std::log(1.1920929e-7f));
    // Band 0 starts at 20 Hz: no band has weight at 0 Hz; the last reaches up to 8 kHz.
    const auto& fb = fbank.melFilterbank();
    for (int m = 0; m < 80; ++m) EXPECT_EQ(fb[static_cast<std::size_t>(m) * 257], 0.0f) << m;
    // With 257 bins up to 8 kHz the spacing is 31.25 Hz, so bin 255 lies at 7968.75 Hz, just below
    // the top edge of the last filter.
    EXPECT_GT(fb[79 * 257 + 255], 0.0f);
}

TEST(SlaneyMel, MatchesTheReferenceOnSpeechAndNoise) {
    using MLXCommon::SlaneyMel::filterbank;
    // The row length is half the transform size plus one: 201 bins for 400 and 257 for 512.
    expectFilterbank(filterbank(16000, 400, 80, 0.0f, 8000.0f), reference("fbank.slaney"), 201, 1e-4, "Slaney");
    expectFilterbank(filterbank(16000, 512, 64, 50.0f, 7000.0f), reference("fbank.slaney512"), 257, 1e-4, "Slaney 512");
    // Filled by position, so the order of the fields in SlaneyMelConfig matters. The sizes, filter
    // counts and band edges repeat the two filterbanks checked above, so a failure only below
    // points past the filterbank.
    const MLXCommon::SlaneyMelConfig logMel{16000, 400, 160, 400, 80, 0.0f, 8000.0f, 2.0f, true, 1e-10f, true, true};
    const MLXCommon::SlaneyMelConfig energies{16000, 512, 128, 400, 64, 50.0f, 7000.0f, 1.0f, false, 1e-10f, false, false};
    for (const char* audio : {"speech", "noise"}) {
        const auto x = reference(std::string("audio.") + audio);
        const Array a = MLXCommon::SlaneyMel::melSpec(x, logMel);
        EXPECT_EQ(a.dim(1), 80);
        expectClose(a.toFloats(), reference(std::string("slaney.") + audio), 1e-3, audio);
        // Energies: within 1e-3 of the largest in the log domain's sense, i.e. relative.
        const Array b = MLXCommon::SlaneyMel::melSpec(x, energies);
        const auto want = reference(std::string("slaney512.") + audio);
        // Unlike the log values, energies have no fixed scale, so the limit follows the largest
        // reference value: a peak of 50 allows 0.05.
        const float peak = *std::max_element(want.begin(), want.end());
        expectClose(b.toFloats(), want, 1e-3 * peak, std::string("energies ") + audio);
    }
}
