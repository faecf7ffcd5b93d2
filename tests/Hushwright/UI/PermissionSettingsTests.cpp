// The permissions tab's checklist and recovery section on a real controller,
// the check feedback's transition table driven through the controller's
// bounded check with probes the test holds, and the drag source's payload
// rule and gestures.
#include "Hushwright/UI/PermissionSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <QKeyEvent>
#include <QMouseEvent>

#include "Hushwright/UI/AppDragSource.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"
#include "support/ModelFixtures.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using Outcome = PermissionCheckFeedback::Outcome;
using Target = PermissionCheckFeedback::Target;
using Kind = AppController::PermissionCheckKind;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Shell hooks that record the privacy panes asked for.
struct PaneShell final : ShellServices {
    // Anchors in the order asked for, including requests that were refused.
    std::vector<std::string> panes;
    // The answer openPrivacyPane gives; false plays a desktop that has no such panel.
    bool opens = true;
    void openWindow(const std::string&) override {}
    bool loginItemEnabled() override { return false; }
    void cancelModelDownload() override {}
    void runProbeCleanup() override {}
    bool openPrivacyPane(const std::string& anchor) override {
        panes.push_back(anchor);
        return opens;
    }
};

// On X11 the key listener needs nothing granted: its row names no grant.
TEST(PermissionRows, TheKeyRowSaysWhatTheSessionAsksFor) {
    using Platform::Linux::SessionKind;
    const struct {
        SessionKind kind;
        const char *title, *subtitle, *action;
    } cases[] = {
        {SessionKind::x11, "録音キー", "録音キーの検出（X11 では許可はいりません）", "もう一度確認"},
        {SessionKind::waylandWithXWayland, "入力監視", "録音キーの検出", "確認して設定を開く"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        // Only the session kind differs between the two cases, so any difference in the texts
        // comes from it.
        SettingsTesting::ControllerFixture f(true, [&](ControllerServices& s) { s.routes.session.kind = c.kind; });
        PermissionRowsModel rows(*f.controller);
        // Rows have fixed places: 0 microphone, 1 accessibility, 2 recording key.
        const auto row = rows.rows()[2].toMap();
        EXPECT_EQ(row["title"].toString(), c.title);
        EXPECT_EQ(row["subtitle"].toString(), c.subtitle);
        EXPECT_EQ(row["action"].toString(), c.action);
    }
}

TEST(PermissionRows, SummaryRowsAndTheOutcomePanel) {
    SettingsTesting::ControllerFixture f(true);
    PermissionRowsModel rows(*f.controller);
    // Publishes accessibility and listener state directly on the controller, without running a
    // probe. The microphone is set by a separate call.
    auto evidence = [&](bool accessibility, bool tap) {
        VoiceCore::PermissionEvidence e;
        e.accessibilityTrusted = accessibility;
        e.keyboardTapEnabled = tap;
        f.controller->setPermissionEvidence(e);
    };
    // Each of the three accesses counts on its own, so missing is the number of false flags, and
    // the summary text carries that number.
    const struct {
        bool microphone, accessibility, tap;
        int missing;
        const char* text;
        const char* symbol;
    } cases[] = {
        {true, true, true, 0, "必要なアクセスを確認済みです", "checkmark.circle"},
        {false, true, true, 1, "あと1つのアクセスを確認してください", "exclamationmark.triangle"},
        // Trusted but the listener not running: input still counts as missing.
        {true, true, false, 1, "あと1つのアクセスを確認してください", "exclamationmark.triangle"},
        {false, false, false, 3, "あと3つのアクセスを確認してください", "exclamationmark.triangle"},
    };
    for (const auto& c : cases) {
        f.controller->setMicrophoneAllowed(c.microphone);
        evidence(c.accessibility, c.tap);
        EXPECT_EQ(rows.missing(), c.missing);
        EXPECT_EQ(rows.summaryText(), c.text);
        EXPECT_EQ(rows.summarySymbol(), c.symbol);
        const auto list = rows.rows();
        ASSERT_EQ(list.size(), 3);
        EXPECT_EQ(list[0].toMap()["allowed"].toBool(), c.microphone);
        EXPECT_EQ(list[1].toMap()["allowed"].toBool(), c.accessibility);
        EXPECT_EQ(list[2].toMap()["allowed"].toBool(), c.tap);
    }
    EXPECT_EQ(rows.rows()[0].toMap()["action"].toString(), "設定を開く");
    EXPECT_EQ(rows.rows()[1].toMap()["action"].toString(), "オンにして確認");

    // The outcome panel: absent before the first published check; symbols and buttons per outcome.
    EXPECT_FALSE(rows.panelShown());
    // Covers the panel for each outcome. Only a running check offers "cancel", and only denied and
    // unavailable offer the settings. Waiting still holds the runner, so reserved is true, yet it
    // has no button left.
    const struct {
        Outcome outcome;
        bool reserved;
        const char* symbol;
        const char* button;
    } outcomes[] = {
        {Outcome::checking, true, "hourglass", "cancel"},    {Outcome::allowed, false, "checkmark.circle", ""},
        {Outcome::denied, false, "info.circle", "settings"}, {Outcome::unavailable, false, "info.circle", "settings"},
        {Outcome::failed, false, "info.circle", ""},         {Outcome::waiting, true, "hourglass", ""},
        {Outcome::timedOut, false, "info.circle", ""},       {Outcome::cancelled, false, "xmark.circle", ""},
        {Outcome::idle, false, "info.circle", ""},
    };
    for (const auto& o : outcomes) {
        // Puts an outcome on the controller without running a check. Even idle shows the panel
        // once something has been published.
        f.controller->previewPermissionCheck(o.outcome, o.reserved, 1);
        EXPECT_TRUE(rows.panelShown());
        EXPECT_EQ(rows.panelSymbol(), o.symbol) << int(o.outcome);
        EXPECT_EQ(rows.panelButton(), o.button) << int(o.outcome);
        EXPECT_EQ(rows.reserved(), o.reserved);
    }
    f.controller->previewPermissionCheck(Outcome::denied, false, 1);
    EXPECT_EQ(rows.panelMessage(), "デスクトップからは未許可と返っています");
}

// On Linux the accessibility permission is the desktop's switch: the row's
// button turns it on and checks, opening no pane.
TEST(PermissionRows, TheAccessibilityButtonTurnsTheSwitchOnAndChecks) {
    // Declared before the fixture, because the controller keeps a pointer to it and must be
    // destroyed first.
    PaneShell shell;
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) { s.shell = &shell; });
    f.probes.accessibility = false;
    // The model shows what the last check found. This automatic check brings the probe's false
    // answer into the evidence, so that the row starts as not allowed.
    f.controller->enqueuePermissionCheck(Kind::automatic, false, {});
    ASSERT_TRUE(f.settle());
    PermissionRowsModel rows(*f.controller);
    ASSERT_FALSE(rows.rows()[1].toMap()["allowed"].toBool());
    rows.pressRow(1);
    ASSERT_TRUE(f.settle());
    // Switched on exactly once, and the check that follows then reads the new state. The desktop's
    // answer, not the press itself, makes the row allowed.
    EXPECT_EQ(f.probes.switchedOn, 1);
    EXPECT_TRUE(rows.rows()[1].toMap()["allowed"].toBool());
    EXPECT_EQ(f.controller->permissionCheckFeedback().outcome, Outcome::allowed);
    EXPECT_TRUE(shell.panes.empty());
}

TEST(PermissionRows, TheMicrophoneButtonChecksAgainAndOpensTheSoundSettings) {
    PaneShell shell;
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) { s.shell = &shell; });
    PermissionRowsModel rows(*f.controller);
    const auto checks = [&] { return f.controller->permissionCheckedAt(); };
    const auto before = checks();
    // Moves the queue's clock on, so that the second check gets a date different from the first.
    f.queue.advance(1s);
    rows.pressRow(0);
    EXPECT_EQ(shell.panes, std::vector<std::string>{"Privacy_Microphone"});
    // The guidance is there right after the press, before the check has finished.
    EXPECT_EQ(f.controller->permissionMessage(), microphoneSettingsGuidance);
    ASSERT_TRUE(f.settle());
    EXPECT_NE(checks(), before);  // the check ran again
    // A desktop without the panel: the message says how to get there by hand.
    shell.opens = false;
    // The pane is still asked for; its refusal is what selects the other message.
    rows.pressRow(0);
    EXPECT_EQ(f.controller->permissionMessage(), microphoneSettingsFailedGuidance);
    ASSERT_TRUE(f.settle());
    // While a check holds the runner the rows do nothing.
    f.controller->enqueuePermissionCheck(Kind::automatic, false, {});
    // The check has been queued but the queue has not been run to its end, so the runner is still
    // taken.
    ASSERT_TRUE(rows.reserved());
    shell.panes.clear();
    rows.pressRow(0);
    // The general recheck obeys the same rule as the row buttons while the runner is taken.
    rows.recheck();
    EXPECT_TRUE(shell.panes.empty());
    ASSERT_TRUE(f.settle());
}

// Probes whose accessibility answer the test holds back, and which can fail.
struct HeldProbes final : Platform::PermissionProbes {
    std::mutex mutex;
    std::condition_variable wake;
    // Open by default, so checks run through unless a test calls hold(true) first.
    bool open = true;
    // The tests change trusted and fails only between settled checks, when no probe call is
    // reading them.
    bool trusted = false;
    bool fails = false;
    bool microphoneAuthorized() override { return true; }
    bool accessibilityTrusted() override {
        std::unique_lock lock(mutex);
        // Blocks the probe's thread, not the test's. The controller's time limit can therefore
        // pass while the call is still out.
        wake.wait(lock, [&] { return open; });
        if (fails) throw std::runtime_error("AT-SPI bus gone");
        return trusted;
    }
    bool listenPreflight() override { return true; }
    bool postingAvailable() override { return true; }
    // Holding affects calls that arrive afterwards; releasing wakes those already waiting.
    void hold(bool held) {
        std::lock_guard lock(mutex);
        open = !held;
        wake.notify_all();
    }
};

// Gives each test a controller whose probes it can hold. The probes are a member declared before
// the controller fixture, which keeps a pointer to them.
struct Feedback : ::testing::Test {
    HeldProbes probes;
    std::unique_ptr<SettingsTesting::ControllerFixture> f;
    void SetUp() override {
        f = std::make_unique<SettingsTesting::ControllerFixture>(false,
                                                                 [this](ControllerServices& s) { s.probes = &probes; });
    }
    void TearDown() override {
        // Released before settling: a probe call still blocked would keep the check from ending,
        // and the controller must not go while that call uses the probes.
        probes.hold(false);
        f->settle();
        f.reset();
    }
    const PermissionCheckFeedback& now() const { return f->controller->permissionCheckFeedback(); }
    // The second argument is true only for an input check, as the application's own listener check
    // needs it.
    void check(Kind kind) { f->controller->enqueuePermissionCheck(kind, kind == Kind::input, {}); }
};

// Walks one feedback value through start, denial, approval and failure. Each step begins from the
// state the previous one left.
TEST_F(Feedback, TransitionsOfTheBoundedCheck) {
    EXPECT_EQ(now(), PermissionCheckFeedback{});
    // Starts: target, checking, no date, sequence + 1.
    probes.hold(true);
    check(Kind::accessibility);
    // Compared as a whole value, so an early date or a wrong target would show here as well.
    EXPECT_EQ(now(), (PermissionCheckFeedback{Target::accessibility, Outcome::checking, std::nullopt, 1}));
    // Completes untrusted: denied, dated.
    probes.hold(false);
    ASSERT_TRUE(f->settle());
    EXPECT_EQ(now().outcome, Outcome::denied);
    EXPECT_EQ(now().target, Target::accessibility);
    EXPECT_TRUE(now().checkedAt.has_value());
    // An automatic re-check afterwards leaves it as it is.
    const auto finished = now();
    check(Kind::automatic);
    ASSERT_TRUE(f->settle());
    // Equality includes the sequence and the date, so a background check can neither hide nor
    // refresh the result the user asked for.
    EXPECT_EQ(now(), finished);
    // Completes trusted: allowed; the second check counts 2.
    probes.trusted = true;
    check(Kind::accessibility);
    ASSERT_TRUE(f->settle());
    EXPECT_EQ(now().outcome, Outcome::allowed);
    // It is 2 and not 3, because the automatic check in between did not count.
    EXPECT_EQ(now().sequence, 2);
    // Fails: failed, target unchanged.
    probes.fails = true;
    check(Kind::accessibility);
    ASSERT_TRUE(f->settle());
    // The probe threw. The exception becomes an outcome of its own and is not mistaken for a
    // denial.
    EXPECT_EQ(now().outcome, Outcome::failed);
    EXPECT_EQ(now().target, Target::accessibility);
    // A check that fails still uses up a number, since the sequence rises when it starts.
    EXPECT_EQ(now().sequence, 3);
    probes.fails = false;
}

TEST_F(Feedback, TimeLimitWaitingThenTimedOutAndCancel) {
    probes.hold(true);
    check(Kind::accessibility);
    // The limit passes while the call still runs: waiting, dated at the limit.
    f->queue.advance(AppController::permissionDeadline);
    EXPECT_EQ(now().outcome, Outcome::waiting);
    ASSERT_TRUE(now().checkedAt.has_value());
    const auto limit = *now().checkedAt;
    // Five more seconds separate the limit from the late answer. If the answer set a new date, the
    // comparison below would fail.
    f->queue.advance(5s);
    // The call returns later: timed out, the date of the limit kept.
    probes.hold(false);
    ASSERT_TRUE(f->settle());
    // The probe did return an answer, but after the limit it no longer decides between allowed and
    // denied.
    EXPECT_EQ(now().outcome, Outcome::timedOut);
    EXPECT_EQ(now().checkedAt, limit);

    // Cancelled while checking: cancelled (the panel's "キャンセル" keeps the feedback).
    PermissionRowsModel rows(*f->controller);
    // Held again so that the input check is still running when it is cancelled.
    probes.hold(true);
    check(Kind::input);
    EXPECT_EQ(now().outcome, Outcome::checking);
    EXPECT_EQ(now().target, Target::input);
    EXPECT_EQ(rows.panelButton(), "cancel");
    rows.cancelCheck();
    EXPECT_EQ(now().outcome, Outcome::cancelled);
    EXPECT_EQ(rows.panelSymbol(), "xmark.circle");
    EXPECT_EQ(rows.panelButton(), "");
    probes.hold(false);
    // The cancelled call is still blocked in the probe until released; settling lets its answer
    // arrive and be ignored.
    ASSERT_TRUE(f->settle());
    EXPECT_EQ(now().outcome, Outcome::cancelled);  // the late answer changes nothing
    // One timed-out check and one cancelled check. Neither the cancel nor the late answer adds to
    // the count.
    EXPECT_EQ(now().sequence, 2);
}

// --- Recovery --------------------------------------------------------------------------------

struct RefusingOpener final : Platform::DesktopOpener {
    std::vector<std::string> panels;
    // Refuses until a test sets it, so the failure path comes first.
    bool opens = false;
    // Goes through the same record as other panels, so an empty list also proves that no keyboard
    // settings were opened.
    bool openKeyboardSettings() override { return openSettingsPanel("keyboard"); }
    bool openSettingsPanel(const std::string& panel) override {
        panels.push_back(panel);
        return opens;
    }
    bool openURL(const std::string&) override { return opens; }
};

TEST(PermissionRecovery, ShownWhileSomethingIsMissingOpensPanelsAndReveals) {
    SettingsTesting::ControllerFixture f;
    RefusingOpener opener;
    std::vector<fs::path> revealed;
    // The opener, the reveal callback and the program's path are handed in, so the test sees each
    // request without touching the desktop.
    PermissionRecoveryModel recovery(*f.controller, &opener, [&](const fs::path& p) { revealed.push_back(p); },
                                     "/opt/Hushwright.app/bin/Hushwright");
    auto evidence = [&](bool accessibility, bool tap) {
        VoiceCore::PermissionEvidence e;
        e.accessibilityTrusted = accessibility;
        e.keyboardTapEnabled = tap;
        f.controller->setPermissionEvidence(e);
    };
    // The section is hidden only when both accessibility and the key listener are in order; either
    // one missing brings it up.
    evidence(true, true);
    EXPECT_FALSE(recovery.shown());
    evidence(true, false);
    EXPECT_TRUE(recovery.shown());
    evidence(false, true);
    EXPECT_TRUE(recovery.shown());

    // The accessibility switch is turned on by the next check, which the row's evidence then shows.
    f.probes.accessibility = false;
    // Sets the probe's counter to a known start, so the later value of 1 counts this press alone.
    f.probes.switchedOn = 0;
    recovery.switchOnAccessibility();
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.probes.switchedOn, 1);
    // Read from the controller after the check: the evidence has changed because the probe now
    // answers yes.
    EXPECT_TRUE(f.controller->permissionEvidence().accessibilityTrusted);
    EXPECT_EQ(f.controller->permissionCheckFeedback().target, PermissionCheckFeedback::Target::accessibility);
    // The key listener has no panel anywhere: its button is the application's own input check.
    recovery.recheckKeyListener();
    // Looked at before settling, while the input check is still the current one.
    EXPECT_EQ(f.controller->permissionCheckKind(), Kind::input);
    ASSERT_TRUE(f.settle());
    EXPECT_EQ(f.controller->permissionCheckFeedback().target, PermissionCheckFeedback::Target::input);
    // Covers both buttons above: neither the switch nor the recheck asked the desktop for a panel.
    EXPECT_TRUE(opener.panels.empty());

    // A failed open of the accessibility panel shows the guidance; a later successful one removes it.
    recovery.openAccessibilitySettings();
    EXPECT_EQ(opener.panels, std::vector<std::string>{"universal-access"});
    EXPECT_EQ(recovery.settingsError(),
              "アクセシビリティの設定を開けませんでした。GNOMEでは「設定 → アクセシビリティ」、KDEでは「システム設定 → "
              "アクセシビリティ」を開いてください。");
    // From here the opener succeeds, so the next attempt has to clear the text the first one left.
    opener.opens = true;
    recovery.openAccessibilitySettings();
    EXPECT_EQ(recovery.settingsError(), "");
    EXPECT_EQ(opener.panels.size(), 2u);

    recovery.reveal();
    EXPECT_EQ(revealed, std::vector<fs::path>{"/opt/Hushwright.app/bin/Hushwright"});
    EXPECT_EQ(recovery.appURL(), QUrl::fromLocalFile("/opt/Hushwright.app/bin/Hushwright"));
    EXPECT_TRUE(recovery.dragAvailable());

    // A diagnostic controller: the buttons do nothing, the row has no drag source.
    SettingsTesting::ControllerFixture d(true);
    // Shares the opener and the revealed list with the model above. Totals that stay at 2 and 1
    // prove that none of the four buttons got through.
    PermissionRecoveryModel diagnostic(*d.controller, &opener, [&](const fs::path& p) { revealed.push_back(p); },
                                       "/x");
    diagnostic.openAccessibilitySettings();
    diagnostic.switchOnAccessibility();
    diagnostic.recheckKeyListener();
    diagnostic.reveal();
    EXPECT_EQ(opener.panels.size(), 2u);
    EXPECT_EQ(revealed.size(), 1u);
    EXPECT_FALSE(diagnostic.dragAvailable());
    EXPECT_FALSE(PermissionRecoveryModel::runningExecutable().empty());
}

// --- Drag source -----------------------------------------------------------------------------

struct RecordingDragSource final : AppDragSource {
    std::vector<std::pair<QUrl, QPointF>> drags;
    void beginDrag(const QUrl& url, QPointF at) override { drags.emplace_back(url, at); }
    // Calls the handlers directly, without a window to deliver the events. A move is sent with the
    // left button marked as held, while a release has no button left.
    void mouse(QEvent::Type type, QPointF at) {
        QMouseEvent event(type, at, at, type == QEvent::MouseButtonRelease ? Qt::LeftButton : Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        if (type == QEvent::MouseButtonPress) mousePressEvent(&event);
        else if (type == QEvent::MouseMove) mouseMoveEvent(&event);
        else mouseReleaseEvent(&event);
    }
    bool key(int code) {
        QKeyEvent event(QEvent::KeyPress, code, Qt::NoModifier);
        // Qt creates events as accepted. Clearing the flag first makes the result true only if the
        // handler accepts the key itself.
        event.ignore();
        keyPressEvent(&event);
        return event.isAccepted();
    }
};

struct DragSource : ::testing::Test {
    ModelFixtures::TemporaryFolder folder;
    // Initialised from folder, which must therefore stay declared above it.
    fs::path program = folder.path() / "Hushwright";
    void SetUp() override {
        qmltest::ensureApplication();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // its mode is changed to executable.
        std::ofstream(program) << "#!/bin/sh\n";
        ::chmod(program.c_str(), 0755);
    }
};

TEST_F(DragSource, PayloadIsAnExistingExecutableFile) {
    // An ordinary file with an application's name but no execute permission: the name alone must
    // not be enough.
    const fs::path plain = folder.path() / "notes.app";
    std::ofstream(plain) << "x";
    // A folder usually carries the execute bit, so that bit alone must not be enough either; the
    // payload has to be a file.
    const fs::path bundle = folder.path() / "Hushwright.APP";
    fs::create_directories(bundle);
    const fs::path link = folder.path() / "link";
    fs::create_symlink(program, link);
    const struct {
        QUrl url;
        bool accepted;
    } cases[] = {
        {QUrl::fromLocalFile(QString::fromStdString(program.string())), true},
        {QUrl::fromLocalFile(QString::fromStdString(link.string())), true},  // a link to the program
        {QUrl::fromLocalFile(QString::fromStdString(plain.string())), false},   // not executable
        {QUrl::fromLocalFile(QString::fromStdString(bundle.string())), false},  // a folder, whatever its name
        {QUrl::fromLocalFile(QString::fromStdString((folder.path() / "gone").string())), false},
        {QUrl("https://example.org/Hushwright"), false},
        {QUrl(), false},
    };
    // Only the presence of a payload is compared, not its contents.
    for (const auto& c : cases) EXPECT_EQ(AppDragSource::payload(c.url).has_value(), c.accepted) << c.url.toString().toStdString();
}

TEST_F(DragSource, FourPointsStartOneDragPerPressAndKeysReveal) {
    RecordingDragSource source;
    source.setAppURL(QUrl::fromLocalFile(QString::fromStdString(program.string())));
    int reveals = 0;
    QObject::connect(&source, &AppDragSource::revealRequested, [&] { ++reveals; });

    source.mouse(QEvent::MouseButtonPress, {10, 10});
    source.mouse(QEvent::MouseMove, {13.9, 10});  // 3.9 points
    EXPECT_TRUE(source.drags.empty());
    // Exactly 4 points from the press. The threshold is included, so 3.9 stays a click and 4
    // begins the drag.
    source.mouse(QEvent::MouseMove, {14, 10});
    ASSERT_EQ(source.drags.size(), 1u);
    EXPECT_EQ(source.drags[0].first, source.appURL());
    source.mouse(QEvent::MouseMove, {30, 30});  // same press: no second drag
    EXPECT_EQ(source.drags.size(), 1u);
    // Ends the press, which is what allows a later press to start a drag of its own.
    source.mouse(QEvent::MouseButtonRelease, {30, 30});
    // Press, release, then movement with the button up: nothing.
    source.mouse(QEvent::MouseButtonPress, {0, 0});
    source.mouse(QEvent::MouseButtonRelease, {0, 0});
    // The event still claims a held button and is far beyond 4 points, so it is the source's own
    // record of the press that prevents a drag.
    source.mouse(QEvent::MouseMove, {40, 40});
    EXPECT_EQ(source.drags.size(), 1u);

    // A deleted file starts nothing and keeps the press pending.
    fs::remove(program);
    // The URL was set while the file existed. That nothing starts now shows that the file is
    // tested again when the drag would begin.
    source.mouse(QEvent::MouseButtonPress, {0, 0});
    source.mouse(QEvent::MouseMove, {10, 0});
    EXPECT_EQ(source.drags.size(), 1u);
    EXPECT_TRUE(source.pressPending());

    // The keyboard's counterpart to dragging: Return and Space each ask once for the program to be
    // revealed.
    EXPECT_TRUE(source.key(Qt::Key_Return));
    EXPECT_TRUE(source.key(Qt::Key_Space));
    EXPECT_EQ(reveals, 2);
    // Other keys stay unaccepted, so Tab and the arrows remain free for moving the focus.
    EXPECT_FALSE(source.key(Qt::Key_Tab));
    EXPECT_FALSE(source.key(Qt::Key_Left));
    EXPECT_EQ(reveals, 2);
}

}  // namespace
