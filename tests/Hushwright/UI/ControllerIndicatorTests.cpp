/*
 * Runs a real ControllerIndicator against a diagnostic AppController and checks both directions
 * between them. State set on the controller must be readable through the indicator and announced
 * by its changed signal, and an action in the panel must reach the controller. The fixture hands
 * the indicator to the controller through the service factory, so the binding happens as the
 * controller sets itself up. Time comes from a manual queue, which makes recording start times
 * exact. The last test leaves out the controller to show what an unbound indicator does.
 */
#include "Hushwright/UI/ControllerIndicator.h"

#include <gtest/gtest.h>

#include <QQuickView>

#include "Hushwright/UI/HudViewModel.h"
#include "Platform/ManualMainQueue.h"
#include "QmlHarness.h"
#include "support/FakeKeyEventSource.h"

namespace {

using Hushwright::AppController;
using Hushwright::UI::ControllerIndicator;
using Hushwright::UI::DictationState;
using State = AppController::State;
using namespace std::chrono_literals;

// A diagnostic controller whose indicator is the real one.
struct ControllerIndicatorTest : ::testing::Test {
    // The queue and the key source are declared before the controller because it works with
    // references to them. Members are destroyed in reverse order, so the controller goes first.
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    // Borrowed, not owned: the controller's side receives the unique_ptr, so this pointer is good
    // only as long as the controller keeps its indicator.
    ControllerIndicator* indicator = nullptr;
    std::unique_ptr<AppController> controller;

    void SetUp() override {
        Hushwright::UI::qmltest::ensureApplication();
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        factory.makeIndicator = [this] {
            auto made = std::make_unique<ControllerIndicator>(queue);
            // The address has to be taken before the return hands over ownership, because the
            // tests have no other way to reach the object.
            indicator = made.get();
            return made;
        };
        controller = std::make_unique<AppController>(
            Hushwright::ControllerServices{.mainQueue = queue, .factory = std::move(factory)}, true);
    }
};

TEST_F(ControllerIndicatorTest, ReadsThePublishedState) {
    // The pointer is null until the factory has been called, so this also proves that the
    // controller asked for its indicator.
    ASSERT_TRUE(indicator);
    const std::pair<State, DictationState> states[] = {
        {State::idle, DictationState::idle},           {State::recording, DictationState::recording},
        {State::loading, DictationState::loading},     {State::transcribing, DictationState::transcribing},
        {State::completed, DictationState::completed}, {State::failed, DictationState::failed},
        {State::cancelling, DictationState::cancelling},
    };
    for (const auto& [state, expected] : states) {
        controller->setState(state);
        EXPECT_EQ(indicator->state(), expected);
        // The text is compared with the controller's own instead of a literal, so rewording a
        // message doesn't break this test.
        EXPECT_EQ(indicator->hudText(), controller->qHudText());
    }
    controller->setLevelHistory({0.1f, 0.2f, 0.3f});
    ASSERT_EQ(indicator->levelHistory().size(), 3u);
    EXPECT_FLOAT_EQ(indicator->levelHistory()[2], 0.3f);
    controller->setLiveText("途中の文");
    controller->setRecordingPartial("部分");
    controller->setLastText("最後の文");
    controller->setBlockedReason("入力先が変わったため");
    controller->setFailureSettingsTab(2);
    EXPECT_EQ(indicator->liveText(), "途中の文");
    EXPECT_EQ(indicator->recordingPartial(), "部分");
    EXPECT_EQ(indicator->lastText(), "最後の文");
    EXPECT_EQ(indicator->blockedReason(), "入力先が変わったため");
    EXPECT_EQ(indicator->failureSettingsTab(), 2);
    EXPECT_EQ(indicator->feedbackEpoch().toStdString(), controller->feedbackEpoch().uuidString());
    EXPECT_EQ(indicator->inputCompletionSymbol(), "doc.text");
    EXPECT_TRUE(indicator->diagnostic());

    // This is a copy. Changing recordingMode in it has no effect on the controller, or on what the
    // indicator reads, until setSettings passes it back.
    auto settings = controller->settings();
    EXPECT_FALSE(indicator->toggleMode());
    settings.recordingMode = VoiceCore::RecordingMode::toggle;
    controller->setSettings(settings);
    EXPECT_TRUE(indicator->toggleMode());
}

TEST_F(ControllerIndicatorTest, RelaysChangesAndTimesTheRecording) {
    int changes = 0;
    QObject::connect(indicator, &Hushwright::UI::IndicatorSource::changed, [&] { ++changes; });
    controller->setLevelHistory(std::vector<float>(7, 0.5f));
    EXPECT_GE(changes, 1);
    // The count is compared with its earlier value instead of an exact number, so a setter may
    // cause more than one signal without failing the test.
    const int before = changes;
    controller->setBlockedReason("入力先が変わったため");
    EXPECT_GT(changes, before);

    // Moves the clock away from its initial value, so a start time that was never set, or was
    // taken at construction, can't pass for the right one.
    queue.advance(5s);
    const auto started = queue.now();
    controller->setState(State::recording);
    EXPECT_EQ(indicator->sessionStartedAt(), started);
    queue.advance(3s);
    controller->setLiveText("まだ録音中");  // later changes keep the start
    EXPECT_EQ(indicator->sessionStartedAt(), started);
    // Leaving the recording state and entering it again begins a new session. The clock is 3 s
    // past the first start by now, so a start time that had been kept would differ from
    // queue.now().
    controller->setState(State::transcribing);
    controller->setState(State::recording);
    EXPECT_EQ(indicator->sessionStartedAt(), queue.now()) << "a new recording counts from 0";
}

TEST_F(ControllerIndicatorTest, ShowsTheControllerInThePanel) {
    controller->setState(State::failed);
    controller->setStatusMessage("マイクを使用できませんでした");
    // A failure that names a settings tab makes the panel offer "settings" as its trailing item,
    // and the same number is what the controller is asked for below.
    controller->setFailureSettingsTab(1);
    indicator->show();
    auto& panel = indicator->panel();
    ASSERT_TRUE(panel.window());
    ASSERT_TRUE(panel.model());
    EXPECT_TRUE(panel.window()->isVisible());
    EXPECT_EQ(panel.model()->hudText(), "マイクを使用できませんでした");
    EXPECT_EQ(panel.model()->trailing(), "settings");

    // "設定を開く" reaches the controller, which hides the panel and asks for the tab.
    panel.model()->openSettingsForFailure();
    EXPECT_EQ(controller->settingsTabRequest(), 1);
    EXPECT_FALSE(panel.window()->isVisible());
    // Hiding does more than make the window invisible: the HUD view must be gone as well, so a
    // pointer to it mustn't be kept across a hide.
    EXPECT_EQ(panel.hudView(), nullptr);
}

TEST(ControllerIndicatorAlone, ShowsNothingBeforeItIsBound) {
    Hushwright::UI::qmltest::ensureApplication();
    Platform::ManualMainQueue queue;
    ControllerIndicator indicator(queue);
    // With no controller bound there is no state to show, so show() must return without creating a
    // window. The hide() at the end must cope with that missing window.
    indicator.show();
    EXPECT_EQ(indicator.panel().window(), nullptr);
    indicator.hide();
}

}  // namespace
