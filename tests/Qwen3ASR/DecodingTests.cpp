#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "Qwen3ASR/Batch.h"
#include "Qwen3ASR/Decoding.h"

using namespace Qwen3ASR;

namespace {
Qwen3DecodingOptions sampling(float penalty, int ngram, float temperature) {
    Qwen3DecodingOptions o;
    o.repetitionPenalty = penalty;
    o.noRepeatNgramSize = ngram;
    o.temperature = temperature;
    return o;
}
} // namespace

TEST(Decoding, PromptPiecesWithoutTokenizer) {
    const auto p = buildPromptTokenIds(std::string("English"), std::string("names: Kato"), nullptr);
    EXPECT_EQ(p.prefix, (std::vector<std::int32_t>{151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669}));
    EXPECT_EQ(p.suffix, (std::vector<std::int32_t>{151670, 151645, 198, 151644, 77091, 198, 151704}));
}

TEST(Decoding, OnlyTheNeutralOptionsAreGreedy) {
    EXPECT_FALSE(hasSamplingOption(sampling(1.0f, 0, 0.0f)));
    for (const auto& o : {sampling(0.9f, 0, 0.0f), sampling(1.0f, -1, 0.0f), sampling(1.0f, 0, -0.5f)}) {
        EXPECT_TRUE(hasSamplingOption(o));
        // None of these values changes the logits: the choice stays the arg-max.
        EXPECT_EQ(pickNextToken({0.5f, 3.0f, 3.0f, -1.0f}, {1, 1}, o), 1);
    }
}

TEST(Decoding, RepetitionPenaltyAndNgramBan) {
    // Penalty 2: 4.0 -> 2.0 and -4.0 -> -8.0, an id seen three times penalised once.
    EXPECT_EQ(pickNextToken({4.0f, -4.0f, 2.5f}, {0, 0, 0, 1}, sampling(2.0f, 0, 0.0f)), 2);
    EXPECT_EQ(pickNextToken({4.0f, -4.0f, 1.9f}, {0, 0, 0, 1}, sampling(2.0f, 0, 0.0f)), 0);

    const struct {
        std::vector<std::int32_t> history;
        int n;
        std::int32_t expected;
    } bans[] = {
        {{5, 7, 5, 7}, 3, 6},  // 5 is banned after "5 7"
        {{5, 7}, 3, 5},        // shorter than n: nothing banned
        {{5, 6}, 1, 7},        // n = 1 bans every id already produced
        {{9, 9}, 2, 5},        // an id outside the vocabulary is skipped
    };
    for (const auto& c : bans) {
        std::vector<float> v(8, 0.0f);
        v[5] = 3.0f, v[7] = 2.0f, v[6] = 2.5f;
        EXPECT_EQ(pickNextToken(v, c.history, sampling(1.0f, c.n, 0.0f)), c.expected) << c.n;
    }
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(pickNextToken({-inf, -inf}, {}, sampling(1.0f, 1, 0.0f)), 0);
    EXPECT_EQ(argMax(nullptr, 0), 0);
}

// The greedy choice over a whole vocabulary is read in vectors of 16: the first of equal
// maxima wins wherever the lanes and the tail put them, and NaN never does.
TEST(Decoding, ArgMaxTakesTheFirstOfEqualMaxima) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        std::size_t count;
        float fill;
        std::vector<std::pair<std::size_t, float>> set;
        std::int32_t expected;
    } cases[] = {
        {"shorter than a vector", 5, -1.0f, {{3, 2.0f}}, 3},
        {"equal maxima in different lanes", 151936, -1.0f, {{40, 7.0f}, {17, 7.0f}, {151935, 7.0f}}, 17},
        {"equal maxima in one lane", 151936, -1.0f, {{100, 3.0f}, {164, 3.0f}, {228, 3.0f}}, 100},
        {"the maximum in the tail", 40, -1.0f, {{39, 1.0f}}, 39},
        {"an earlier vector's maximum beats an equal tail", 37, -1.0f, {{2, 5.0f}, {36, 5.0f}}, 2},
        {"NaN never wins", 64, -1.0f, {{0, nan}, {9, nan}, {33, 0.5f}}, 33},
        {"nothing above negative infinity", 48, -inf, {{0, nan}, {20, nan}}, 0},
        {"infinity wins", 64, -1.0f, {{50, inf}, {51, 9.0f}}, 50},
    };
    for (const auto& c : cases) {
        std::vector<float> v(c.count, c.fill);
        for (const auto& [at, value] : c.set) v[at] = value;
        EXPECT_EQ(argMax(v.data(), v.size()), c.expected) << c.name;
    }
}

// u = 1 in the Gumbel draw gave +infinity to a random token about once in 100 steps
// over a full vocabulary; u now stays inside (0, 1), so a token ahead by far more
// than the largest possible noise always wins.
TEST(Decoding, TemperatureSamplingNeverHandsTheStepToAnOutsider) {
    std::vector<float> logits(151936, 0.0f);
    logits[42] = 1000.0f;
    for (int i = 0; i < 400; ++i) ASSERT_EQ(pickNextToken(logits, {}, sampling(1.0f, 0, 1.0f)), 42);
    // It still samples: two equal leaders both come up.
    std::vector<float> two{5.0f, 5.0f, -100.0f};
    bool seen[2] = {false, false};
    for (int i = 0; i < 200; ++i) seen[pickNextToken(two, {}, sampling(1.0f, 0, 1.0f))] = true;
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(Decoding, TranscriptAfterTheMarker) {
    EXPECT_EQ(textAfterMarker("language English<asr_text> Hello there.\n"), "Hello there.\n");
    EXPECT_EQ(textAfterMarker("language Japanese<asr_text>\u3000こんにちは\u3000"), "こんにちは");
    EXPECT_EQ(textAfterMarker(" no marker "), " no marker ");
    EXPECT_EQ(decodeTranscript({151645}, nullptr), "151645");
    EXPECT_EQ(decodeTranscript({1, 22, 333}, nullptr), "1 22 333");
    EXPECT_EQ(decodeTranscript({}, nullptr), "");
}

TEST(Decoding, SeqLenBatchesKeepFirstAppearanceOrder) {
    EXPECT_EQ(makeSeqLenBatches({50, 52, 50}, 3), (std::vector<std::vector<std::size_t>>{{0, 2}, {1}}));
    EXPECT_EQ(makeSeqLenBatches({50, 52, 50}, 1), (std::vector<std::vector<std::size_t>>{{0}, {2}, {1}}));
    EXPECT_EQ(makeSeqLenBatches({7, 7, 7}, 0), (std::vector<std::vector<std::size_t>>{{0}, {1}, {2}}));
    EXPECT_EQ(makeSeqLenBatches({7, 7, 7, 8}, 2), (std::vector<std::vector<std::size_t>>{{0, 1}, {2}, {3}}));
    EXPECT_TRUE(makeSeqLenBatches({}, 4).empty());
}

TEST(Decoding, BatchSwitchIsExactlyOne) {
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"true", false}, {"01", false}, {"", false}, {nullptr, false}};
    for (const auto& c : cases) {
        if (c.value) setenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE", c.value, 1);
        else unsetenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE");
        EXPECT_EQ(isExperimentalBatchedDecodeEnabled(), c.on) << (c.value ? c.value : "unset");
    }
    unsetenv("QWEN3_ASR_EXPERIMENTAL_BATCH_DECODE");
}
