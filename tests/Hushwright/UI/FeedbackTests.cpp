/*
 * Tests the two short-lived feedback models and the functions that turn a phase into label
 * content. Both models take a manual queue, so time moves only when a test calls advance() and the
 * limits can be checked to the millisecond. A result sets the phase at once and starts a hold, 1.5
 * s for saves and 1.2 s for copies, after which the phase falls back to idle. A newer result
 * restarts the hold, and disappearing ends it early.
 */
#include "Hushwright/UI/Feedback.h"

#include <gtest/gtest.h>

#include "Platform/ManualMainQueue.h"

namespace {

using namespace Hushwright::UI;
using namespace std::chrono_literals;
using VoiceCore::ActionFeedbackPhase;
using VoiceCore::CopyFeedbackPhase;

// The queue is declared before the model because the model is built on it: members are constructed
// in this order and destroyed in reverse. A sequence number set before componentComplete() is the
// starting point, and a later change from it counts as a save.
struct ActionFeedbackTest : ::testing::Test {
    Platform::ManualMainQueue queue;
    ActionFeedbackModel model{queue};
    void SetUp() override {
        model.setSequence(4);  // the value present when the view is built
        model.componentComplete();
    }
};

TEST_F(ActionFeedbackTest, TheInitialSequenceShowsNothing) {
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::idle);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

// The first save at 0 s would fall idle at 1.5 s. The second at 1 s replaces its phase and moves
// the end to 2.5 s, so the failure still shows at 2 s and at 2.499 s. The accepted flag is set
// before the number, since the number triggers the phase.
TEST_F(ActionFeedbackTest, BurstOfSavesHoldsUntilAfterTheLast) {
    model.setAccepted(true);
    model.setSequence(5);
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::succeeded);
    queue.advance(1s);
    model.setAccepted(false);
    model.setSequence(6);
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::failed);
    queue.advance(1s);  // the first timer's time has passed
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::failed);
    queue.advance(499ms);
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::failed);
    queue.advance(1ms);
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::idle);
}

// The flag says how a save ended, not that one happened; without a new sequence number there is
// nothing to show.
TEST_F(ActionFeedbackTest, AcceptedAloneChangesNothing) {
    model.setAccepted(true);
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::idle);
}

TEST_F(ActionFeedbackTest, DisappearingMidwayReturnsToIdleAndDropsTheTimer) {
    model.setSequence(5);
    queue.advance(700ms);
    model.disappear();
    EXPECT_EQ(model.phase(), ActionFeedbackPhase::idle);
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(FeedbackLabel, ContentPerPhase) {
    const auto ok = feedbackLabelContent(ActionFeedbackPhase::succeeded, "保存しました", "保存できませんでした");
    EXPECT_EQ(ok.text, "保存しました");
    EXPECT_EQ(ok.symbol, "checkmark.circle");
    EXPECT_EQ(ok.colorRole, "secondary");
    const auto bad = feedbackLabelContent(ActionFeedbackPhase::failed, "保存しました", "保存できませんでした");
    EXPECT_EQ(bad.text, "保存できませんでした");
    EXPECT_EQ(bad.symbol, "exclamationmark.circle");
    EXPECT_EQ(bad.colorRole, "red");
    // In idle neither text is used, and the label is also transparent and hidden from
    // accessibility.
    const auto idle = feedbackLabelContent(ActionFeedbackPhase::idle, "保存しました", "保存できませんでした");
    EXPECT_TRUE(idle.text.isEmpty());
    EXPECT_EQ(idle.opacity, 0);
    EXPECT_FALSE(idle.accessible);
}

struct CopyFeedbackTest : ::testing::Test {
    Platform::ManualMainQueue queue;
    CopyFeedbackModel model{queue};
    void SetUp() override {
        model.setTitle("コピー");
        model.setContextID("a");
        model.setResetID("epoch-1");
        model.componentComplete();
    }
};

// The press at 0 s would end at 1.2 s, but the one at 1 s moves the end to 2.2 s, so the label
// still reads copied at 2 s.
TEST_F(CopyFeedbackTest, TwoPressesASecondApart) {
    model.press(true);
    queue.advance(1s);
    model.press(true);
    queue.advance(1s);
    EXPECT_EQ(model.phase(), CopyFeedbackPhase::copied);
    queue.advance(200ms);
    EXPECT_EQ(model.phase(), CopyFeedbackPhase::idle);
}

// Both rounds use one model, and each changes just one of the two ids. The first hold would end
// 700 ms after the clearing, so a failure still visible at 1100 ms shows that the old timer is
// really gone; the new hold ends at 1200 ms.
TEST_F(CopyFeedbackTest, ContextOrResetChangeClearsAtOnce) {
    for (const bool byContext : {true, false}) {
        model.press(true);
        queue.advance(500ms);
        if (byContext) model.setContextID("b");
        else model.setResetID("epoch-2");
        EXPECT_EQ(model.phase(), CopyFeedbackPhase::idle) << byContext;
        EXPECT_EQ(queue.pendingCount(), 0u);
        model.press(false);  // a later result is not cut short by the cancelled timer
        queue.advance(1100ms);
        EXPECT_EQ(model.phase(), CopyFeedbackPhase::failed);
        queue.advance(100ms);
        EXPECT_EQ(model.phase(), CopyFeedbackPhase::idle);
    }
}

TEST_F(CopyFeedbackTest, SettingTheSameResetIDDoesNothing) {
    model.press(true);
    model.setResetID("epoch-1");
    EXPECT_EQ(model.phase(), CopyFeedbackPhase::copied);
}

// The number counts changes of "is copied": failed to copied makes 1, copied to copied adds
// nothing, and falling back to idle makes 2.
TEST_F(CopyFeedbackTest, BouncesOnEnteringAndLeavingCopiedOnly) {
    model.press(false);
    EXPECT_EQ(model.bounce(), 0) << "idle to failed does not bounce";
    EXPECT_EQ(model.accessibleLabel(), "コピーできませんでした");
    model.press(true);
    EXPECT_EQ(model.bounce(), 1);
    model.press(true);
    EXPECT_EQ(model.bounce(), 1) << "copied again is no change of 'is copied'";
    queue.advance(1200ms);
    EXPECT_EQ(model.bounce(), 2);
    EXPECT_EQ(model.phase(), CopyFeedbackPhase::idle);
}

TEST_F(CopyFeedbackTest, DisappearingShowsIdleWhenShownAgain) {
    model.press(true);
    model.disappear();
    EXPECT_EQ(model.phase(), CopyFeedbackPhase::idle);
    EXPECT_EQ(model.text(), "コピー");
}

// In idle the caller's title serves as both text and spoken sentence. The other two phases replace
// it with fixed words.
TEST(CopyLabel, TextsSymbolsAndSentences) {
    const std::tuple<CopyFeedbackPhase, const char*, const char*, const char*> cases[] = {
        {CopyFeedbackPhase::idle, "コピーする", "doc.on.doc", "コピーする"},
        {CopyFeedbackPhase::copied, "コピー済み", "checkmark", "クリップボードにコピーしました"},
        {CopyFeedbackPhase::failed, "コピー失敗", "exclamationmark.circle", "コピーできませんでした"},
    };
    for (const auto& [phase, text, symbol, sentence] : cases) {
        const auto content = copyLabelContent(phase, "コピーする");
        EXPECT_EQ(content.text, text);
        EXPECT_EQ(content.symbol, symbol);
        EXPECT_EQ(content.accessibleLabel, sentence);
    }
}

}  // namespace
