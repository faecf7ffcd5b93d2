/*
 * Drives the shortcut monitor with a fake key event source, a main queue run by hand and fake
 * activity observers. A test makes the start work, runs it, applies the result, emits events
 * through the fake tap and then runs the queue; edges and texts appear in a log only after that
 * last step, while masks are counted as soon as events are emitted. Most tests share the fixture's
 * monitor, and several tables build a fresh one for each row. Keys and flags reported by the
 * source are set apart from those carried in an event, and arming depends on both.
 */
#include "Hushwright/Input/ShortcutMonitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>

#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"

namespace Hushwright {
namespace {

namespace KE = Platform::KeyEvents;
using TestSupport::FakeKeyEventSource;
using TestSupport::FakeKeyEventTap;
using Kind = VoiceCore::InputActivityObservation::Kind;
using Origin = VoiceCore::InputActivityObservation::Origin;
using Texts = ShortcutMonitor::Texts;

constexpr std::uint64_t ctrl = KE::controlFlag, opt = KE::optionFlag, shift = KE::shiftFlag,
                        cmd = KE::commandFlag, fnFlag = KE::secondaryFnFlag;

// Holds at most one handler of each sort. Tests call the stored functions directly to play an
// activation or a local event, and an empty function shows that the observer was removed.
class FakeObservation final : public Platform::ActivityObservation {
public:
    Token addLocalEventMonitor(std::function<void()> handler) override {
        local = std::move(handler);
        // The counter serves both sorts of observer, so no two tokens are equal and the first is
        // 1.
        return ++next;
    }
    // The token is not compared, so this fake does not notice a removal with the wrong one.
    void removeLocalEventMonitor(Token) override { local = nullptr; }
    Token addActivationObserver(std::function<void(std::optional<std::int64_t>)> handler) override {
        activation = std::move(handler);
        ++activationInstalls;
        return ++next;
    }
    void removeActivationObserver(Token) override { activation = nullptr; }

    std::function<void()> local;
    std::function<void(std::optional<std::int64_t>)> activation;
    int activationInstalls = 0;
    Token next = 0;
};

// The queue, the source and the observation are declared before the monitor because it is
// constructed with them.
class ShortcutMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        monitor.onDown = [this] { log.push_back("down"); };
        monitor.onUp = [this] { log.push_back("up"); };
        monitor.onCancel = [this] { log.push_back("cancel"); };
        monitor.onDiagnostic = [this](const std::string& text) { log.push_back(text); };
        // Counted apart from the log, so exact comparisons of the log are not disturbed by it.
        monitor.onCapabilityChange = [this] { ++capabilityChanges; };
    }

    // Stops short of applying, so a test can hold a result back, make two in a row or stop the
    // monitor in between.
    std::shared_ptr<ShortcutMonitor::PreparedTap> prepare() {
        CheckCancellation cancellation;
        return monitor.makeStartWork()(cancellation);
    }

    // Prepares and installs a tap; returns it once its loop serves events.
    std::shared_ptr<FakeKeyEventTap> install() {
        // Gives the tap the source created last. If a tap is already running, preparation reuses
        // it and no new one is created, so a test that wants a fresh tap must stop the monitor
        // first.
        monitor.applyPrepared(prepare());
        auto tap = source.lastTap();
        EXPECT_TRUE(tap && tap->runLoopStarted());
        log.clear();
        return tap;
    }

    // Sends events through the tap thread and runs the main queue.
    void send(const std::shared_ptr<FakeKeyEventTap>& tap, std::initializer_list<Platform::KeyEvent> events) {
        // The whole batch is emitted before the queue runs once, so a test that checks the state
        // between two events has to send them separately.
        for (const auto& e : events) ASSERT_TRUE(tap->emit(e));
        queue.runReady();
    }

    std::vector<Kind> recordedKinds() {
        std::vector<Kind> kinds;
        // Starting from zeros gives the whole trace, including the entry for the monitor's start.
        for (const auto& o : monitor.activityRecorder().report({0, 0}).observations) kinds.push_back(o.kind);
        return kinds;
    }

    Platform::ManualMainQueue queue;
    FakeKeyEventSource source;
    FakeObservation observation;
    ShortcutMonitor monitor{queue, source, &observation};
    std::vector<std::string> log;
    int capabilityChanges = 0;
};

using Ev = Platform::KeyEvent;
Ev down(std::uint16_t code, std::uint64_t flags = 0, bool repeat = false) {
    return FakeKeyEventSource::key(KE::keyDown, code, flags, repeat);
}
Ev up(std::uint16_t code, std::uint64_t flags = 0) { return FakeKeyEventSource::key(KE::keyUp, code, flags); }
// The Option flag is the same for both Alt keys, so the state of the right one travels as a
// separate value.
Ev mods(std::uint16_t code, std::uint64_t flags, bool rightOption = false) {
    return FakeKeyEventSource::flags(code, flags, rightOption);
}

// --- Preparation -------------------------------------------------------------

struct PreparationCase {
    const char* name;
    // Runs once the monitor exists but before its start work is made, so it can spoil either the
    // source or the key.
    std::function<void(FakeKeyEventSource&, ShortcutMonitor&)> arrange;
    std::string_view status;
    // Tells apart the failures before a tap exists (0) from those found while checking one (1).
    std::size_t tapsCreated;
    // Installed does not mean enabled: the "not enabled" row keeps its tap and only reports a
    // different status.
    bool installed;
};

TEST_F(ShortcutMonitorTest, PreparationOutcomesBecomeTheStatusAndInstallOnlyAValidatedTap) {
    // The rows show the order of the checks. A bad binding or a refused creation leaves no tap,
    // while a missing loop source or an unusable listing is found on a tap that was already
    // created.
    const std::vector<PreparationCase> cases = {
        {"validated", [](auto&, auto&) {}, Texts::validatedEnabled, 1, true},
        {"not enabled", [](auto& s, auto&) { s.enableRefused = true; }, Texts::validatedDisabled, 1, true},
        {"refused", [](auto& s, auto&) { s.refuseCreation = true; }, Texts::refused, 0, false},
        {"no loop", [](auto& s, auto&) { s.noLoopSource = true; }, Texts::noLoopSource, 1, false},
        {"list unreadable", [](auto& s, auto&) { s.listing = FakeKeyEventSource::Listing::unreadable; },
         Texts::listUnavailable, 1, false},
        {"list empty", [](auto& s, auto&) { s.listing = FakeKeyEventSource::Listing::empty; },
         Texts::listUnavailable, 1, false},
        {"no keyboard scope", [](auto& s, auto&) { s.listing = FakeKeyEventSource::Listing::withoutKeyboard; },
         Texts::keyboardScopeUnconfirmed, 1, false},
        {"custom without binding", [](auto&, auto& m) { m.key = ShortcutMonitor::Key::custom; },
         Texts::invalidBinding, 0, false},
        {"custom with unsupported key",
         [](auto&, auto& m) {
             m.key = ShortcutMonitor::Key::custom;
             // Having a binding is not enough: one with key code 36 is turned down before any tap
             // is created.
             m.customBinding = VoiceCore::RecordingKeyBinding(36, false);
         },
         Texts::invalidBinding, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh objects for each row keep the count of created taps at its own value and leave no
        // running tap to be reused.
        Platform::ManualMainQueue q;
        FakeKeyEventSource s;
        ShortcutMonitor m(q, s);
        std::vector<std::string> texts;
        m.onDiagnostic = [&](const std::string& t) { texts.push_back(t); };
        c.arrange(s, m);
        EXPECT_EQ(m.tapCreationStatus(), Texts::notTried);
        CheckCancellation cancellation;
        m.applyPrepared(m.makeStartWork()(cancellation));
        EXPECT_EQ(m.tapCreationStatus(), c.status);
        // Comparing the whole list also shows that the status is reported exactly once.
        EXPECT_EQ(texts, std::vector<std::string>{std::string(c.status)});
        EXPECT_EQ(s.tapsCreated(), c.tapsCreated);
        EXPECT_EQ(m.tap() != nullptr, c.installed);
        // Rows that created no tap have none to check here.
        if (c.tapsCreated && !c.installed) {
            EXPECT_FALSE(s.lastTap()->isValid()) << "a failed tap is ended";
        }
        // The list of texts is declared after the monitor and so is destroyed before it; stopping
        // here ends the tap while the callback's target still exists.
        m.stop();
    }
}

TEST_F(ShortcutMonitorTest, CancelledCheckCreatesNoTap) {
    CheckCancellation cancellation;
    cancellation.cancel();
    monitor.applyPrepared(monitor.makeStartWork()(cancellation));
    EXPECT_EQ(source.tapsCreated(), 0u);
    // A cancelled check is not a refusal: it has a status of its own, since nothing was learned
    // about the tap.
    EXPECT_EQ(monitor.tapCreationStatus(), Texts::unconfirmed);
    EXPECT_EQ(monitor.tap(), nullptr);
}

TEST_F(ShortcutMonitorTest, InstallingRecordsTheStartAndTellsTheController) {
    auto tap = install();
    EXPECT_TRUE(monitor.tapEnabled());
    EXPECT_GE(capabilityChanges, 1);
    EXPECT_EQ(recordedKinds(), std::vector<Kind>{Kind::monitorStarted});
}

TEST_F(ShortcutMonitorTest, APreparationWhileATapRunsReusesIt) {
    auto tap = install();
    // Switched off first, so that finding it enabled below can only come from the second
    // preparation.
    tap->setEnabled(false);
    monitor.applyPrepared(prepare());
    EXPECT_EQ(source.tapsCreated(), 1u);
    EXPECT_EQ(monitor.tapCreationStatus(), Texts::existingEnabled);
    EXPECT_TRUE(tap->isEnabled()) << "the existing tap is enabled again";
    EXPECT_EQ(monitor.tap(), tap);
    // The key is changed with the tap running and without a restart; the next event is already
    // judged by the new key.
    monitor.key = ShortcutMonitor::Key::fn;
    send(tap, {mods(63, fnFlag)});
    EXPECT_EQ(log.back(), "down") << "the running pump still serves";
}

TEST_F(ShortcutMonitorTest, TheSecondOfTwoQuickPreparationsReplacesTheFirst) {
    // Both are prepared before either is applied, so neither finds a running tap to reuse and each
    // creates its own.
    auto first = prepare();
    auto second = prepare();
    monitor.applyPrepared(first);
    // The source's last tap is the second one by now, so the first has to be taken from its
    // preparation.
    auto firstTap = std::dynamic_pointer_cast<FakeKeyEventTap>(first->tap);
    ASSERT_TRUE(firstTap->runLoopStarted());
    monitor.applyPrepared(second);
    EXPECT_FALSE(firstTap->isValid());
    EXPECT_TRUE(firstTap->runLoopEnded());
    EXPECT_EQ(monitor.tap(), second->tap);
    // A replacement is traced as such and not as a stop followed by another start.
    EXPECT_EQ(recordedKinds(), (std::vector<Kind>{Kind::monitorStarted, Kind::monitorReplaced}));
}

TEST_F(ShortcutMonitorTest, APreparationFromBeforeStopIsIgnoredAndEndsItsTap) {
    auto stale = prepare();
    monitor.stop();
    // Read after the stop, so a change reported by the stop itself is not blamed on the stale
    // preparation.
    int changes = capabilityChanges;
    log.clear();
    monitor.applyPrepared(stale);
    EXPECT_EQ(monitor.tap(), nullptr);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(capabilityChanges, changes);
    // This pointer keeps the tap object alive past the reset, so its state can still be read.
    // Dropping the last hold on an unapplied preparation is what ends its tap.
    auto tap = source.lastTap();
    stale.reset();
    EXPECT_FALSE(tap->isValid());
}

TEST_F(ShortcutMonitorTest, ASnapshotQueuedAtStopIsDroppedEvenAfterARestart) {
    auto tap = install();
    ASSERT_TRUE(tap->emit(mods(63, fnFlag)));  // posted, not yet run
    monitor.stop();
    auto newTap = install();
    // The press posted before the stop is run only now, with a new tap in place. It must be known
    // as belonging to the earlier run, or it would start a press that no release would follow.
    queue.runReady();
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(monitor.pressed());
    send(newTap, {mods(63, fnFlag)});
    EXPECT_EQ(log.back(), "down");
}

TEST_F(ShortcutMonitorTest, StopEndsTheTapAndForgetsTheKeyState) {
    auto tap = install();
    send(tap, {mods(63, fnFlag)});
    EXPECT_TRUE(monitor.recordingKeyObserved());
    auto generation = monitor.generation();
    log.clear();
    monitor.stop();
    // Work from an earlier run can be told by its generation, so what matters is that the value
    // differs, not by how much.
    EXPECT_NE(monitor.generation(), generation);
    EXPECT_FALSE(tap->isValid());
    EXPECT_TRUE(tap->runLoopEnded());
    EXPECT_FALSE(monitor.pressed());
    EXPECT_FALSE(monitor.recordingKeyObserved());
    EXPECT_EQ(monitor.tap(), nullptr);
    // A press held at the stop vanishes without "up" or "cancel", so the caller has to end its own
    // recording when it stops the monitor.
    EXPECT_TRUE(log.empty()) << "no diagnostic, no edge";
    // The status describes the last start and outlives the tap.
    EXPECT_EQ(monitor.tapCreationStatus(), Texts::validatedEnabled);
    EXPECT_EQ(recordedKinds().back(), Kind::monitorStopped);
}

// --- Edges -------------------------------------------------------------------

TEST_F(ShortcutMonitorTest, FnGivesOneEdgeEachWayWithItsText) {
    auto tap = install();
    // Edges come from a change of state, so the second event with the same flag adds nothing. The
    // text comes before the edge.
    send(tap, {mods(63, fnFlag), mods(63, fnFlag)});
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（Fn）", "down"}));
    log.clear();
    send(tap, {mods(63, 0)});
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを離しました（Fn）", "up"}));
    EXPECT_TRUE(monitor.recordingKeyObserved());
}

TEST_F(ShortcutMonitorTest, AnFnFlagUnderAnotherKeyCodeIsReportedOncePerChangeAndNeverAnEdge) {
    auto tap = install();
    // The Fn flag goes on, stays on while Shift joins, then goes off: three events but two
    // changes, hence two reports.
    send(tap, {mods(56, fnFlag), mods(56, fnFlag | shift), mods(56, 0)});
    std::string unsupported(Texts::unsupportedFnFormat);
    EXPECT_EQ(log, (std::vector<std::string>{unsupported, unsupported}));
    // Reported even while configuring.
    monitor.setConfiguring(true);
    log.clear();
    send(tap, {mods(56, fnFlag)});
    EXPECT_EQ(log, std::vector<std::string>{unsupported});
}

TEST_F(ShortcutMonitorTest, RightOptionFollowsTheRightKeyStateOnly) {
    monitor.key = ShortcutMonitor::Key::rightOption;
    auto tap = install();
    // The Option flag is set but the right key's state is not, so nothing may happen.
    send(tap, {mods(58, opt)});
    EXPECT_TRUE(log.empty()) << "left Option";
    send(tap, {mods(61, opt, true)});
    EXPECT_EQ(log.back(), "down") << "right Option while the left one is held";
    // The right key is still down in this event, so the press goes on. The exact log at the end
    // shows that the event added nothing.
    send(tap, {mods(58, opt, true)});
    EXPECT_EQ(log.back(), "down") << "left key released: another key code";
    send(tap, {mods(61, 0, false)});
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（右 Alt）", "down",
                                             "録音キーを離しました（右 Alt）", "up"}));
}

struct MaskCase {
    const char* name;
    ShortcutMonitor::Key key;
    std::vector<Ev> events;
    // The total for the whole row, not for each press.
    int masks;
    bool configuring = false;
};

// A lone right Alt opens the focused program's menu bar on its release unless
// that program saw another key meanwhile: each press of it as the recording
// key is masked once, at once on the tap thread.
TEST_F(ShortcutMonitorTest, EachPressOfALoneModifierKeyIsMaskedOnce) {
    auto by = [](Ev e, std::int64_t pid) {
        e.sourcePID = pid;
        return e;
    };
    // One mask belongs to one press: two presses give 2, and left Alt changing under a held right
    // Alt still gives 1. Presses posted by this process give 0, while those of another program
    // count like the keyboard's. Right Alt also appears in the last two rows, but there it is not
    // the recording key.
    const std::vector<MaskCase> cases = {
        {"right Alt from the keyboard", ShortcutMonitor::Key::rightOption, {mods(61, opt, true), mods(61, 0)}, 1},
        {"right Alt from another program", ShortcutMonitor::Key::rightOption,
         {by(mods(61, opt, true), 4242), by(mods(61, 0), 4242)}, 1},
        {"right Alt posted by this process", ShortcutMonitor::Key::rightOption,
         {by(mods(61, opt, true), ::getpid()), by(mods(61, 0), ::getpid())}, 0},
        {"two presses", ShortcutMonitor::Key::rightOption,
         {mods(61, opt, true), mods(61, 0), mods(61, opt, true), mods(61, 0)}, 2},
        {"left Alt changing under a held right Alt", ShortcutMonitor::Key::rightOption,
         {mods(61, opt, true), mods(58, opt, true), mods(58, opt, true), mods(61, 0)}, 1},
        {"left Alt alone", ShortcutMonitor::Key::rightOption, {mods(58, opt), mods(58, 0)}, 0},
        {"while the key is being chosen", ShortcutMonitor::Key::rightOption, {mods(61, opt, true), mods(61, 0)}, 0,
         true},
        {"Control + Alt + Space", ShortcutMonitor::Key::controlOptionSpace,
         {mods(59, ctrl), mods(61, ctrl | opt, true), down(49, ctrl | opt), up(49, ctrl | opt), mods(61, ctrl)}, 0},
        {"Fn", ShortcutMonitor::Key::fn, {mods(63, fnFlag), mods(61, fnFlag | opt, true), mods(63, opt, true)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ManualMainQueue q;
        FakeKeyEventSource s;
        ShortcutMonitor m(q, s);
        m.key = c.key;
        CheckCancellation cancellation;
        m.applyPrepared(m.makeStartWork()(cancellation));
        // Set after the tap is installed, so the row covers a running tap whose key is being
        // chosen.
        if (c.configuring) m.setConfiguring(true);
        auto tap = s.lastTap();
        ASSERT_TRUE(tap && tap->runLoopStarted());
        for (const auto& e : c.events) ASSERT_TRUE(tap->emit(e));
        // Read before the queue runs, which shows that masking does not wait for the main thread.
        // The second check shows that running the queue adds no further mask.
        EXPECT_EQ(s.masks(), c.masks) << "before the main queue ran";
        q.runReady();
        EXPECT_EQ(s.masks(), c.masks);
        m.stop();
    }
}

struct SequenceCase {
    const char* name;
    std::vector<Ev> events;
    std::vector<std::string> edges;
};

TEST_F(ShortcutMonitorTest, ControlOptionSpaceSequences) {
    // The flags on the key event itself decide, so some rows send no modifier events at all.
    // Losing Option ends the press without a release of Space, and an autorepeat that arrives once
    // the modifiers match does not begin one. The "autorepeat" row sends no release and so expects
    // no "up".
    const std::vector<SequenceCase> cases = {
        {"press and release", {mods(59, ctrl), mods(58, ctrl | opt), down(49, ctrl | opt), up(49, ctrl | opt)},
         {"down", "up"}},
        {"with Shift", {mods(59, ctrl | opt | shift), down(49, ctrl | opt | shift), up(49, ctrl | opt | shift)}, {}},
        {"with Command", {down(49, ctrl | opt | cmd), up(49, ctrl | opt | cmd)}, {}},
        {"releasing Option while Space is held", {down(49, ctrl | opt), mods(58, ctrl)}, {"down", "up"}},
        {"autorepeat", {down(49, ctrl | opt), down(49, ctrl | opt, true), down(49, ctrl | opt, true)}, {"down"}},
        {"modifiers after the key", {down(49), mods(59, ctrl), mods(58, ctrl | opt), down(49, ctrl | opt, true)},
         {}},
        {"another key meanwhile", {down(49, ctrl | opt), down(0, ctrl | opt), up(0, ctrl | opt), up(49, ctrl | opt)},
         {"down", "up"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Platform::ManualMainQueue q;
        FakeKeyEventSource s;
        ShortcutMonitor m(q, s);
        m.key = ShortcutMonitor::Key::controlOptionSpace;
        std::vector<std::string> edges;
        // No diagnostic callback is set here, so the list holds edges alone.
        m.onDown = [&] { edges.push_back("down"); };
        m.onUp = [&] { edges.push_back("up"); };
        CheckCancellation cancellation;
        m.applyPrepared(m.makeStartWork()(cancellation));
        auto tap = s.lastTap();
        for (const auto& e : c.events) ASSERT_TRUE(tap->emit(e));
        q.runReady();
        EXPECT_EQ(edges, c.edges);
        m.stop();
    }
}

TEST_F(ShortcutMonitorTest, CustomBindingNeedsItsExactModifiersAndShowsItsLabel) {
    monitor.key = ShortcutMonitor::Key::custom;
    monitor.customBinding = VoiceCore::RecordingKeyBinding(40, true);  // K with Shift
    auto tap = install();
    // Control and Alt without Shift must not match a binding that asks for Shift, just as an extra
    // Shift spoils one that does not.
    send(tap, {down(40, ctrl | opt), up(40, ctrl | opt)});
    EXPECT_TRUE(log.empty());
    send(tap, {down(40, ctrl | opt | shift), up(40, ctrl | opt | shift)});
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（Ctrl + Alt + Shift + K）", "down",
                                             "録音キーを離しました（Ctrl + Alt + Shift + K）", "up"}));
    // With no binding chosen there is no key to name, so the label is a fixed text.
    EXPECT_EQ(ShortcutMonitor::keyLabel(ShortcutMonitor::Key::custom, std::nullopt), "未設定");
}

TEST_F(ShortcutMonitorTest, AfterConfiguringTheMonitorWaitsForAllModifiersToBeReleased) {
    monitor.key = ShortcutMonitor::Key::controlOptionSpace;
    auto tap = install();
    // This is the state the source reports when asked, apart from the flags each event carries.
    source.setFlags(ctrl);
    monitor.setConfiguring(false);
    EXPECT_FALSE(monitor.armed());
    send(tap, {down(49, ctrl | opt), up(49, ctrl | opt)});
    EXPECT_TRUE(log.empty()) << "still unarmed";
    // The event that follows carries no modifiers, so the held key alone keeps the monitor
    // unarmed.
    source.setKeyDown(49, true);
    send(tap, {mods(59, 0)});
    EXPECT_FALSE(monitor.armed()) << "the watched key is still down";
    source.setKeyDown(49, false);
    // The reverse case: the source reports the key as up, but the event still carries modifiers.
    send(tap, {down(49, ctrl | opt)});
    EXPECT_FALSE(monitor.armed()) << "modifiers in the event";
    // The source still reports Control from the first step, so arming here follows the flags in
    // the event and the state of the watched key.
    send(tap, {mods(59, 0)});
    EXPECT_TRUE(monitor.armed());
    // An event is used up by arming; a press has to begin with a later one.
    EXPECT_TRUE(log.empty()) << "the arming event itself does nothing";
    send(tap, {down(49, ctrl | opt)});
    EXPECT_EQ(log.back(), "down");
}

TEST_F(ShortcutMonitorTest, SettingConfiguringDropsAPressWithoutARelease) {
    auto tap = install();
    send(tap, {mods(63, fnFlag)});
    ASSERT_TRUE(monitor.pressed());
    log.clear();
    // Entering configuration forgets the press without "up" or "cancel", as the empty log below
    // confirms.
    monitor.setConfiguring(true);
    EXPECT_FALSE(monitor.pressed());
    EXPECT_FALSE(monitor.armed());
    send(tap, {mods(63, 0), mods(63, fnFlag)});
    EXPECT_TRUE(log.empty());
    monitor.setConfiguring(false);
    // The source reports nothing held, so the monitor arms at once, although the last event sent
    // while configuring had the Fn flag set.
    EXPECT_TRUE(monitor.armed()) << "nothing held now";
    send(tap, {mods(63, 0), mods(63, fnFlag)});
    EXPECT_EQ(log.back(), "down");
}

// --- Edges from other routes ---------------------------------------------------

// A step: an edge from one route after some time; "tap" edges come through the
// installed Fn tap, the others through routeEdge.
struct RouteStep {
    std::optional<ShortcutMonitor::Route> route;  // none: the tap
    bool down;
    // Counted from the step before, not from the start: 0, 70, 900 and 60 fall at 0, 70, 970 and
    // 1030 ms.
    int afterMilliseconds;
};

struct RouteCase {
    const char* name;
    std::vector<RouteStep> steps;
    std::vector<std::string> edges;
};

TEST_F(ShortcutMonitorTest, EdgesFromOtherRoutesFollowTheKeyRulesAndOnePressCountsOnce) {
    using Route = ShortcutMonitor::Route;
    // An empty optional stands for the installed tap, which has no value among the routes used
    // here.
    const auto tapRoute = std::optional<Route>();
    // One physical press may arrive by two routes. In the quick tap the tap's press ends at 40 ms
    // and the binding's copy at 80 ms is swallowed; in the late row the copy comes at 440 ms, 400
    // ms after the release, and counts as a new press. The double tap must still give two, though
    // its second press at 200 ms comes just 40 ms after the binding's release.
    const std::vector<RouteCase> cases = {
        {"a binding's press and release alone", {{Route::command, true, 0}, {Route::command, false, 500}}, {"down", "up"}},
        {"the portal's press and release alone", {{Route::portal, true, 0}, {Route::portal, false, 500}}, {"down", "up"}},
        {"a repeated press of one route is one press",
         {{Route::command, true, 0}, {Route::command, true, 30}, {Route::command, false, 500}}, {"down", "up"}},
        {"an XWayland window's keys and the binding see one hold",
         {{tapRoute, true, 0}, {Route::command, true, 70}, {tapRoute, false, 900}, {Route::command, false, 60}},
         {"down", "up"}},
        {"the binding first, then the tap's copy",
         {{Route::command, true, 0}, {tapRoute, true, 40}, {Route::command, false, 900}, {tapRoute, false, 50}},
         {"down", "up"}},
        {"a quick tap whose binding copy arrives after the release",
         {{tapRoute, true, 0}, {tapRoute, false, 40}, {Route::command, true, 40}, {Route::command, false, 40}},
         {"down", "up"}},
        {"a double tap seen by both routes is two presses",
         {{tapRoute, true, 0}, {Route::command, true, 60}, {tapRoute, false, 40}, {Route::command, false, 60},
          {tapRoute, true, 40}, {Route::command, true, 60}, {tapRoute, false, 40}, {Route::command, false, 60}},
         {"down", "up", "down", "up"}},
        {"a copy later than the window is a new press",
         {{tapRoute, true, 0}, {tapRoute, false, 40}, {Route::command, true, 400}, {Route::command, false, 40}},
         {"down", "up", "down", "up"}},
        {"a lone release does nothing", {{Route::command, false, 0}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An hour past the clock's zero keeps the first step far from any default time point.
        auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
        // The time is read by reference, so moving it forward below ages the monitor's state
        // without real waiting.
        monitor.clock = [&now] { return now; };
        // Ends the tap of the row before, so that install creates a new one and no press carries
        // over.
        monitor.stop();
        auto tap = install();
        for (const auto& step : c.steps) {
            now += std::chrono::milliseconds(step.afterMilliseconds);
            // A route edge takes effect within the call, while one from the tap has to pass
            // through the queue, which send runs.
            if (step.route)
                monitor.routeEdge(*step.route, step.down);
            else
                send(tap, {mods(63, step.down ? fnFlag : 0)});
        }
        std::vector<std::string> edges;
        // The key texts are left out because only the number and order of edges matter here.
        std::ranges::copy_if(log, std::back_inserter(edges), [](const std::string& e) { return e == "down" || e == "up"; });
        EXPECT_EQ(edges, c.edges);
    }
}

TEST_F(ShortcutMonitorTest, ARouteEdgeGivesTheKeysTextAndNothingWhileConfiguring) {
    install();
    // No tap event is sent: the edge alone gives the same text, pressed state and observed mark as
    // a press seen by the tap.
    monitor.routeEdge(ShortcutMonitor::Route::command, true);
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（Fn）", "down"}));
    EXPECT_TRUE(monitor.pressed());
    EXPECT_TRUE(monitor.recordingKeyObserved());
    log.clear();
    monitor.setConfiguring(true);
    // Neither the release of the forgotten press nor a new press gets through while configuring.
    monitor.routeEdge(ShortcutMonitor::Route::command, false);
    monitor.routeEdge(ShortcutMonitor::Route::command, true);
    EXPECT_TRUE(log.empty()) << "the registration sheet owns the key";
    // Held modifiers disarm the tap; a command edge carries none and is not held back.
    source.setFlags(ctrl);
    monitor.setConfiguring(false);
    ASSERT_FALSE(monitor.armed());
    monitor.routeEdge(ShortcutMonitor::Route::command, true);
    EXPECT_EQ(log.back(), "down");
}

TEST_F(ShortcutMonitorTest, EscapeCancelsOnlyWhenArmedAndNotConfiguring) {
    auto tap = install();
    // Unlike the recording key, Escape acts on repeats too, and its release does nothing.
    send(tap, {down(53), down(53, 0, true), up(53)});
    EXPECT_EQ(log, (std::vector<std::string>{"cancel", "cancel"})) << "repeats cancel too, no edge";
    log.clear();
    monitor.setConfiguring(true);
    send(tap, {down(53)});
    // With Shift held, leaving configuration does not arm the monitor, and the Escape below
    // carries Shift as well, so it can neither arm it nor cancel.
    source.setFlags(shift);
    monitor.setConfiguring(false);
    send(tap, {down(53, shift)});
    EXPECT_TRUE(log.empty());
}

TEST_F(ShortcutMonitorTest, MouseAndScrollEventsNeverMakeEdges) {
    monitor.key = ShortcutMonitor::Key::custom;
    monitor.customBinding = VoiceCore::RecordingKeyBinding(0, false);  // A shares code 0 with mouse events
    auto tap = install();
    // Code and modifiers both match the binding, so only the type of the event keeps it from being
    // a press.
    send(tap, {FakeKeyEventSource::key(KE::leftMouseDown, 0, ctrl | opt),
               FakeKeyEventSource::key(KE::scrollWheel, 0, ctrl | opt)});
    EXPECT_TRUE(log.empty());
}

TEST_F(ShortcutMonitorTest, AnInterruptedTapCancelsAPressAndResumes) {
    auto tap = install();
    send(tap, {mods(63, fnFlag)});
    log.clear();
    ASSERT_TRUE(tap->disableByTimeout());
    queue.runReady();
    // The press ends as a cancel and not as "up", so an interruption is not taken for the user
    // letting go. The notice follows.
    EXPECT_EQ(log, (std::vector<std::string>{"cancel", std::string(Texts::interruptedResumed)}));
    EXPECT_FALSE(monitor.pressed());
    EXPECT_TRUE(tap->isEnabled());
    log.clear();
    // The release belongs to a press that was already cancelled and logs nothing; only the new
    // press does.
    send(tap, {mods(63, 0), mods(63, fnFlag)});
    EXPECT_EQ(log, (std::vector<std::string>{"録音キーを検出しました（Fn）", "down"}));
    // Index 0 is the monitor's start, so index 1 is the Fn press made before the interruption.
    EXPECT_EQ(recordedKinds()[1], Kind::modifiersChanged);
}

TEST_F(ShortcutMonitorTest, ALostTapCannotResume) {
    auto tap = install();
    ASSERT_TRUE(tap->loseConnection());
    queue.runReady();
    // The cancel is sent even though no key was held, so the receiver must accept one with nothing
    // under way.
    EXPECT_EQ(log, (std::vector<std::string>{"cancel", std::string(Texts::interruptedStopped)}));
    EXPECT_FALSE(monitor.tapEnabled());
    EXPECT_EQ(recordedKinds().back(), Kind::tapInterrupted);
}

TEST_F(ShortcutMonitorTest, FixtureFnTransitionNeedsAnEnabledFnTap) {
    // Each early call fails exactly one condition: first there is no tap, then the key is another
    // one, then the tap is disabled. The last call meets all three.
    monitor.fixtureFnTransition(true);
    queue.runReady();
    EXPECT_TRUE(log.empty()) << "no tap";
    auto tap = install();
    monitor.key = ShortcutMonitor::Key::rightOption;
    monitor.fixtureFnTransition(true);
    queue.runReady();
    EXPECT_TRUE(log.empty()) << "another key";
    monitor.key = ShortcutMonitor::Key::fn;
    tap->setEnabled(false);
    monitor.fixtureFnTransition(true);
    queue.runReady();
    EXPECT_TRUE(log.empty()) << "disabled tap";
    tap->setEnabled(true);
    monitor.fixtureFnTransition(true);
    queue.runReady();
    EXPECT_EQ(log.back(), "down");
    auto last = monitor.activityRecorder().report({0, 0}).observations.back();
    // The transition did not come from the keyboard, so the trace marks it as this process's own,
    // yet still as the recording key.
    EXPECT_EQ(last.origin, Origin::ownProcess);
    EXPECT_TRUE(last.recordingKeyEvent);
}

// --- Activity trace ----------------------------------------------------------

TEST_F(ShortcutMonitorTest, TapEventsAreRecordedWithTheirSender) {
    monitor.key = ShortcutMonitor::Key::controlOptionSpace;
    auto tap = install();
    auto from = [](Ev e, std::int64_t pid) {
        e.sourcePID = pid;
        return e;
    };
    auto before = monitor.activityRecorder().snapshot();
    // The sender's process id sets the origin: this process's id gives its own, 0 gives hardware
    // or unknown, and another such as 4242 gives a different process.
    send(tap, {from(down(49, ctrl | opt), ::getpid()), from(up(49, ctrl | opt), 0), from(down(0), 4242),
               from(FakeKeyEventSource::key(KE::otherMouseDown, 0), 0),
               from(FakeKeyEventSource::key(KE::scrollWheel, 0), 0), from(FakeKeyEventSource::key(7, 0), 0)});
    auto report = monitor.activityRecorder().report(before);
    struct Row {
        Kind kind;
        Origin origin;
        // True for both the press and the release of Space, the key of the chosen binding, whoever
        // sent them.
        bool recordingKey;
    };
    std::vector<Row> expected = {{Kind::keyDown, Origin::ownProcess, true},
                                 {Kind::keyUp, Origin::hardwareOrUnknown, true},
                                 {Kind::keyDown, Origin::otherProcess, false},
                                 {Kind::mouseDown, Origin::hardwareOrUnknown, false},
                                 {Kind::scroll, Origin::hardwareOrUnknown, false}};
    // Fatal on a mismatch, since the loop below reads the observations by index.
    ASSERT_EQ(report.observations.size(), expected.size()) << "type 7 is not recorded";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(report.observations[i].kind, expected[i].kind);
        EXPECT_EQ(report.observations[i].origin, expected[i].origin);
        EXPECT_EQ(report.observations[i].recordingKeyEvent, expected[i].recordingKey);
    }
    EXPECT_EQ(report.current.epoch, before.epoch + 1) << "only the foreign key down moves the epoch";
}

TEST_F(ShortcutMonitorTest, ActivityObserversLiveFromInstallationToStop) {
    EXPECT_FALSE(observation.activation);
    auto tap = install();
    ASSERT_TRUE(observation.activation && observation.local);
    // An activation of this process counts as its own interface; one with no process id counts as
    // another process.
    observation.activation(std::int64_t(::getpid()));
    observation.activation(std::nullopt);
    observation.local();
    auto obs = monitor.activityRecorder().report({0, 0}).observations;
    // The monitor's start plus the three handler calls above.
    ASSERT_EQ(obs.size(), 4u);
    EXPECT_EQ(obs[1].kind, Kind::foregroundChanged);
    EXPECT_EQ(obs[1].origin, Origin::ownUI);
    EXPECT_EQ(obs[2].origin, Origin::otherProcess);
    EXPECT_EQ(obs[3].kind, Kind::ownUIInteraction);
    monitor.applyPrepared(prepare());  // the existing tap: nothing installed twice
    EXPECT_EQ(observation.activationInstalls, 1);
    monitor.stop();
    EXPECT_FALSE(observation.activation);
    // Both handlers are gone after the stop, so a later activation cannot reach a stopped monitor.
    EXPECT_FALSE(observation.local);
}

TEST(ShortcutMonitorKey, RawValuesRoundTrip) {
    // Walks all cases, so a key added to the enumeration is covered here as well.
    for (auto k : VoiceCore::allCases<ShortcutMonitor::Key>())
        EXPECT_EQ(VoiceCore::fromRawValue<ShortcutMonitor::Key>(VoiceCore::rawValue(k)), k);
    // A round trip would still pass if the spelling changed, so one value is pinned by its text.
    EXPECT_EQ(VoiceCore::rawValue(ShortcutMonitor::Key::controlOptionSpace), "controlOptionSpace");
    // An unknown text gives an empty result instead of falling back to some key.
    EXPECT_FALSE(VoiceCore::fromRawValue<ShortcutMonitor::Key>("leftOption"));
}

} // namespace
} // namespace Hushwright
