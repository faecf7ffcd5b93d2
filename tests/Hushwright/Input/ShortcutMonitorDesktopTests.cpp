// The key monitor against a real X server: its own Xvfb per test, key events
// sent through XTEST by another connection, in the exact order of each case.

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/Linux/X11Desktop.h"
#include "Platform/Linux/XInputKeyEventSource.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/SyntheticInputLedger.h"
#include "support/VirtualDisplay.h"
#include "support/XTestKeySender.h"

namespace Hushwright {
namespace {

using namespace std::chrono_literals;
constexpr unsigned long fnKeysym = 0x100811D0;  // fnKeysym
using Texts = ShortcutMonitor::Texts;
using Kind = VoiceCore::InputActivityObservation::Kind;
using Origin = VoiceCore::InputActivityObservation::Origin;

// The members are built in declaration order: the sender and the event source both take the
// display's name, so the display has to come first, and the monitor comes after the queue and the
// source it is given.
class ShortcutMonitorDesktopTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display.running()) << display.error();
        ASSERT_TRUE(keys.connected());
        keys.focusOwnWindow();
        monitor.onDown = [this] { log.push_back("down"); };
        monitor.onUp = [this] { log.push_back("up"); };
        monitor.onCancel = [this] { log.push_back("cancel"); };
        monitor.onDiagnostic = [this](const std::string& text) { log.push_back(text); };
    }

    // Runs preparation and installation back to back on the test's thread. The key is set first
    // because preparation reads it. Clearing the log last drops the status text of the start, so a
    // test sees only what its own keys cause.
    void start(ShortcutMonitor::Key key) {
        monitor.key = key;
        CheckCancellation cancellation;
        monitor.applyPrepared(monitor.makeStartWork()(cancellation));
        ASSERT_EQ(monitor.tapCreationStatus(), Texts::validatedEnabled);
        ASSERT_TRUE(monitor.tapEnabled());
        log.clear();
    }

    // Runs the main queue until `entry` arrives (Escape serves as a marker
    // that every earlier event has been seen).
    bool waitFor(const std::string& entry) {
        // The search covers the whole log, so an entry left from an earlier step counts as a
        // match; clear the log before waiting for a second "down" or "up".
        bool seen = queue.runUntil([&] { return std::find(log.begin(), log.end(), entry) != log.end(); }, 10s);
        if (!seen) ADD_FAILURE() << "waiting for " << entry << ", saw " << ::testing::PrintToString(log);
        return seen;
    }
    std::vector<std::string> settle() {
        // Escape yields "cancel" even with no press under way, but only while the monitor is armed
        // and not configuring, so settle cannot be used in those states.
        keys.tap(XK_Escape);
        EXPECT_TRUE(waitFor("cancel"));
        auto seen = log;
        // The cancel is the last entry because the release of Escape logs nothing.
        seen.pop_back();  // the marker's cancel
        log.clear();
        return seen;
    }

    TestSupport::VirtualDisplay display;
    TestSupport::XTestKeySender keys{display.name()};
    Platform::ManualMainQueue queue;
    Platform::Linux::XInputKeyEventSource source{display.name()};
    ShortcutMonitor monitor{queue, source};
    std::vector<std::string> log;
};

TEST_F(ShortcutMonitorDesktopTest, FnMappedOnASpareKeyGivesBothEdges) {
    // The returned code is dropped. The call stands before start so that any mapping it makes
    // exists when the tap is prepared.
    keys.keycodeFor(fnKeysym);
    start(ShortcutMonitor::Key::fn);
    keys.press(fnKeysym);
    ASSERT_TRUE(waitFor("down"));
    keys.release(fnKeysym);
    ASSERT_TRUE(waitFor("up"));
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（Fn）", "down",
                                             "録音キーを離しました（Fn）", "up"}));
    EXPECT_TRUE(monitor.recordingKeyObserved());
}

TEST_F(ShortcutMonitorDesktopTest, RightAltIsTheRightOptionKeyWhateverTheLeftOneDoes) {
    start(ShortcutMonitor::Key::rightOption);
    keys.tap(XK_Alt_L);
    // An empty list means that not even a diagnostic text was logged for the left key.
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "the left key";
    keys.press(XK_Alt_L);
    keys.press(XK_Alt_R);
    ASSERT_TRUE(waitFor("down"));
    keys.release(XK_Alt_L);
    keys.release(XK_Alt_R);
    ASSERT_TRUE(waitFor("up"));
    // The log still covers the whole hold, so a second "down" caused by the left key's release
    // would make this 2.
    EXPECT_EQ(std::count(log.begin(), log.end(), "down"), 1);
}

TEST_F(ShortcutMonitorDesktopTest, ControlOptionSpaceWithRepeatAndExtraModifiers) {
    start(ShortcutMonitor::Key::controlOptionSpace);
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.press(XK_Shift_L);
    keys.tap(XK_space);
    keys.release(XK_Shift_L);
    EXPECT_EQ(settle(), std::vector<std::string>{}) << "Shift spoils the binding";

    // Control and Alt are still held from above and Shift is gone, so Space alone completes the
    // binding.
    keys.press(XK_space);
    ASSERT_TRUE(waitFor("down"));
    keys.press(XK_space);  // held key pressed again: a repeat
    keys.press(XK_space);
    keys.release(XK_Alt_L);  // Option let go while Space is held
    ASSERT_TRUE(waitFor("up"));
    keys.release(XK_space);
    keys.release(XK_Control_L);
    // The earlier settle emptied the log, so these four entries are the whole hold: the two
    // repeats and the late releases of Space and Control add nothing.
    EXPECT_EQ(settle(), (std::vector<std::string>{"録音キーを検出しました（Ctrl + Alt + Space）", "down",
                                                  "録音キーを離しました（Ctrl + Alt + Space）", "up"}));
}

TEST_F(ShortcutMonitorDesktopTest, RearmingWaitsForTheHeldModifierToBeReleased) {
    start(ShortcutMonitor::Key::controlOptionSpace);
    keys.press(XK_Control_L);
    // Leaving configuration makes the monitor check afresh what is held, even though configuring
    // was never switched on here.
    monitor.setConfiguring(false);
    EXPECT_FALSE(monitor.armed()) << "Control is down on the display";
    keys.press(XK_Alt_L);
    keys.tap(XK_space);
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);  // arms, once the main thread has seen it
    // Arming writes nothing to the log, so the test waits on the state itself. The empty log
    // afterwards shows that the chord played while unarmed was dropped.
    ASSERT_TRUE(queue.runUntil([&] { return monitor.armed(); }, 10s));
    EXPECT_TRUE(log.empty());
    keys.press(XK_Control_L);
    keys.press(XK_Alt_L);
    keys.press(XK_space);
    ASSERT_TRUE(waitFor("down"));
    EXPECT_EQ(std::count(log.begin(), log.end(), "down"), 1);
    keys.release(XK_space);
    ASSERT_TRUE(waitFor("up"));
    keys.release(XK_Alt_L);
    keys.release(XK_Control_L);
}

TEST_F(ShortcutMonitorDesktopTest, OtherKeysAndOwnSyntheticKeysAreTracedApart) {
    start(ShortcutMonitor::Key::fn);
    // Taken after the start, so the report below begins with the first key and not with the start
    // entry.
    auto before = monitor.activityRecorder().snapshot();
    keys.tap(XK_a);  // another client's synthetic key
    unsigned b = keys.keycodeFor(XK_b);
    // Both notes must be in the ledger before the key is sent, since the tap may read the event at
    // once; one press and one release match the single tap of b.
    Platform::SyntheticInputLedger::note(b, true);
    Platform::SyntheticInputLedger::note(b, false);
    keys.tap(XK_b);  // noted as this process's own
    keys.click(4);
    settle();
    auto report = monitor.activityRecorder().report(before);
    // Indices 0 and 1 are the press and release of a, 2 and 3 those of b, and 4 is the wheel,
    // which X reports as button 4. The marker Escape may add more.
    ASSERT_GE(report.observations.size(), 5u);
    const auto& o = report.observations;
    EXPECT_EQ(o[0].kind, Kind::keyDown);
    EXPECT_EQ(o[0].origin, Origin::otherProcess);
    EXPECT_TRUE(o[0].invalidated);
    EXPECT_EQ(o[2].kind, Kind::keyDown);
    EXPECT_EQ(o[2].origin, Origin::ownProcess);
    EXPECT_EQ(o[4].kind, Kind::scroll);
    // The marker Escape is a foreign key down as well as the a, so the test asks for growth and
    // not for an exact step.
    EXPECT_GT(report.current.epoch, before.epoch);
}

TEST_F(ShortcutMonitorDesktopTest, TheInsertionCodesPasteAndTypingAreTracedAsOwn) {
    start(ShortcutMonitor::Key::fn);
    // Nothing is noted in the ledger by hand here, so the own origin has to come from the
    // insertion code itself.
    Platform::X11SyntheticInput input(display.name());
    ASSERT_TRUE(input.eventPostingAllowed());
    auto before = monitor.activityRecorder().snapshot();
    ASSERT_TRUE(input.postPasteShortcut(::getpid(), 0));
    auto typed = input.createUnicodeKeystrokes(u"あいあ");
    ASSERT_TRUE(typed);
    ASSERT_TRUE(input.postUnicodeKeystrokes(*typed, ::getpid()));
    settle();  // the marker Escape comes from the test's sender
    // From here on this name hides the fixture's sender, so settle must run before it.
    std::vector<Origin> keys;
    for (const auto& o : monitor.activityRecorder().report(before).observations)
        if (o.kind == Kind::keyDown || o.kind == Kind::keyUp || o.kind == Kind::modifiersChanged)
            keys.push_back(o.origin);
    // Control-V, then three characters, then the marker's key down (its key up may still be on its way).
    std::vector<Origin> expected(4 + 6, Origin::ownProcess);
    // The ten own entries are Control and V down and up (4) plus a press and a release for each of
    // three characters (6); the marker is the eleventh.
    expected.push_back(Origin::otherProcess);
    // Cuts a marker release that did arrive. The minimum keeps a short list short, where a plain
    // resize would pad it with default origins.
    keys.resize(std::min(keys.size(), expected.size()));
    EXPECT_EQ(keys, expected);
}

TEST_F(ShortcutMonitorDesktopTest, ADisappearingDisplayEndsTheTapWithANotice) {
    keys.keycodeFor(fnKeysym);
    start(ShortcutMonitor::Key::fn);
    keys.press(fnKeysym);
    ASSERT_TRUE(waitFor("down"));
    // Emptied so that the first entry afterwards belongs to the interruption.
    log.clear();
    // The sender is given up before the server ends, because Xlib's default handler for a lost
    // connection exits the process.
    keys.abandon();
    display.stop();
    ASSERT_TRUE(waitFor(std::string(Texts::interruptedStopped)));
    // A press held when the tap ends is cancelled, not released, and the cancel comes before the
    // notice.
    EXPECT_EQ(log.front(), "cancel");
    EXPECT_FALSE(monitor.pressed());
    EXPECT_FALSE(monitor.tapEnabled());
    monitor.stop();  // the ended loop is joined without waiting
}

// The server ends while the stop is under way and the tap's thread is reading
// events: both were inside Xlib on the broken connection, and the stop waited
// for that thread for ever.
TEST_F(ShortcutMonitorDesktopTest, AStopWhoseDisplayDiesUnderItReturns) {
    start(ShortcutMonitor::Key::rightOption);
    // Leaves a run of events for the tap's thread to read while the stop begins; the key is not
    // the recording key.
    for (int i = 0; i < 200; ++i)
        keys.tap(XK_a);
    keys.abandon();
    std::atomic<bool> stopped{false};
    // If stop hangs, the test's own thread is stuck and cannot report a failure, so another thread
    // ends the whole process after 15 seconds without running destructors.
    std::thread watchdog([&] {
        for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
            if (stopped)
                return;
            std::this_thread::sleep_for(20ms);
        }
        std::fprintf(stderr, "the monitor's stop did not return after its display ended\n");
        std::_Exit(3);
    });
    // Runs beside the monitor's stop, so the server may end before, during or after it.
    std::thread server([&] { display.stop(); });
    monitor.stop();
    stopped = true;
    server.join();
    watchdog.join();
    EXPECT_FALSE(monitor.tapEnabled());
}

// A missing display is an ordinary refusal: the preflight says no and the start leaves a status
// instead of throwing.
TEST(ShortcutMonitorDesktop, WithoutADisplayTheTapIsRefused) {
    Platform::ManualMainQueue queue;
    Platform::Linux::XInputKeyEventSource source(":65000");
    ShortcutMonitor monitor(queue, source);
    EXPECT_FALSE(source.listenPreflight());
    CheckCancellation cancellation;
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    EXPECT_EQ(monitor.tapCreationStatus(), Texts::refused);
    EXPECT_FALSE(monitor.tapEnabled());
}

} // namespace
} // namespace Hushwright
