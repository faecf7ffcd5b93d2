/*
 * Checks where the recording indicator is placed and how long its window and view live. The
 * placement cases hand made-up screens to indicatorOrigin, while the window cases call show() and
 * hide() on a real HUD with a fake source and counting haptics. They hold the HUD to one reused
 * window and to a view that is rebuilt after a hide.
 */
#include "Hushwright/UI/RecordingHUD.h"

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>

#include "FakeIndicatorSource.h"
#include "Hushwright/UI/HudViewModel.h"
#include "Platform/ManualMainQueue.h"
#include "QmlHarness.h"

namespace {

using namespace Hushwright::UI;

TEST(IndicatorPlacement, ScreenUnderThePointerThenPrimary) {
    // Two monitors side by side, a panel at the bottom of the second.
    const std::vector<ScreenArea> screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}},
                                             {{1920, 0, 1280, 1024}, {1920, 0, 1280, 984}}};
    struct Case {
        QPoint pointer;
        int primary;
        std::optional<QPoint> origin;
    };
    // The origin centres a 400 x 220 panel and leaves 28 below it in the screen's second
    // rectangle. On the right screen x is 1920 + 640 - 200 = 2360 and y is 984 - 220 - 28 = 736.
    // The pointer at (1919, 1079) is on the last pixel of the left screen, which wins over primary
    // 1.
    const Case cases[] = {
        {{100, 100}, 0, QPoint(960 - 200, 1080 - 220 - 28)},
        {{2000, 500}, 0, QPoint(1920 + 640 - 200, 984 - 220 - 28)},
        {{1919, 1079}, 1, QPoint(760, 832)},
        {{-50, 5000}, 1, QPoint(2360, 736)},   // off every screen: the primary
        {{-50, 5000}, -1, std::nullopt},       // neither: keep the last position
    };
    for (const auto& c : cases) EXPECT_EQ(indicatorOrigin(screens, c.pointer, c.primary), c.origin);
    EXPECT_EQ(indicatorOrigin({}, {0, 0}, 0), std::nullopt);
}

struct RecordingHUDTest : ::testing::Test {
    Platform::ManualMainQueue queue;
    qmltest::FakeIndicatorSource source;
    qmltest::CountingHaptics haptics;
    // A window needs the application, so it must exist before a test shows its HUD.
    void SetUp() override { qmltest::ensureApplication(); }
};

TEST_F(RecordingHUDTest, HideBeforeShowCreatesNoWindow) {
    RecordingHUD hud(queue, &haptics);
    hud.hide();
    EXPECT_EQ(hud.window(), nullptr);
}

TEST_F(RecordingHUDTest, ShowsKeepOneViewUntilHidden) {
    RecordingHUD hud(queue, &haptics);
    // With this state a newly built view celebrates once and taps the haptics once.
    source.state_ = Hushwright::UI::DictationState::completed;
    source.lastInputRequested_ = true;
    hud.show(source);
    ASSERT_TRUE(hud.window());
    ASSERT_TRUE(hud.hudView());
    EXPECT_TRUE(hud.window()->isVisible());
    EXPECT_EQ(hud.window()->size(), QSize(400, 220));
    const auto flags = hud.window()->flags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(flags.testFlag(Qt::X11BypassWindowManagerHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(hud.model()->celebration(), 1);
    QQuickItem* first = hud.hudView();
    // Kept for use after hide(), which drops the view and the model but has to leave this window
    // alive.
    QQuickView* window = hud.window();

    hud.show(source);  // still up: same view, no second celebration
    EXPECT_EQ(hud.hudView(), first);
    EXPECT_EQ(hud.model()->celebration(), 1);
    EXPECT_EQ(haptics.taps.size(), 1u);
    EXPECT_EQ(hud.viewsBuilt(), 1);

    hud.hide();
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(hud.hudView(), nullptr);
    EXPECT_EQ(hud.model(), nullptr);
    hud.show(source);
    EXPECT_EQ(hud.window(), window) << "one window for the process";
    EXPECT_EQ(hud.viewsBuilt(), 2);
    EXPECT_EQ(hud.model()->celebration(), 1) << "a new view counts from 0 again";
    EXPECT_EQ(haptics.taps.size(), 2u);
}

}  // namespace
