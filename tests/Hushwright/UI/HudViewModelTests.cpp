/*
 * Drives the indicator's view model without a window, on a clock that moves when a test advances
 * it. A test sets fields on the fake source, calls publish() to pass them on, then reads the
 * model's getters and the taps the fake haptics recorded. Shake, celebration and taps need
 * appear() first, while bars and pill height follow a publish without it. State set before the
 * model is built is picked up without a publish; later changes are followed by one.
 */
#include "Hushwright/UI/HudViewModel.h"

#include <gtest/gtest.h>

#include "FakeIndicatorSource.h"
#include "Platform/ManualMainQueue.h"

namespace {

using namespace Hushwright::UI;
using namespace std::chrono_literals;
using qmltest::CountingHaptics;
using qmltest::FakeIndicatorSource;

// Tests build the model as a local, so it is destroyed before the queue, source and haptics it was
// given.
struct HudModelTest : ::testing::Test {
    Platform::ManualMainQueue queue{Platform::TimePoint{} + 1000s};
    FakeIndicatorSource source;
    CountingHaptics haptics;
};

TEST_F(HudModelTest, ShownInAFailureShakesAndTapsOnce) {
    // Set before the model exists and never published up to appear(), so appearing itself has to
    // react to the current state.
    source.state_ = DictationState::failed;
    HudViewModel model(source, queue, haptics);
    model.appear();
    EXPECT_EQ(model.shake(), 1);
    EXPECT_EQ(haptics.taps, std::vector{HapticPattern::generic});
    // A republish with the same state is not a new reaction, nor is a second appearance.
    source.publish();
    model.appear();
    EXPECT_EQ(model.shake(), 1);
    EXPECT_EQ(haptics.taps.size(), 1u);
}

TEST_F(HudModelTest, TypedResultCelebratesCopyOnlyOnlyTaps) {
    HudViewModel model(source, queue, haptics);
    model.appear();
    EXPECT_TRUE(haptics.taps.empty());
    source.state_ = DictationState::completed;
    source.lastInputRequested_ = true;
    source.publish();
    EXPECT_EQ(model.celebration(), 1);
    EXPECT_TRUE(model.succeeded());
    EXPECT_EQ(haptics.taps, std::vector{HapticPattern::levelChange});

    // Passing through recording makes the second completion a change of state; completed published
    // twice in a row would bring no reaction.
    source.state_ = DictationState::recording;
    source.publish();
    source.state_ = DictationState::completed;
    source.lastInputRequested_ = false;
    source.lastText_ = "こんにちは";
    source.publish();
    EXPECT_EQ(model.celebration(), 1);
    EXPECT_TRUE(model.copyOnly());
    // Copy-only widens the pill to 380, the width the rendered test expects as well.
    EXPECT_EQ(model.pillWidth(), 380);
    EXPECT_EQ(haptics.taps.size(), 2u);
}

TEST_F(HudModelTest, NoReactionBeforeAppearing) {
    HudViewModel model(source, queue, haptics);
    // The failure arrives while the model is alive but not yet on view, so it must leave no shake
    // or tap.
    source.state_ = DictationState::failed;
    source.publish();
    EXPECT_EQ(model.shake(), 0);
    EXPECT_TRUE(haptics.taps.empty());
}

TEST_F(HudModelTest, ElapsedTimeTicksOnTheVirtualClock) {
    source.state_ = DictationState::recording;
    source.sessionStartedAt_ = queue.now();
    HudViewModel model(source, queue, haptics);
    int redraws = 0;
    QObject::connect(&model, &HudViewModel::elapsedChanged, [&] { ++redraws; });
    model.appear();
    EXPECT_EQ(model.elapsedText(), "00:00");
    queue.advance(59s);
    EXPECT_EQ(model.elapsedText(), "00:59");
    // 59 s + 2 s = 61 s, which crosses the minute and reads 01:01.
    queue.advance(2s);
    EXPECT_EQ(model.elapsedText(), "01:01");
    // One redraw per second gives 61; a lower bound leaves room for extra signals.
    EXPECT_GE(redraws, 61);
    // Leaving the recording state stops the timeline.
    source.state_ = DictationState::transcribing;
    source.publish();
    // An empty queue shows that no tick is left waiting, not merely that the text was reset.
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_EQ(model.elapsedText(), "00:00");
}

TEST_F(HudModelTest, SessionStartInTheFutureReadsZero) {
    source.state_ = DictationState::recording;
    // now - start is -30 s here, which must read as zero rather than as a negative time.
    source.sessionStartedAt_ = queue.now() + 30s;
    HudViewModel model(source, queue, haptics);
    model.appear();
    EXPECT_EQ(model.elapsedText(), "00:00");
    // The state is still recording, so leaving the view has to stop the ticks by itself.
    model.disappear();
    EXPECT_EQ(queue.pendingCount(), 0u) << "no timeline once the view is gone";
}

TEST_F(HudModelTest, DiagnosticReducedMotionOnlyForDiagnosticControllers) {
    source.state_ = DictationState::recording;
    {
        HudViewModel model(source, queue, haptics, true);
        EXPECT_TRUE(model.reducedMotion());
        EXPECT_EQ(model.indicatorSymbol(), "mic.fill");
        EXPECT_EQ(model.indicatorColor(), QColor(175, 208, 186)) << "the pill's dark-surface accent";
    }
    source.diagnostic_ = false;
    HudViewModel model(source, queue, haptics, true);
    EXPECT_FALSE(model.reducedMotion()) << "a normal controller ignores the argument";
    EXPECT_TRUE(model.showsWaveform());
    // The system setting counts for a normal controller even though the constructor argument does
    // not.
    model.setSystemReduceMotion(true);
    EXPECT_TRUE(model.reducedMotion());
    // Under reduced motion a typed result still bounces, without confetti.
    source.state_ = DictationState::completed;
    source.lastInputRequested_ = true;
    source.publish();
    EXPECT_FALSE(model.showsConfetti());
    EXPECT_TRUE(model.indicatorBounces());
}

TEST_F(HudModelTest, LevelsUpdateTheBars) {
    source.state_ = DictationState::recording;
    HudViewModel model(source, queue, haptics);
    source.levels_ = std::vector<float>(7, 1.f);
    source.publish();
    // Seven levels feed nine bars. A full level adds 14 to the base of 4 at the edges (18) and 26
    // in the centre (30), in steps of 3 between.
    EXPECT_EQ(model.bars(), (std::array<double, 9>{18, 21, 24, 27, 30, 27, 24, 21, 18}));
    source.levels_ = {0.9f, 0.5f, 0.2f};  // too few: never read outside
    source.publish();
    // Three levels do not reach the centre, so that bar rests at its base height.
    EXPECT_DOUBLE_EQ(model.bars()[4], 4);
    EXPECT_NEAR(model.bars()[0], 4 + 14 * 0.32, 1e-5);
}

TEST_F(HudModelTest, PartialTextGrowsThePill) {
    source.state_ = DictationState::recording;
    HudViewModel model(source, queue, haptics);
    EXPECT_EQ(model.pillMinHeight(), 56);
    source.recordingPartial_ = "今日は";
    source.publish();
    EXPECT_TRUE(model.showsPartial());
    EXPECT_EQ(model.pillMinHeight(), 80);
    // The partial text stays set on the source, so the state alone has to remove the row.
    source.state_ = DictationState::transcribing;
    source.publish();
    EXPECT_EQ(model.pillMinHeight(), 56) << "the preview row belongs to recording only";
}

TEST_F(HudModelTest, ActionsReachTheController) {
    HudViewModel model(source, queue, haptics);
    model.stopRecording();
    model.openSettingsForFailure();
    // The copy is refused, yet still counted below: the model passes the request on and returns
    // the controller's answer.
    source.copySucceeds_ = false;
    EXPECT_FALSE(model.copyLast());
    EXPECT_EQ(source.stops, 1);
    EXPECT_EQ(source.settingsOpened, 1);
    EXPECT_EQ(source.copies, 1);
}

}  // namespace
