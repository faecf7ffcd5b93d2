/*
 * Checks the JSON form of the correction learning state: the key order of the encoded text, a
 * round trip through an in-memory store, and the values that decoding must refuse. Whole states
 * are compared with ==, so learner and candidates are judged together.
 */
#include "Hushwright/Recognition/CorrectionLearningState.h"

#include <gtest/gtest.h>

#include "support/InMemoryLearningStateStore.h"

namespace {

using Hushwright::CorrectionLearningState;
using VoiceCore::JsonDecodingError;

TEST(CorrectionLearningState, EmptyStateEncodesBothKeysInOrder) {
    const CorrectionLearningState empty;
    const auto text = empty.encoded();
    EXPECT_EQ(text.rfind(R"({"learner":)", 0), 0u);
    EXPECT_TRUE(text.ends_with(R"(,"candidates":[]})"));
    EXPECT_EQ(CorrectionLearningState::decode(text), empty);
    EXPECT_EQ(CorrectionLearningState::decode(R"({"learner":{"evidence":{},"suppressedReadings":[]},"candidates":[]})"),
              empty);
}

TEST(CorrectionLearningState, RoundTripsLearnerAndCandidatesThroughTheStore) {
    CorrectionLearningState state;
    std::optional<VoiceCore::DictionaryEntry> proposed;
    // Repeats one correction up to three times, because a single observation need not yield a
    // proposal, and stops at the first one so that no later call overwrites it.
    for (int i = 0; i < 3 && !proposed; ++i)
        proposed = state.learner.observe("ぱむりで入力", "Pamuliで入力", VoiceCore::UUID::random());
    ASSERT_TRUE(proposed);
    state.candidates.push_back(*proposed);
    state.learner.suppress("古い読み");

    TestSupport::InMemoryLearningStateStore store;
    EXPECT_EQ(store.learningState(), CorrectionLearningState{});  // no row: the empty state
    store.saveLearningState(state);
    EXPECT_EQ(store.learningState(), state);
}

TEST(CorrectionLearningState, RefusesValuesWithoutEitherKey) {
    // The faults in turn: a missing top-level key (twice), a missing key inside the learner, an
    // incomplete candidate, an array instead of an object, and text that isn't JSON.
    const std::vector<std::string> bad = {
        R"({"learner":{"evidence":{},"suppressedReadings":[]}})",
        R"({"candidates":[]})",
        R"({"learner":{"evidence":{}},"candidates":[]})",
        R"({"learner":{"evidence":{},"suppressedReadings":[]},"candidates":[{"reading":"x"}]})",
        R"([])",
        R"(not json)",
    };
    for (const auto& text : bad) {
        SCOPED_TRACE(text);
        EXPECT_THROW(CorrectionLearningState::decode(text), JsonDecodingError);
    }
}

}  // namespace
