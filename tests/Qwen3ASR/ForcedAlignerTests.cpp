// The forced aligner on the toy aligner against the float64 reference written from its
// definition (tests/tools/forced_aligner_reference.py), in all four packagings with and
// without the "thinker." prefix, and its answers to input it cannot align.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "AlignerTestSupport.h"
#include "AudioCommon/AudioFileLoader.h"
#include "Qwen3ASR/ForcedAligner.h"

using namespace Qwen3ASR;
using MLXCommon::Array;
using AlignerTest::toyFolder;

namespace {

// gtest accepts only letters, digits and underscores in these names and wants them unique. The
// suffix separates the two runs of each packaging.
std::string packagingName(const testing::TestParamInfo<std::tuple<ForcedAlignerVariant, bool>>& info) {
    return AlignerTest::packagingArgument(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_thinker" : "_plain");
}

// The parameters are the packaging and whether the weight names carry the "thinker." prefix.
class ToyAligner : public testing::TestWithParam<std::tuple<ForcedAlignerVariant, bool>> {};

} // namespace

// Raw classes must be equal; times are then the same float32 arithmetic (within 1e-6 s).
// Hidden states within 3e-2 of the largest value (bfloat16 products, float16 keys).
TEST_P(ToyAligner, MatchesTheReference) {
    // The checks go from the raw classes to the finished times and then to the decoder on its own,
    // so the first failure shows which stage went wrong: wrong classes point at the model, right
    // classes with wrong times at the steps after it.
    const auto [variant, thinker] = GetParam();
    const auto& folder = toyFolder(variant, thinker);
    const auto& ref = folder.reference;
    const auto aligner = AlignerTest::loadedToy(variant, thinker);
    ASSERT_TRUE(aligner->tokenizer);
    EXPECT_EQ(aligner->floatDecoder() != nullptr, variant == ForcedAlignerVariant::bf16);

    const std::vector<float> audio = ref.at("audio").toFloats();
    // Prepared here as well as inside align, because rawClasses takes the slotted text and its
    // word list is what the texts of the results are compared with.
    const auto slotted = TextPreprocessor::prepareForAlignment(folder.transcript, *aligner->tokenizer, "English");
    const auto raw = aligner->rawClasses(audio, slotted);
    std::vector<int> expected;
    // The reference stores classes as floats; numbers this small are exact in float32, so the cast
    // loses nothing.
    for (const float c : ref.at("raw").toFloats()) expected.push_back(static_cast<int>(c));
    EXPECT_EQ(raw, expected);

    const auto words = aligner->align(std::span<const float>(audio), folder.transcript, 16000, "English");
    const auto starts = ref.at("start").toFloats(), ends = ref.at("end").toFloats();
    // An ASSERT, since the loop indexes starts, ends and slotted.words by the position of the
    // word.
    ASSERT_EQ(words.size(), starts.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        EXPECT_EQ(words[k].text, slotted.words[k]);
        EXPECT_NEAR(words[k].startTime, starts[k], 1e-6) << k;
        EXPECT_NEAR(words[k].endTime, ends[k], 1e-6) << k;
    }

    // The decoder alone: 7 positions, then 3 more over their cache (rope at offset 7, GQA).
    const auto& decoder = *aligner->textDecoder;
    const auto [h1, cache1] = decoder.decode(ref.at("dec.x1"), std::nullopt, std::nullopt);
    EXPECT_LT(ArrayCompare::relativeError(h1, ref.at("dec.h1")), 3e-2);
    ASSERT_EQ(cache1.size(), 2u);
    // Batch 1, 2 key/value heads, 7 positions, 16 values per head. The cache holds the key/value
    // heads as they are, not repeated for the query heads.
    EXPECT_EQ(cache1[0].keys.shape(), (MLXCommon::Shape{1, 2, 7, 16}));
    EXPECT_LT(ArrayCompare::relativeError(cache1[0].keys, ref.at("dec.k0a")), 3e-2);
    EXPECT_LT(ArrayCompare::relativeError(cache1[0].values, ref.at("dec.v0a")), 3e-2);
    // The second call gets the cache of the first, so its 3 positions have to be rotated as 7, 8
    // and 9. Starting again from 0 would spoil h2 and the new keys.
    const auto [h2, cache2] = decoder.decode(ref.at("dec.x2"), std::nullopt, cache1);
    EXPECT_LT(ArrayCompare::relativeError(h2, ref.at("dec.h2")), 3e-2);
    // 7 cached positions plus 3 new ones. The comparisons below cover all 10, so the old entries
    // must survive the append.
    EXPECT_EQ(cache2[1].keys.shape(), (MLXCommon::Shape{1, 2, 10, 16}));
    EXPECT_LT(ArrayCompare::relativeError(cache2[0].keys, ref.at("dec.k0b")), 3e-2);
    EXPECT_LT(ArrayCompare::relativeError(cache2[0].values, ref.at("dec.v0b")), 3e-2);

    // Causal without a mask: a later position never changes an earlier one.
    auto changed = ref.at("dec.x1").toFloats();
    // Changes the last position only: of 7 x 64 = 448 values, those from 384 on.
    for (std::size_t i = changed.size() - 64; i < changed.size(); ++i) changed[i] += 5.0f;
    const auto [h3, unused] = decoder.decode(Array::fromFloats({1, 7, 64}, changed), std::nullopt, std::nullopt);
    const auto a = h1.toFloats(), b = h3.toFloats();
    // The first six positions must agree bit for bit, not just within the tolerance, because
    // nothing they depend on has changed.
    EXPECT_EQ(std::vector<float>(a.begin(), a.begin() + 6 * 64), std::vector<float>(b.begin(), b.begin() + 6 * 64));
}

// Four packagings times two prefix settings make eight runs.
INSTANTIATE_TEST_SUITE_P(Packagings, ToyAligner,
                         testing::Combine(testing::ValuesIn(ForcedAlignerVariants::allCases), testing::Bool()),
                         packagingName);

TEST(FloatTextModel, NeedsIdsOrEmbeddingsAndMasksCausallyOverTheCache) {
    // No checkpoint is loaded. The checks compare the model with itself or look at shapes, so the
    // weight values do not matter.
    FloatTextModel decoder(AlignerTest::toyTextConfig(ForcedAlignerVariant::bf16));
    EXPECT_THROW(decoder(nullptr, nullptr, std::nullopt, std::nullopt), std::invalid_argument);
    // Cached keys of length 7 and 3 new positions: [1, 1, 3, 10], row 0 hides 8 and 9.
    const auto mask = QuantizedTextModel::createCausalMask(3, 7).toFloats();
    // Three rows of ten, stored row by row, so row r starts at 10 * r. A value other than 0 hides
    // that position.
    ASSERT_EQ(mask.size(), 30u);
    for (int c = 0; c < 10; ++c) {
        EXPECT_EQ(mask[c] != 0, c >= 8) << c;
        // Row 2 is the newest position and may see all ten.
        EXPECT_EQ(mask[20 + c], 0.0f) << c;
    }
    // Ids and embeddings give the same states (one position, no mask).
    const Array ids = Array::fromInts({1, 1}, {151705});
    const Array embeds = decoder.embeddings(ids);
    EXPECT_EQ(embeds.shape(), (MLXCommon::Shape{1, 1, 64}));
    // Embeddings looked up by the caller must take exactly the path that ids take inside the
    // model, hence equality without a tolerance.
    EXPECT_EQ(decoder(&ids, nullptr, std::nullopt, std::nullopt).first.toFloats(),
              decoder(nullptr, &embeds, std::nullopt, std::nullopt).first.toFloats());
}

// Input that cannot be aligned is answered with an empty result and one line on stdout, not with
// an exception. A transcript without words is a warning, the rest are errors.
TEST(ForcedAligner, AnswersUnusableInputWithOneLineAndNoWords) {
    const auto aligner = AlignerTest::loadedToy(ForcedAlignerVariant::mlx4bit);
    const auto& folder = toyFolder(ForcedAlignerVariant::mlx4bit);
    const std::vector<float> audio = folder.reference.at("audio").toFloats();
    std::vector<float> withNaN = audio;
    // A single bad sample in the middle of good audio has to be enough, so the whole buffer must
    // be checked.
    withNaN[100] = std::nanf("");
    std::vector<float> withInf = audio;
    withInf[5] = INFINITY;
    // Each "word" is 4 byte tokens between 2 slots; the prompt holds 15 more.
    const auto tokens = aligner->audioEncoder.outputLength(static_cast<std::int64_t>(audio.size()) / 160);
    // At 4 tokens and 2 slots a word, 5000 words take 30000 positions, and the 15 of the prompt
    // make the 30015 in the expected message, to which the audio tokens are added.
    std::string thousands;
    for (int i = 0; i < 5000; ++i) thousands += "word ";

    struct Case {
        std::string what;
        std::vector<float> audio;
        std::string text;
        int rate;
        // The complete output, newline included; an extra line fails the comparison as well.
        std::string line;
    };
    const std::vector<Case> cases = {
        {"empty transcript", audio, "", 16000, "Warning: no words found in text\n"},
        {"punctuation only", audio, " — !!! 。", 16000, "Warning: no words found in text\n"},
        {"NaN sample", withNaN, folder.transcript, 16000, "Error: audio contains samples that are not finite numbers\n"},
        {"infinite sample", withInf, folder.transcript, 16000,
         "Error: audio contains samples that are not finite numbers\n"},
        {"0 Hz", audio, folder.transcript, 0, "Error: sample rate must be positive, got 0 Hz\n"},
        {"negative rate", audio, folder.transcript, -16000, "Error: sample rate must be positive, got -16000 Hz\n"},
        {"5000 words", audio, thousands, 16000,
         "Error: 5000 words over " + std::to_string(tokens) + " audio tokens make " + std::to_string(30015 + tokens) +
             " positions, more than one pass takes (8192); use alignLong or shorter pieces\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each capture has to be ended before the next begins. The check in between is an EXPECT
        // for that reason: an ASSERT would leave the test with stdout still captured.
        testing::internal::CaptureStdout();
        EXPECT_TRUE(aligner->align(std::span<const float>(c.audio), c.text, c.rate, "English").empty());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }

    auto without = AlignerTest::loadedToy(ForcedAlignerVariant::mlx4bit);
    // Puts the aligner in the state that loading a folder without vocab.json leaves it in.
    without->tokenizer.reset();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(without->align(audio, folder.transcript, 16000, std::nullopt).empty());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: tokenizer not loaded\n");
}

TEST(ForcedAligner, KeepsTimesInsideTheAudioAtAnyRate) {
    const auto aligner = AlignerTest::loadedToy(ForcedAlignerVariant::mlx8bit);
    const auto& folder = toyFolder(ForcedAlignerVariant::mlx8bit);
    const std::vector<float> audio = folder.reference.at("audio").toFloats();
    // The empty input is the tightest case: its duration is 0, so both words must start and end at
    // exactly 0 to pass the bounds below.
    const std::vector<std::pair<std::vector<float>, int>> inputs = {
        {audio, 16000},
        {AudioCommon::AudioFileLoader::resample(audio, 16000, 48000), 48000},
        {std::vector<float>(audio.begin(), audio.begin() + 16000), 16000},  // 1 s: most classes clamped
        {{}, 16000},
    };
    for (const auto& [samples, rate] : inputs) {
        SCOPED_TRACE(std::to_string(samples.size()) + " samples at " + std::to_string(rate));
        // Seconds at the rate of the input itself: 16000 samples at 16000 Hz are 1 s, and the 48
        // kHz copy has about three times the samples for the same duration.
        const float duration = static_cast<float>(samples.size()) / static_cast<float>(rate);
        const auto words = aligner->align(std::span<const float>(samples), "two words", rate, "English");
        ASSERT_EQ(words.size(), 2u);
        for (std::size_t k = 0; k < words.size(); ++k) {
            EXPECT_GE(words[k].startTime, 0.0f);
            EXPECT_LE(words[k].endTime, duration);
            EXPECT_GE(words[k].endTime, words[k].startTime);
            // Starts may repeat but not go back, so clamped words can share a time.
            if (k) {
                EXPECT_GE(words[k].startTime, words[k - 1].startTime);
            }
        }
    }
    // The 48 kHz copy reads like the original (same classes, duration from 48 kHz samples).
    const auto original = aligner->align(std::span<const float>(audio), folder.transcript, 16000, "English");
    const auto audio48k = AudioCommon::AudioFileLoader::resample(audio, 16000, 48000);
    const auto upsampled = aligner->align(std::span<const float>(audio48k), folder.transcript, 48000, "English");
    ASSERT_EQ(original.size(), upsampled.size());
    // Resampling to 48 kHz and back changes the samples slightly, which can tip a close decision
    // between classes. Up to two words may therefore start at another time.
    int same = 0;
    for (std::size_t k = 0; k < original.size(); ++k) same += original[k].startTime == upsampled[k].startTime;
    EXPECT_GE(same, static_cast<int>(original.size()) - 2);
}

TEST(ForcedAligner, PrintsDebugLinesOnlyWhenAskedWithOne) {
    const auto aligner = AlignerTest::loadedToy(ForcedAlignerVariant::mlx4bit);
    // Two seconds are 200 frames and give 26 audio tokens; three words with two slots each give 6
    // indices. Both numbers appear in the first debug line.
    const std::vector<float> audio(16000 * 2, 0.01f);
    // Only the exact value "1" turns the output on. The same aligner runs through all values,
    // starting with "1", so the variable has to be read on each call; a remembered setting would
    // fail the later rounds.
    for (const char* value : {"1", "true", "0", ""}) {
        SCOPED_TRACE(value);
        ::setenv("ALIGN_DEBUG", value, 1);
        testing::internal::CaptureStdout();
        const auto words = aligner->align(std::span<const float>(audio), "one two three", 16000, "English");
        const std::string out = testing::internal::GetCapturedStdout();
        // The checks in this loop are EXPECTs, so a failure still reaches the unsetenv below and
        // the variable does not leak into later tests of the process.
        EXPECT_EQ(words.size(), 3u);
        if (std::string(value) == "1") {
            EXPECT_TRUE(out.starts_with("[align-debug] indices=6 numAudioTokens=26\n")) << out;
            EXPECT_NE(out.find("\n[align-debug] first 10 raw:       ["), std::string::npos);
            EXPECT_NE(out.find("\n[align-debug] last 60 corrected: ["), std::string::npos);
            EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);
        } else {
            EXPECT_EQ(out, "");
        }
    }
    ::unsetenv("ALIGN_DEBUG");
}
