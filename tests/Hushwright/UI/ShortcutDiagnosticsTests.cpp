// The reaction-test card: when its test block shows, its button, and the
// lines of "詳しい判定".
#include "Hushwright/UI/ShortcutDiagnostics.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;

// Each row is one situation with a fresh controller: the first four values are set on it and the
// rest is what the card must answer. The third row has the tap running and still expects the
// block, because a running test needs its button to be ended. The last two rows keep the block and
// disable the button.
TEST(ShortcutDiagnostics, OffersTheTestWhileTheTapIsNotRunningOrATestRuns) {
    const struct {
        bool tap, test, busy, configuring;
        bool block;
        QString status, title;
        bool enabled;
    } cases[] = {
        {true, false, false, false, false, "", "キー反応を確認", true},
        {false, false, false, false, true, "", "キー反応を確認", true},
        {true, true, false, false, true, "録音せずキーを確認中", "確認を終了", true},
        {false, false, true, false, true, "", "キー反応を確認", false},
        {false, false, false, true, true, "", "キー反応を確認", false},
    };
    for (const auto& c : cases) {
        SettingsTesting::ControllerFixture f;
        ShortcutDiagnosticsModel card(*f.controller);
        // This is a copy. One field is changed and the whole set handed back, so the other facts
        // stay as the fixture left them.
        auto evidence = f.controller->permissionEvidence();
        evidence.keyboardTapEnabled = c.tap;
        f.controller->setPermissionEvidence(evidence);
        f.controller->setShortcutTestActive(c.test);
        if (c.busy) f.controller->setState(AppController::State::recording);
        if (c.configuring) f.controller->shortcut().setConfiguring(true);
        EXPECT_EQ(card.testBlockShown(), c.block);
        // An empty status means that the row makes no claim about the line, not that the line has
        // to be empty.
        if (!c.status.isEmpty()) {
            EXPECT_EQ(card.statusLine(), c.status);
        }
        EXPECT_EQ(card.testTitle(), c.title);
        EXPECT_EQ(card.testEnabled(), c.enabled);
        f.controller->setState(AppController::State::idle);
    }
}

TEST(ShortcutDiagnostics, ListsTheFactsAndTheCheckTimeOnlyOnceThereIsOne) {
    SettingsTesting::ControllerFixture f;
    f.controller->setPermissionCheckedAt(std::nullopt);
    ShortcutDiagnosticsModel card(*f.controller);
    auto evidence = f.controller->permissionEvidence();
    evidence.accessibilityTrusted = true;
    f.controller->setPermissionEvidence(evidence);
    f.controller->setInputMonitoringAllowed(false);
    const QStringList lines = card.detailLines();
    // Without a check time there are five lines. The later sixth line goes to the end, so the
    // indexes used here stay valid.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], QString::fromStdString(f.controller->shortcutDiagnostic()));
    EXPECT_EQ(lines[1], "入力監視の事前判定：false");
    EXPECT_EQ(lines[2], "AT-SPI有効：true");
    EXPECT_EQ(lines[4], "キー検出の成功はアクセシビリティの許可の証明ではありません。");
    // The date is compared by its prefix alone, so the test does not depend on how the moment is
    // formatted.
    f.controller->setPermissionCheckedAt(VoiceCore::Date{800'000'000});
    ASSERT_EQ(card.detailLines().size(), 6);
    EXPECT_TRUE(card.detailLines()[5].startsWith("更新："));
    EXPECT_EQ(card.processIdentity(), QString("PID %1 · /opt/Hushwright.app").arg(::getpid()));
}

TEST(ShortcutDiagnostics, LeavingEndsARunningTestAndTheRecheckAsksForATap) {
    SettingsTesting::ControllerFixture f;
    ShortcutDiagnosticsModel card(*f.controller);
    f.controller->setShortcutTestActive(true);
    card.disappear();
    EXPECT_FALSE(f.controller->shortcutTestActive());
    card.recheck();
    EXPECT_TRUE(f.controller->permissionChecks().working());
    // The check is still pending here. These expectations have to come before settle(), which lets
    // it finish.
    EXPECT_EQ(f.controller->permissionCheckKind(), AppController::PermissionCheckKind::input);
    EXPECT_FALSE(card.recheckEnabled());
    EXPECT_TRUE(f.settle());
}

}  // namespace
