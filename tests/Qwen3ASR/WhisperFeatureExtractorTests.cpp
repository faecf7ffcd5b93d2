// Log-mel features against the numpy reference (tests/tools/qwen3_asr_reference.py mel),
// and the frame-count and floor rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "MLXCommon/Safetensors.h"
#include "Qwen3ASR/WhisperFeatureExtractor.h"
#include "support/ModelFixtures.h"

using namespace Qwen3ASR;

namespace {

// Compares log-mel features with a numpy reference produced by a Python script at test time, then
// checks frame counts, the length limit, the floor, the filterbank, the window and resampling
// without it. One extractor is built on first use and shared by the tests, which only read from
// it. Features come either as an array of shape [128, frames] or as a raw struct with a flat list
// of the same size.
const WhisperFeatureExtractor& extractor() {
    static const WhisperFeatureExtractor fe;
    return fe;
}

// A 440 Hz sine of amplitude 0.3. The rate sets only the sampling, so 16000 samples at 16 kHz and
// 48000 at 48 kHz are the same second of sound.
std::vector<float> tone(std::size_t n, int rate = 16000) {
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.3f * std::sin(6.2831853f * 440.0f * float(i) / float(rate));
    return x;
}

} // namespace

TEST(WhisperFeatureExtractor, MatchesTheReference) {
    ModelFixtures::TemporaryFolder folder;
    const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR");
    // Without the environment variable the script is looked for under the working directory.
    const auto script = std::filesystem::path(source ? source : ".") / "tests/tools/qwen3_asr_reference.py";
    const auto file = folder.path() / "mel.safetensors";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' mel '" + file.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto weights = MLXCommon::Safetensors::read(file);
    // Lengths around the hop of 160 samples: 1 gives no frame, 160, 201 and 250 give one, and
    // 16037 gives 100 with 37 samples left over.
    for (const int n : {1, 160, 201, 250, 16037}) {
        SCOPED_TRACE(n);
        const auto x = weights.at("mel." + std::to_string(n) + ".x").toFloats();
        const auto& expected = weights.at("mel." + std::to_string(n) + ".y");
        const auto actual = extractor().extractFeatures(x);
        // The loop below indexes both lists by the first one's size, so a shape mismatch has to
        // stop the test here.
        ASSERT_EQ(actual.shape(), expected.shape());
        const auto a = actual.toFloats(), b = expected.toFloats();
        double worst = 0;
        for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(double(a[i]) - b[i]));
        EXPECT_LT(worst, 2e-3);
    }
}

TEST(WhisperFeatureExtractor, FrameCountsFollowTheInput) {
    // Frames are whole hops of 160 samples, so 159 samples give 0 and 480000 give 3000.
    const struct {
        std::size_t samples;
        std::int64_t frames;
    } cases[] = {{159, 0}, {160, 1}, {1, 0}, {16000, 100}, {480000, 3000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const auto x = tone(c.samples);
        EXPECT_EQ(extractor().extractFeatures(x).shape(), (MLXCommon::Shape{128, c.frames}));
        const auto raw = extractor().extractFeaturesRaw(x);
        EXPECT_EQ(raw.timeFrames, c.frames);
        EXPECT_EQ(raw.melBins, 128);
        EXPECT_EQ(raw.data.size(), std::size_t(128 * c.frames));
    }
    EXPECT_EQ(extractor().extractFeatures(std::vector<float>{}).shape(), (MLXCommon::Shape{128, 0}));
}

TEST(WhisperFeatureExtractor, LongInputsAreCutAt120000Frames) {
    // This is 120001 hops, one over the limit; the second call passes exactly 120000, which must
    // not lose a frame.
    const std::vector<float> x(19'200'160, 0.01f);
    EXPECT_EQ(extractor().extractFeaturesRaw(x).timeFrames, 120000);
    EXPECT_EQ(extractor().extractFeaturesRaw(std::span(x).first(19'200'000)).timeFrames, 120000);
}

TEST(WhisperFeatureExtractor, SilenceIsMinusOnePointFiveEverywhere) {
    const auto raw = extractor().extractFeaturesRaw(std::vector<float>(3200, 0.0f));
    ASSERT_EQ(raw.timeFrames, 20);
    // Silence is clamped to 1e-10, whose log10 is -10, and the scaling gives (-10 + 4) / 4 = -1.5.
    for (const float v : raw.data) ASSERT_FLOAT_EQ(v, -1.5f);
}

// The floor comes from the loudest frame, not from a fixed level.
TEST(WhisperFeatureExtractor, FloorFollowsTheLoudestFrame) {
    std::vector<float> x(1600, 0.0f);
    for (std::size_t i = 1590; i < x.size(); ++i) x[i] = 0.5f;  // only near the end
    const auto raw = extractor().extractFeaturesRaw(x);
    ASSERT_EQ(raw.timeFrames, 10);
    // Frame 0 is silent: it sits exactly at the floor g - 8, which is above -10.
    const float frame0 = raw.data[0];
    // With a floor fixed at -10 this frame would stay at -1.5, as in pure silence; the loud
    // samples at the end lift it.
    EXPECT_GT(frame0, -1.5f);
}

TEST(WhisperFeatureExtractor, FilterbankRows) {
    const auto& fb = extractor().melFilterbank();
    // Stored row by row, one row of 257 frequency bins per mel band, so band m starts at m * 257.
    ASSERT_EQ(fb.size(), std::size_t(128 * 257));
    for (int b = 0; b < 257; ++b) {
        if (b == 1) EXPECT_NEAR(fb[b], 0.02838f, 1e-4f);
        else EXPECT_EQ(fb[b], 0.0f) << b;
    }
    EXPECT_GT(fb[257 + 1], 0.0f);
    EXPECT_GT(fb[257 + 2], 0.0f);
    for (int m = 0; m < 128; ++m) {
        float sum = 0;
        for (int b = 0; b < 257; ++b) sum += fb[m * 257 + b];
        // A band without any weight would give the same value whatever the sound.
        EXPECT_GT(sum, 0.0f) << m;
    }
    const auto& w = extractor().hannWindow();
    EXPECT_EQ(w[0], 0.0f);
    // The peak falls exactly on sample 200, the middle of a periodic window of 400: 0.5 - 0.5 *
    // cos(pi) = 1. A symmetric window of 400 would peak between samples 199 and 200.
    EXPECT_FLOAT_EQ(w[200], 1.0f);
}

TEST(WhisperFeatureExtractor, ProcessResamplesOtherRates) {
    const auto at16 = tone(16000);
    // At 16 kHz the samples must pass through unchanged, so the results are compared for exact
    // equality.
    EXPECT_EQ(extractor().process(at16, 16000).toFloats(), extractor().extractFeatures(at16).toFloats());
    const auto at48 = tone(48000, 48000);
    const auto frames = extractor().process(at48, 48000).dim(1);
    EXPECT_NEAR(frames, 100, 1);
    EXPECT_EQ(extractor().processRaw(at48, 48000).melBins, 128);
}
