// Diarization error rate: the hand-computed cases, the assignment against scipy's
// linear_sum_assignment, whole scores against a Python scorer, and refused inputs.
#include <gtest/gtest.h>

#include <limits>

#include "SpeechVAD/DERScoring.h"
#include "SpeechVAD/DiarizationTestSupport.h"
#include "SpeechVAD/RTTM.h"

using namespace SpeechVAD;
namespace DT = DiarizationTestSupport;

namespace {

// Checks the four sums in seconds rather than the ratio, so errors that cancel out in der() still
// show. The tolerance is absolute, which suits the sums here, none above 3 s.
void expectResult(const DERResult& r, float total, float falseAlarm, float missed, float confusion) {
    EXPECT_NEAR(r.totalSpeech, total, 1e-5f);
    EXPECT_NEAR(r.falseAlarm, falseAlarm, 1e-5f);
    EXPECT_NEAR(r.missedSpeech, missed, 1e-5f);
    EXPECT_NEAR(r.confusion, confusion, 1e-5f);
}

} // namespace

// Each case gives segments as start, end, speaker and the four sums worked out by hand on a grid
// of 0.5 s frames; mapped selects the scorer that first pairs up speaker numbers.
TEST(DER, HandComputedCases) {
    struct Case {
        const char* name;
        std::vector<DiarizedSegment> reference, hypothesis;
        float collar, resolution;
        bool mapped;
        float total, falseAlarm, missed, confusion;
    };
    // Sums count speaker frames, not covered time: with an empty reference, 0 to 1 s fills 2
    // frames and 0.5 to 2.5 s fills 4, so the false alarm is 6 x 0.5 = 3 s although only 2.5 s are
    // covered. With the collar, frames 2 to 5 hold speech, 2 and 5 are left out, and 2 x 0.5 = 1 s
    // remains. An end at 2.2 s gives 4.4, cut to 4 frames, or 2 s.
    const Case cases[] = {
        {"other number", {{0, 2, 0}}, {{0, 2, 5}}, 0, 0.5f, false, 2, 0, 0, 2},
        {"other number, mapped", {{0, 2, 0}}, {{0, 2, 5}}, 0, 0.5f, true, 2, 0, 0, 0},
        {"collar flags frames 1, 2 and 5", {{1, 3, 0}}, {{1, 3, 0}}, 0.5f, 0.5f, false, 1, 0, 0, 0},
        {"empty hypothesis", {{0, 2, 0}}, {}, 0, 0.5f, true, 2, 0, 2, 0},
        {"empty reference", {}, {{0, 1, 0}, {0.5f, 2.5f, 1}}, 0, 0.5f, true, 0, 3, 0, 0},
        {"two reference speakers, one found", {{0, 1, 0}, {0, 1, 1}}, {{0, 1, 0}}, 0, 0.5f, false, 2, 0, 1, 0},
        {"leftover hypothesis speaker", {{0, 1, 0}, {1, 2, 1}}, {{0, 1, 7}, {1, 2, 8}, {0, 2, 9}}, 0, 0.5f, true, 2, 2,
         0, 0},
        {"end frame truncated", {{0, 2.2f, 0}}, {{0, 2.5f, 0}}, 0, 0.5f, false, 2, 0.5f, 0, 0},
        {"inverted and negative ranges cover nothing", {{0, 1, 0}, {3, 2, 0}}, {{-5, -1, 0}, {0, 1, 0}}, 0, 0.5f, false,
         1, 0, 0, 0},
        {"no overlap at all, mapped", {{0, 1, 0}}, {{1, 2, 3}}, 0, 0.5f, true, 1, 1, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = c.mapped ? computeDERWithOptimalMapping(c.reference, c.hypothesis, c.collar, c.resolution)
                                : computeDER(c.reference, c.hypothesis, c.collar, c.resolution);
        expectResult(r, c.total, c.falseAlarm, c.missed, c.confusion);
    }
    // 2 s of confusion over 2 s of reference speech.
    EXPECT_FLOAT_EQ(computeDER({{0, 2, 0}}, {{0, 2, 5}}, 0, 0.5f).der(), 1.0f);
    // Without reference speech the ratio is reported as 0 instead of being divided by zero, even
    // though there is 1 s of false alarm.
    EXPECT_FLOAT_EQ(computeDER({}, {{0, 1, 0}}, 0, 0.5f).derPercent(), 0.0f);
}

TEST(DER, AssignmentShapes) {
    using DERScoring::maximumWeightAssignment;
    EXPECT_TRUE(maximumWeightAssignment({}).empty());
    // Rows without columns still get one entry each, left unassigned.
    const auto noColumns = maximumWeightAssignment({{}, {}});
    EXPECT_EQ(noColumns.size(), 2u);
    EXPECT_FALSE(noColumns[0] || noColumns[1]);
    // Taking the largest weight first would pick 6 and then 1, total 7; the best total is 5 + 4 =
    // 9.
    const auto wide = maximumWeightAssignment({{1, 5, 0}, {4, 6, 0}});
    EXPECT_EQ(*wide[0], 1);
    EXPECT_EQ(*wide[1], 0);
    // Three rows compete for two columns, so one stays empty. Two assignments reach the best total
    // of 6, hence only the number of empty rows is checked.
    const auto tall = maximumWeightAssignment({{1, 0}, {0, 1}, {5, 5}});
    EXPECT_EQ(std::count_if(tall.begin(), tall.end(), [](const auto& c) { return !c.has_value(); }), 1);
    // A weight of zero still makes a valid pair, and the two rows must not share a column.
    const auto zeros = maximumWeightAssignment({{0, 0}, {0, 0}});
    EXPECT_TRUE(zeros[0] && zeros[1] && *zeros[0] != *zeros[1]);
}

// Compares totals rather than the chosen columns, because several assignments can share the best
// total.
TEST(DER, AssignmentTotalsMatchSciPy) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        std::vector<std::vector<std::int64_t>> weights;
        for (const auto& row : DT::rows(DT::tensor("assignment" + std::to_string(i) + ".weights"))) {
            weights.emplace_back(row.begin(), row.end());
        }
        const auto choice = DERScoring::maximumWeightAssignment(weights);
        std::int64_t total = 0;
        std::vector<int> used;
        for (std::size_t r = 0; r < choice.size(); ++r) {
            if (!choice[r]) continue;
            // A column may serve one row at most; without this check a total could be reached by
            // using a good column twice.
            EXPECT_EQ(std::count(used.begin(), used.end(), *choice[r]), 0);
            used.push_back(*choice[r]);
            total += weights[r][static_cast<std::size_t>(*choice[r])];
        }
        EXPECT_EQ(total, DT::ints(DT::tensor("assignment" + std::to_string(i) + ".total"))[0]);
    }
}

TEST(DER, MatchesThePythonScorer) {
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const std::string p = "der" + std::to_string(i);
        const auto reference = DT::segments(DT::tensor(p + ".reference"));
        const auto hypothesis = DT::segments(DT::tensor(p + ".hypothesis"));
        // Holds the collar first and the frame resolution second, both in seconds.
        const auto settings = DT::tensor(p + ".settings").toFloats();
        for (bool mapped : {false, true}) {
            const auto r = mapped ? computeDERWithOptimalMapping(reference, hypothesis, settings[0], settings[1])
                                  : computeDER(reference, hypothesis, settings[0], settings[1]);
            // Stored in the order total, false alarm, missed, confusion.
            const auto e = DT::tensor(p + (mapped ? ".mapped" : ".plain")).toFloats();
            // Scales with the reference speech: 100 s of it allows 0.2 s of difference in each
            // sum.
            const float tolerance = 2e-3f * e[0];
            EXPECT_NEAR(r.totalSpeech, e[0], tolerance) << mapped;
            EXPECT_NEAR(r.falseAlarm, e[1], tolerance) << mapped;
            EXPECT_NEAR(r.missedSpeech, e[2], tolerance) << mapped;
            EXPECT_NEAR(r.confusion, e[3], tolerance) << mapped;
        }
    }
}

// Both scorers must throw before they lay out frames; a NaN or a huge time has no usable frame
// number, and a resolution of zero or less gives no grid.
TEST(DER, RefusesInputsWithoutAGrid) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<DiarizedSegment> ok{{0, 1, 0}};
    struct Case {
        const char* name;
        std::vector<DiarizedSegment> reference, hypothesis;
        float collar, resolution;
    };
    // One thing is wrong in each case and the other side is the valid segment ok, so the throw can
    // be traced to that value. The last case ends at 172801 s, one second past the limit.
    const Case cases[] = {
        {"NaN start", {{nan, 1, 0}}, ok, 0, 0.01f},
        {"infinite end", ok, {{0, inf, 0}}, 0, 0.01f},
        {"zero resolution", ok, ok, 0, 0.0f},
        {"negative resolution", ok, ok, 0, -0.01f},
        {"NaN resolution", ok, ok, 0, nan},
        {"infinite resolution", ok, ok, 0, inf},
        {"NaN collar", ok, ok, nan, 0.01f},
        {"1e30 s segment", {{0, 1e30f, 0}}, ok, 0, 0.01f},
        {"beyond 48 hours", ok, {{0, 48 * 3600 + 1, 1}}, 0, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(computeDER(c.reference, c.hypothesis, c.collar, c.resolution), std::invalid_argument);
        EXPECT_THROW(computeDERWithOptimalMapping(c.reference, c.hypothesis, c.collar, c.resolution),
                     std::invalid_argument);
    }
    // 48 hours exactly is scored; a far negative start costs nothing.
    EXPECT_NO_THROW(computeDER(ok, {{-1e30f, 48 * 3600, 0}}, 0, 0.5f));
}

// Joins the parser to the scorer, with CRLF line ends in the text. RTTM gives start and duration,
// so bob's turn runs from 2 to 4 s.
TEST(DER, ScoresParsedRTTM) {
    const auto reference = parseRTTM("SPEAKER a 1 0.0 2.0 <NA> <NA> alice <NA> <NA>\r\n"
                                     "SPEAKER a 1 2.0 2.0 <NA> <NA> bob <NA> <NA>\r\n");
    // Same times as the reference but other speaker numbers: mapping brings the error to 0, while
    // without it all 4 s are confusion and the rate is 4 / 4 = 1.
    const std::vector<DiarizedSegment> hypothesis{{0, 2, 4}, {2, 4, 5}};
    EXPECT_FLOAT_EQ(computeDERWithOptimalMapping(reference, hypothesis, 0, 0.01f).der(), 0.0f);
    EXPECT_NEAR(computeDER(reference, hypothesis, 0, 0.01f).der(), 1.0f, 1e-5f);
}
