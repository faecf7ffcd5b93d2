/*
 * Checks the logic behind user feedback: thinning of recording level samples, feedback phases that
 * expire, motion durations and permission texts. The level throttle and the feedback states
 * remember earlier calls, so their tests drive one object through ordered steps. Durations and
 * permission answers depend on their inputs alone, so table rows there are independent. No test
 * waits on a real clock: times are passed in as numbers, and a timer firing is played by calling
 * expire.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "VoiceCore/MicrointeractionState.h"
#include "VoiceCore/MotionPolicy.h"
#include "VoiceCore/PermissionEvidence.h"

using namespace VoiceCore;

namespace {

TEST(RecordingLevelThrottle, SampleSequences) {
    const float nanF = std::numeric_limits<float>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Step {
        float rms;
        double at;
        // Empty means the sample was held back. That differs from a level of 0, which a negative,
        // NaN or infinite amplitude still emits.
        std::optional<float> level;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The level is the amplitude times 8, clamped to 0 to 1: 0.05 gives 0.4 and 0.125 already
    // reaches 1. A held-back sample must not move the reference time: after an emission at 1.0 the
    // sample at 1.03 is dropped, yet 1.06 passes because 0.06 counts from 1.0, not 0.03 from 1.03.
    const Case cases[] = {
        {"first passes, 0.04 later does not, 0.05 later does",
         {{0.05f, 10.0, 0.4f}, {0.05f, 10.04, std::nullopt}, {0.05f, 10.05, 0.4f}}},
        {"interval measured from the last emission",
         {{0.1f, 1.0, 0.8f}, {0.1f, 1.03, std::nullopt}, {0.1f, 1.06, 0.8f}, {0.1f, 1.1, std::nullopt}}},
        {"threshold is 0.049999", {{0.1f, 0.0, 0.8f}, {0.1f, 0.049999, 0.8f}}},
        {"just below the threshold", {{0.1f, 0.0, 0.8f}, {0.1f, 0.049998, std::nullopt}}},
        {"non-finite time changes nothing",
         {{0.1f, 5.0, 0.8f}, {0.1f, inf, std::nullopt}, {0.1f, std::nan(""), std::nullopt}, {0.1f, 5.06, 0.8f}}},
        {"infinite time first", {{0.1f, -inf, std::nullopt}, {0.1f, 0.0, 0.8f}}},
        {"NaN amplitude counts as an emission", {{nanF, 1.0, 0.0f}, {0.5f, 1.01, std::nullopt}}},
        {"infinite amplitude gives 0", {{std::numeric_limits<float>::infinity(), 1.0, 0.0f}}},
        {"clamped", {{0.5f, 0.0, 1.0f}, {-0.2f, 1.0, 0.0f}, {0.125f, 2.0, 1.0f}}},
        {"time before the last emission", {{0.1f, 2.0, 0.8f}, {0.1f, 1.0, std::nullopt}}},
    };
    for (const auto& c : cases) {
        RecordingLevelThrottle throttle;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& s = c.steps[i];
            const auto level = throttle.sample(s.rms, s.at);
            // Has to stop the test on a mismatch, because the check below dereferences both
            // optionals.
            ASSERT_EQ(level.has_value(), s.level.has_value()) << c.name << " step " << i;
            if (level) {
                EXPECT_NEAR(*level, *s.level, 1e-6) << c.name << " step " << i;
            }
        }
    }
}

TEST(RecordingLevelThrottle, ResetLetsTheNextSamplePass) {
    RecordingLevelThrottle throttle;
    ASSERT_TRUE(throttle.sample(0.1f, 1.0));
    EXPECT_FALSE(throttle.sample(0.1f, 1.01));
    throttle.reset();
    // Same time as the refused sample, so only forgetting the emission at 1.0 can let it through.
    EXPECT_TRUE(throttle.sample(0.1f, 1.01));
}

// Runs one scenario on either state class. The success and failure phases are passed in because
// the classes name them differently; idle is expected in both.
template <class State>
void checkFeedbackSequences(typename State::Phase success, typename State::Phase failure) {
    using P = typename State::Phase;
    State state;
    EXPECT_EQ(state.phase(), P::idle);

    const auto first = state.record(true);
    EXPECT_EQ(state.phase(), success);
    const auto second = state.record(false);  // replaces the first
    // If the tokens were equal, the older timer could clear the newer feedback.
    EXPECT_NE(first, second);
    EXPECT_EQ(state.phase(), failure);
    state.expire(first);  // the older timer fires: the newer feedback stays
    EXPECT_EQ(state.phase(), failure);
    state.expire(second);
    EXPECT_EQ(state.phase(), P::idle);
    state.expire(second);  // idle: nothing changes
    EXPECT_EQ(state.phase(), P::idle);

    const auto third = state.record(true);
    state.reset();
    EXPECT_EQ(state.phase(), P::idle);
    // Shows the same phase as the third feedback did, so only the token tells them apart.
    const auto fourth = state.record(true);
    state.expire(third);  // reset dropped that token
    EXPECT_EQ(state.phase(), success);
    state.expire(fourth);
    EXPECT_EQ(state.phase(), P::idle);
}

TEST(FeedbackState, CopyAndActionFeedback) {
    checkFeedbackSequences<CopyFeedbackState>(CopyFeedbackState::Phase::copied, CopyFeedbackState::Phase::failed);
    checkFeedbackSequences<ActionFeedbackState>(ActionFeedbackState::Phase::succeeded,
                                                ActionFeedbackState::Phase::failed);
}

TEST(MotionPolicy, Durations) {
    using K = MotionPolicy::Kind;
    struct Case {
        K kind;
        double seconds;
    };
    const Case cases[] = {{K::press, 0.1},      {K::hover, 0.1},     {K::selection, 0.14},
                          {K::disclosure, 0.16}, {K::feedback, 0.12}, {K::progress, 0.1}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(MotionPolicy::duration(c.kind, false), c.seconds);
        EXPECT_EQ(MotionPolicy::duration(c.kind, true), 0.0);
    }
    EXPECT_EQ(MotionPolicy::feedbackHoldSeconds, 1.5);
    EXPECT_EQ(MotionPolicy::copyHoldSeconds, 1.2);
}

TEST(PermissionEvidence, StatusTexts) {
    struct Case {
        PermissionEvidence evidence;
        const char* input;
        const char* accessibility;
        bool needsInput, needsAccessibility;
    };
    // The flags follow the order of the trace message below. An enabled tap settles the input side
    // even when listenPreflight is false. An observed key changes the text only while the tap is
    // enabled, so {false, false, false, true} still reads as unconfirmed.
    const Case cases[] = {
        {{false, false, false, false}, "この起動では未確認", "この起動では未確認", true, true},
        {{true, false, false, false}, "OS判定あり・キー監視停止", "この起動では未確認", true, true},
        {{true, false, false, true}, "OS判定あり・キー監視停止", "この起動では未確認", true, true},
        {{false, false, false, true}, "この起動では未確認", "この起動では未確認", true, true},
        {{false, true, true, false}, "キー監視有効", "許可確認済み", false, false},
        {{true, true, true, false}, "キー監視有効", "許可確認済み", false, false},
        {{false, true, true, true}, "録音キー検出済み", "許可確認済み", false, false},
        {{true, false, true, true}, "録音キー検出済み", "この起動では未確認", false, true},
        // Listen access and accessibility trust are separate answers: neither stands in for the other.
        {{false, true, false, false}, "この起動では未確認", "許可確認済み", true, false},
        {{true, true, false, false}, "OS判定あり・キー監視停止", "許可確認済み", true, false},
        {{false, false, true, false}, "キー監視有効", "この起動では未確認", false, true},
    };
    for (const auto& c : cases) {
        const auto& e = c.evidence;
        // Rows have no names, so the four flags identify the failing one.
        SCOPED_TRACE(testing::Message() << e.listenPreflight << e.accessibilityTrusted << e.keyboardTapEnabled
                                        << e.recordingKeyObserved);
        EXPECT_EQ(e.inputStatus(), c.input);
        EXPECT_EQ(e.accessibilityStatus(), c.accessibility);
        EXPECT_EQ(e.needsInputReview(), c.needsInput);
        EXPECT_EQ(e.needsAccessibilityReview(), c.needsAccessibility);
        EXPECT_EQ(e.needsRecovery(), c.needsInput || c.needsAccessibility);
    }
}

}  // namespace
