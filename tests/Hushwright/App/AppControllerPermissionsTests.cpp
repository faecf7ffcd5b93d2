// The controller's permission requests, privacy-settings links, the texts of
// the permission views, the login switch and the input diagnostic text.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "Hushwright/App/AppController.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/ModelFixtures.h"

namespace Hushwright {
namespace {

using namespace std::chrono_literals;
using Outcome = PermissionCheckFeedback::Outcome;
using Target = PermissionCheckFeedback::Target;

// Platform probes that grant everything unless the test turns accessibility off. The members are
// atomic so that the test can set and read them while a permission check is using them.
class AllowingProbes final : public Platform::PermissionProbes {
public:
    std::atomic<int> checks{0};
    bool microphoneAuthorized() override {
        ++checks;
        return true;
    }
    bool accessibilityTrusted() override { return accessibility.load(); }
    bool listenPreflight() override { return true; }
    bool postingAvailable() override { return true; }
    // The desktop's accessibility switch: off until turned on, unless it cannot be.
    std::atomic<bool> accessibility{true};
    std::atomic<bool> switchable{true};
    std::atomic<int> switchedOn{0};
    // Counts the attempt even when the switch refuses to move, so a test can tell "asked but still
    // off" (switchedOn 1, result false) from "not asked" (switchedOn 0).
    bool enableAccessibility() override {
        ++switchedOn;
        if (switchable) accessibility = true;
        return accessibility;
    }
};

// Desktop hooks whose privacy panes and login item the test controls.
class Shell final : public ShellServices {
public:
    bool panesOpen = false;
    std::vector<std::string> panes;
    bool loginOn = false;
    // When set, changing the login item throws this text and leaves loginOn as it was, like a
    // desktop that refuses the change.
    std::optional<std::string> loginFailure;

    void openWindow(const std::string&) override {}
    bool loginItemEnabled() override { return loginOn; }
    void cancelModelDownload() override {}
    void runProbeCleanup() override {}
    // The request is recorded before the answer is given, so a pane that fails to open still
    // appears in the list.
    bool openPrivacyPane(const std::string& anchor) override {
        panes.push_back(anchor);
        return panesOpen;
    }
    void setLoginItemEnabled(bool on) override {
        if (loginFailure) throw std::runtime_error(*loginFailure);
        loginOn = on;
    }
};

class ControllerPermissionsTest : public ::testing::Test {
protected:
    // Returns a controller whose first permission check is already finished, so a test starts from
    // known flags. Any probe or shell setting meant to affect that first check has to be made
    // before this call. A diagnostic controller starts no check, so settling it returns at once.
    std::unique_ptr<AppController> make(bool diagnostic = false) {
        ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<ShortcutMonitor>(queue, keys); };
        ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.shell = &shell;
        services.defaults = &defaults;
        services.loadSettings = [] { return AppSettings{}; };
        services.openStore = [this] { return std::make_unique<LocalStore>(folder.path() / "store"); };
        services.installation.applicationPath = "/opt/Hushwright.app";
        auto controller = std::make_unique<AppController>(std::move(services), diagnostic);
        settle(*controller);
        return controller;
    }
    // Waits for the running check and for one queued behind it; stopping at the first would let
    // the second change flags during the test's expectations. The function returns void because
    // ASSERT_TRUE needs that, and a timeout leaves only this function, not the calling test.
    void settle(AppController& c) {
        ASSERT_TRUE(queue.runUntil([&] { return !c.permissionChecks().working() && !c.hasPendingPermissionCheck(); },
                                   10s));
    }

    // Controllers receive references and pointers to these members. They are local to the tests,
    // so they are destroyed before the fixture and do not outlive what they point to.
    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    AllowingProbes probes;
    Shell shell;
    Platform::MemoryUserDefaults defaults;
};

// On Linux the accessibility request turns the desktop's switch on (no pane:
// no desktop lists applications for it); the key listener needs no grant;
// the microphone is chosen in the sound settings.
TEST_F(ControllerPermissionsTest, RequestsCheckAgainAndGuideToWhatTheDesktopHas) {
    const struct {
        const char* name;
        std::function<void(AppController&)> request;
        bool switchable;
        bool opens;
        std::vector<std::string> panes;
        int switchedOn;
        std::string_view message;
        bool accessibilityAfter;
    } cases[] = {
        {"microphone", [](AppController& c) { c.requestMicrophone(); }, true, false, {}, 0, "", false},
        {"accessibility, the switch turns on", [](AppController& c) { c.requestAccessibility(); }, true, false, {}, 1,
         accessibilitySwitchedOnGuidance, true},
        {"accessibility, the switch stays off", [](AppController& c) { c.requestAccessibility(); }, false, false, {},
         1, accessibilitySwitchGuidance, false},
        {"key listener", [](AppController& c) { c.requestInputMonitoring(); }, true, true, {}, 0, keyListenerGuidance,
         false},
        {"sound settings open", [](AppController& c) { c.openPrivacySettings("Privacy_Microphone", "マイク"); }, true,
         true, {"Privacy_Microphone"}, 0, microphoneSettingsGuidance, false},
        {"no sound settings", [](AppController& c) { c.openPrivacySettings("Privacy_Microphone", "マイク"); }, true,
         false, {"Privacy_Microphone"}, 0, microphoneSettingsFailedGuidance, false},
    };
    // The fixture is shared by all rows, so the recorded panes and the switch are reset before
    // each controller is made. The key listener row lets panes open and still expects none, which
    // shows that no pane was attempted rather than that one failed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        shell.panes.clear();
        shell.panesOpen = c.opens;
        // Set before make(), so the first check finds accessibility off. A true flag at the end of
        // a row can then come only from the request.
        probes.accessibility = false;
        probes.switchable = c.switchable;
        probes.switchedOn = 0;
        auto controller = make();
        c.request(*controller);
        settle(*controller);
        // These requests end in an automatic check, not in a user's recheck of one permission, so
        // the recheck feedback is not what reports their outcome; the guidance is in
        // permissionMessage.
        EXPECT_EQ(controller->permissionCheckKind(), AppController::PermissionCheckKind::automatic);
        EXPECT_EQ(shell.panes, c.panes);
        EXPECT_EQ(probes.switchedOn, c.switchedOn);
        EXPECT_EQ(controller->permissionMessage(), c.message);
        EXPECT_EQ(controller->accessibilityAllowed(), c.accessibilityAfter);
    }
    probes.accessibility = true;
}

// A switch asked for while another check runs is turned on by the next one.
TEST_F(ControllerPermissionsTest, ASwitchRequestWaitsForTheNextCheck) {
    probes.accessibility = false;
    probes.switchedOn = 0;
    auto controller = make();
    controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    // Without a check in progress the next call would start one directly and the waiting case
    // would go untested.
    ASSERT_TRUE(controller->permissionChecks().working());
    controller->switchOnAccessibility(AppController::PermissionCheckKind::accessibility);
    settle(*controller);
    // Exactly one attempt: the request was neither lost with the running check nor carried out by
    // both checks.
    EXPECT_EQ(probes.switchedOn, 1);
    EXPECT_TRUE(controller->accessibilityAllowed());
    EXPECT_EQ(controller->permissionCheckFeedback().outcome, Outcome::allowed);
    probes.accessibility = true;
}

TEST_F(ControllerPermissionsTest, TheLastRecheckOpensItsPaneOnlyWhenRefused) {
    auto controller = make();
    // A pane is opened for denied and unavailable, not for allowed or timedOut. The target selects
    // which one, and a missing target is treated as input, hence Privacy_ListenEvent in the last
    // row.
    const struct {
        Outcome outcome;
        std::optional<Target> target;
        std::vector<std::string> panes;
    } cases[] = {
        {Outcome::allowed, Target::accessibility, {}},
        {Outcome::timedOut, Target::input, {}},
        {Outcome::denied, Target::accessibility, {"Privacy_Accessibility"}},
        {Outcome::unavailable, Target::input, {"Privacy_ListenEvent"}},
        {Outcome::unavailable, std::nullopt, {"Privacy_ListenEvent"}},
    };
    for (const auto& c : cases) {
        shell.panes.clear();
        controller->setPermissionMessage("");
        PermissionCheckFeedback feedback;
        feedback.outcome = c.outcome;
        feedback.target = c.target;
        controller->setPermissionCheckFeedback(feedback);
        probes.switchedOn = 0;
        controller->openPermissionCheckSettings();
        settle(*controller);
        EXPECT_EQ(shell.panes, c.panes) << int(c.outcome);
        // Only the denied row is a refusal aimed at accessibility, so it is the one row that also
        // tries the desktop's switch. The refusals for input leave the switch alone.
        EXPECT_EQ(probes.switchedOn, c.outcome == Outcome::denied ? 1 : 0) << int(c.outcome);
        // The shell's panesOpen stays false here, so each attempt to open a pane fails and must
        // leave this message; rows without an attempt keep the empty text.
        EXPECT_EQ(controller->permissionMessage(), c.panes.empty() ? "" : "デスクトップの設定を開けませんでした");
    }
}

TEST_F(ControllerPermissionsTest, CaptionCountsTheRechecksAndNotesAnOutstandingAnswer) {
    auto controller = make();
    // Builds the caption from target, recheck number, optional check time and the reserved flag,
    // which marks a system query that has not answered yet. Both setters run on the same
    // controller, so each call overwrites the state of the one before.
    auto caption = [&](std::optional<Target> target, Outcome outcome, int sequence, bool at, bool reserved) {
        PermissionCheckFeedback feedback{target, outcome, std::nullopt, sequence};
        if (at) feedback.checkedAt = VoiceCore::Date::fromUnixSeconds(1'791'312'120.0);
        controller->setPermissionCheckFeedback(feedback);
        controller->setPermissionCheckReserved(reserved);
        return controller->permissionCheckCaption();
    };
    // With sequence 0 there has been no recheck to count, so the general sentence replaces the
    // caption even though a time and the reserved flag are set.
    EXPECT_EQ(caption(Target::input, Outcome::denied, 0, true, true), "この起動のHushwrightに対する判定です");
    // The reserved flag adds its note to cancelled and waiting results, but not while checking or
    // after allowed, where nothing outstanding matters to the user.
    EXPECT_EQ(caption(Target::input, Outcome::checking, 2, false, true), "入力監視 · 確認2回目");
    EXPECT_EQ(caption(std::nullopt, Outcome::checking, 1, false, false), "入力監視 · 確認1回目");
    EXPECT_EQ(caption(Target::accessibility, Outcome::cancelled, 3, false, true),
              "アクセシビリティ · 確認3回目 · OS応答待ち");
    EXPECT_EQ(caption(Target::accessibility, Outcome::allowed, 3, false, true), "アクセシビリティ · 確認3回目");
    EXPECT_EQ(caption(Target::accessibility, Outcome::waiting, 3, false, false), "アクセシビリティ · 確認3回目");
    const auto timed = caption(Target::accessibility, Outcome::waiting, 4, true, true);
    const std::string head = "アクセシビリティ · 確認4回目 · ", tail = " · OS応答待ち";
    // Guards the substr arithmetic below: a shorter text would make the unsigned subtraction wrap.
    // The sizes are UTF-8 byte counts, which is consistent because head and tail are cut as whole
    // strings.
    ASSERT_GT(timed.size(), head.size() + tail.size()) << timed;
    EXPECT_EQ(timed.substr(0, head.size()), head);
    EXPECT_EQ(timed.substr(timed.size() - tail.size()), tail);
    const auto time = timed.substr(head.size(), timed.size() - head.size() - tail.size());
    // Only the colon is required, since the displayed hour depends on the time zone of the machine
    // running the test.
    EXPECT_NE(time.find(':'), std::string::npos) << "a clock time: " << time;
}

TEST_F(ControllerPermissionsTest, ProcessIdentityNamesThisProcessAndItsBundle) {
    auto controller = make();
    EXPECT_EQ(controller->permissionProcessIdentity(), "PID " + std::to_string(::getpid()) + " · /opt/Hushwright.app");
}

TEST_F(ControllerPermissionsTest, OnlyADiagnosticControllerPresetsTheFeedback) {
    auto normal = make();
    // The ordinary controller has to ignore the preset; otherwise an invented result could replace
    // that of a real check.
    const auto before = normal->permissionCheckFeedback();
    normal->previewPermissionCheck(Outcome::waiting, true, 5);
    EXPECT_EQ(normal->permissionCheckFeedback(), before);

    auto diagnostic = make(true);
    diagnostic->previewPermissionCheck(Outcome::waiting, true, 5);
    // The parentheses keep the commas inside the braces from splitting the macro's arguments. The
    // waiting preset carries a fixed check time, whereas the checking preset further down has
    // none, because that check has not ended.
    EXPECT_EQ(diagnostic->permissionCheckFeedback(),
              (PermissionCheckFeedback{Target::accessibility, Outcome::waiting,
                                       VoiceCore::Date::fromUnixSeconds(1'791'312'120.0), 5}));
    EXPECT_EQ(diagnostic->permissionCheckKind(), AppController::PermissionCheckKind::accessibility);
    EXPECT_FALSE(diagnostic->permissionCheckRunning());
    EXPECT_TRUE(diagnostic->permissionCheckReserved());
    diagnostic->previewPermissionCheck(Outcome::checking, false, 1);
    EXPECT_FALSE(diagnostic->permissionCheckFeedback().checkedAt);
    EXPECT_TRUE(diagnostic->permissionCheckRunning());
    EXPECT_FALSE(diagnostic->permissionCheckReserved());

    // Nor does a diagnostic controller ask, link or switch anything.
    const int checks = probes.checks;
    diagnostic->requestAccessibility();
    diagnostic->requestMicrophone();
    diagnostic->setLaunchAtLogin(true);
    queue.runReady();
    EXPECT_EQ(probes.checks, checks);
    EXPECT_TRUE(shell.panes.empty());
    EXPECT_FALSE(shell.loginOn);
}

TEST_F(ControllerPermissionsTest, TheLoginSwitchAlwaysShowsTheRealState) {
    auto controller = make();
    controller->setLaunchAtLogin(true);
    EXPECT_TRUE(controller->loginEnabled());
    // The shell now throws on a change. The controller must show the exception's text and read the
    // login state back from the shell, instead of keeping the value that was asked for.
    shell.loginFailure = "ログイン項目を変更できません: 読み取り専用です";
    controller->setLaunchAtLogin(false);
    EXPECT_EQ(controller->statusMessage(), "ログイン項目を変更できません: 読み取り専用です");
    EXPECT_TRUE(controller->loginEnabled()) << "still registered";
    shell.loginFailure.reset();
    controller->setLaunchAtLogin(false);
    EXPECT_FALSE(controller->loginEnabled());
}

TEST_F(ControllerPermissionsTest, InputDiagnosticTextFallsBackRatherThanFails) {
    auto controller = make();
    EXPECT_EQ(controller->inputDiagnosticJSON(), "まだ録音後の診断はありません");
    VoiceCore::InputDiagnosticSession session(VoiceCore::UUID::random(), VoiceCore::Date::fromUnixSeconds(1'791'312'120.0),
                                              42, "7");
    controller->setInputDiagnostic(session);
    const auto text = controller->inputDiagnosticJSON();
    // Keys come out in alphabetical order, build before events and processID before startedAt,
    // which keeps two diagnostic texts easy to compare.
    EXPECT_LT(text.find("\"build\""), text.find("\"events\"")) << text;
    EXPECT_LT(text.find("\"processID\""), text.find("\"startedAt\"")) << "keys sorted";
    EXPECT_NE(text.find("\"2026-10-06T"), std::string::npos) << text;
    // The byte 0xFF cannot occur in UTF-8, so the session cannot be written as JSON. The caller
    // then gets a fixed sentence instead of an exception.
    session.build = "\xff";
    controller->setInputDiagnostic(session);
    EXPECT_EQ(controller->inputDiagnosticJSON(), "診断を表示できません");
}

} // namespace
} // namespace Hushwright
