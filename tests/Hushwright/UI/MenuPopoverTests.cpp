/*
 * Checks the menu popover at three levels: free functions that turn a set of facts into actions,
 * texts, bar heights and positions, the coordinator that opens and closes the window, and the
 * session with its focus and copy feedback. The rule tests are tables of inputs and expected
 * values and need no window. The coordinator tests run against a fake presenter that writes to the
 * same call log as the shell, so one list shows the order of closing and acting. Each of them must
 * call make() before it touches the controller or coordinator. Time passes in the session test
 * only when its manual queue is advanced.
 */
#include "Hushwright/UI/MenuPopover.h"
#include "Hushwright/UI/StatusIconPlace.h"

#include <gtest/gtest.h>

#include "Platform/KeyEventSource.h"
#include "QmlHarness.h"
#include "WindowFixture.h"

namespace {

using namespace Hushwright::UI;
using Hushwright::AppController;
using State = AppController::State;
using A = VoiceCore::MenuPopoverAction;
using namespace std::chrono_literals;
namespace KE = Platform::KeyEvents;

// Default facts must mean idle, all permissions given, no selection and an empty recent text. The
// cases below change single fields from here, so a different default would shift their expected
// values.
PopoverFacts ready() { return PopoverFacts{}; }

// One table feeds six functions with the same facts, so a change in precedence that reaches the
// header but not the status or the buttons shows up as a mismatch within one case.
TEST(MenuPopoverRules, ConditionsActionsAndTexts) {
    struct Case {
        const char* name;
        PopoverFacts facts;
        std::vector<A> actions;
        std::string header;
        PopoverStatus status;
        std::string title;
        std::optional<PrimaryAction> primary;
    };
    // Starts from fresh default facts on each call, so no change carries over from one case to the
    // next. The change must take its argument by reference, or the returned facts would stay at
    // their defaults.
    auto f = [](auto change) {
        PopoverFacts facts;
        change(facts);
        return facts;
    };
    // Vectors compare in order, so this also fixes the sequence of the actions. Cancel, prepare or
    // retry goes in front of history, and registerSelection goes between dictionary and settings.
    const std::vector<A> plain{A::history, A::dictionary, A::settings, A::version, A::quit};
    // The mixed cases fix the precedence. Being busy beats a lost shortcut and also drops the
    // selection action. A failure with samples and no microphone keeps the recovery status and its
    // title, but prepare takes the place of retry both in the list and as the primary action.
    const std::vector<Case> cases{
        {"idle and ready", ready(), plain, "準備完了", PopoverStatus::ready, "", std::nullopt},
        {"completed and typed in",
         f([](auto& x) { x.state = State::completed, x.lastInputRequested = true; }), plain, "準備完了",
         PopoverStatus::hidden, "", std::nullopt},
        {"completed, not typed in", f([](auto& x) { x.state = State::completed; }), plain, "要確認",
         PopoverStatus::recovery, "入力を確認できません", std::nullopt},
        {"failed with samples", f([](auto& x) { x.state = State::failed, x.hasRetrySamples = true; }),
         {A::retry, A::history, A::dictionary, A::settings, A::version, A::quit}, "要確認", PopoverStatus::recovery,
         "文字起こしを確認してください", PrimaryAction{"文字起こしを再試行", A::retry, false}},
        {"failed without samples", f([](auto& x) { x.state = State::failed; }), plain, "要確認",
         PopoverStatus::recovery, "文字起こしを確認してください", std::nullopt},
        {"microphone missing", f([](auto& x) { x.microphoneAllowed = false; }),
         {A::prepare, A::history, A::dictionary, A::settings, A::version, A::quit}, "要確認",
         PopoverStatus::permission, "マイクが見つかりません", PrimaryAction{"マイク設定を開く", A::prepare, true}},
        {"accessibility missing", f([](auto& x) { x.accessibilityAllowed = false; }),
         {A::prepare, A::history, A::dictionary, A::settings, A::version, A::quit}, "要確認",
         PopoverStatus::permission, "入力の許可を確認してください", PrimaryAction{"設定を開く", A::prepare, true}},
        {"busy with a permission missing and a selection",
         f([](auto& x) { x.state = State::recording, x.busy = true, x.shortcutAvailable = false, x.hasSelection = true; }),
         {A::cancel, A::history, A::dictionary, A::settings, A::version, A::quit}, "処理中", PopoverStatus::busy, "",
         PrimaryAction{"キャンセル", A::cancel, false}},
        {"a selection while idle", f([](auto& x) { x.hasSelection = true; }),
         {A::history, A::dictionary, A::registerSelection, A::settings, A::version, A::quit}, "準備完了",
         PopoverStatus::ready, "", std::nullopt},
        {"failed with samples but a permission missing",
         f([](auto& x) { x.state = State::failed, x.hasRetrySamples = true, x.microphoneAllowed = false; }),
         {A::prepare, A::history, A::dictionary, A::settings, A::version, A::quit}, "要確認",
         PopoverStatus::recovery, "文字起こしを確認してください", PrimaryAction{"マイク設定を開く", A::prepare, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popoverActions(c.facts), c.actions);
        EXPECT_EQ(popoverHeaderLabel(c.facts), c.header);
        EXPECT_EQ(popoverStatus(c.facts), c.status);
        EXPECT_EQ(popoverStatusTexts(c.facts).title, c.title);
        EXPECT_EQ(popoverPrimaryAction(c.facts), c.primary);
        // The dot follows the header and not the status: a completed, typed-in dictation has the
        // status hidden, yet its header reads as ready and the dot pulses.
        EXPECT_EQ(popoverDotPulses(c.facts), c.header == "準備完了");
    }
}

// The same facts object is changed step by step, so each expectation depends on the fields set
// above it.
TEST(MenuPopoverRules, RowsAndDetails) {
    auto facts = ready();
    facts.hasSelection = true;
    auto rows = popoverRows(facts);
    // Six actions are offered for these facts but only four rows come back, so not every action is
    // a row. The assertion stops the test before the indexing below could run past the end.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[2].objectName, "pamuli.menu.registerSelection");
    EXPECT_EQ(rows[3].shortcut, "Ctrl+,");
    // hasSelection is still true here; being busy alone removes the selection row, which takes the
    // count from 4 to 3.
    facts.busy = true;
    EXPECT_EQ(popoverRows(facts).size(), 3u);

    facts = ready();
    EXPECT_EQ(popoverStatusTexts(facts).detail, "を押しながら話す");
    // Both ready texts begin with a particle, so each is the tail of a sentence and cannot stand
    // alone.
    facts.toggleMode = true;
    EXPECT_EQ(popoverStatusTexts(facts).detail, "で録音を開始・停止");
    // toggleMode stays set, which shows that the recovery text takes precedence over the hint on
    // how to record. Whether there is recent text then picks between the two recovery details.
    facts.state = State::completed;
    EXPECT_EQ(popoverStatusTexts(facts).detail, "設定や録音内容を確認してください");
    facts.recentTextEmpty = false;
    EXPECT_EQ(popoverStatusTexts(facts).detail, "結果は履歴からコピーできます");
}

TEST(WeekStats, SecondLineAndBars) {
    VoiceCore::DictationStats stats;
    stats.sessions = 3;
    stats.characters = 49;
    EXPECT_EQ(weekSecondLine(stats), "タイピングより約1分はやく");
    stats.characters = 20;
    EXPECT_EQ(weekSecondLine(stats), "3回 声で入力");
    stats.characters = 120000;
    EXPECT_EQ(weekSecondLine(stats), "タイピングより約2400分はやく");  // no grouping

    VoiceCore::DictationStats empty;
    // A week without input has no largest day to scale by. The result must still be seven bars at
    // the minimum height of 3.
    EXPECT_EQ(weekBarHeights(empty, true, false), std::vector<double>(7, 3.0));
    VoiceCore::DictationStats busy;
    // Bars scale to the largest day, which gets 26. The day with 40 would get 40 / 400 * 26 = 2.6
    // and is raised to 3, as are the days with 10 and 0.
    busy.daily = {0, 10, 0, 0, 0, 40, 400};
    EXPECT_EQ(weekBarHeights(busy, true, false), (std::vector<double>{3, 3, 3, 3, 3, 3, 26}));
    // Half of the largest day gives 200 / 400 * 26 = 13, but only once the bars have grown or
    // motion is reduced. The second argument says whether they have grown, the third whether
    // motion is reduced.
    busy.daily = {0, 0, 0, 0, 0, 200, 400};
    EXPECT_EQ(weekBarHeights(busy, false, false), std::vector<double>(7, 3.0));  // not grown yet
    EXPECT_EQ(weekBarHeights(busy, false, true)[5], 13);                        // reduced motion: full at once

    auto facts = ready();
    stats.sessions = 1;
    EXPECT_TRUE(popoverShowsStats(facts, stats));
    stats.sessions = 0;
    EXPECT_FALSE(popoverShowsStats(facts, stats));
    // Set back to 1 so that the last expectation can fail for one reason only, the microphone
    // permission. Sessions alone do not bring up the statistics.
    stats.sessions = 1;
    facts.microphoneAllowed = false;
    EXPECT_FALSE(popoverShowsStats(facts, stats));
}

// The order of the checks is busy, then a prepared update, then a found one. Being busy hides even
// a prepared update, and a prepared one hides a newer version that was merely found.
TEST(MenuPopoverRules, UpdateNotices) {
    using Found = std::optional<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        bool busy;
        std::optional<std::string> prepared;
        Found available;
        std::optional<UpdateNotice> notice;
    };
    // The prepared version arrives as finished text and is used as it is, while a found one comes
    // as two parts and is put together: 1.3 and 40 become "v1.3 (40)".
    const UpdateNotice restart{true, "v1.2 (34) の準備ができました", "再起動して更新",
                               "v1.2 (34) の準備ができました。再起動して更新"};
    const Case cases[] = {
        {"nothing found", false, std::nullopt, std::nullopt, std::nullopt},
        {"found", false, std::nullopt, Found{{"1.3", "40"}},
         UpdateNotice{false, "新しい版 v1.3 (40) があります", "更新", "新しい版 v1.3 (40) があります。更新画面を開く"}},
        {"staged wins over found", false, "v1.2 (34)", Found{{"1.3", "40"}}, restart},
        {"staged", false, "v1.2 (34)", std::nullopt, restart},
        {"busy: none", true, "v1.2 (34)", Found{{"1.3", "40"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(popoverUpdateNotice(c.busy, c.prepared, c.available), c.notice);
    }
}

// The popover is centred on the icon and then pushed back inside the icon's screen. For the first
// case the centre is 900 + 12 = 912, and 912 - 160 gives x = 752.
TEST(MenuPopoverRules, PlacedBesideTheTrayIconInsideItsScreen) {
    const std::vector<QRect> screens{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    // At the right edge the centred x would be 1910 - 160 = 1750, but 1920 - 320 = 1600 is the
    // largest that fits. On the second screen the limit is 1920 + 1280 - 320 = 2880. At the bottom
    // there is no room for 400 below the icon, so the popover goes above it and ends at 652 + 400
    // = 1052, short of the icon's top at 1056.
    const QSize size(320, 400);
    struct Case {
        const char* name;
        std::optional<QRect> icon;
        QPoint origin;
    };
    const Case cases[] = {
        {"top panel: below", QRect(900, 0, 24, 24), {752, 29}},
        {"bottom panel: above", QRect(900, 1056, 24, 24), {752, 652}},
        {"right edge: kept inside", QRect(1900, 0, 20, 24), {1600, 29}},
        {"second screen", QRect(3180, 0, 20, 20), {2880, 25}},
        {"no geometry: top right of the primary", std::nullopt, {1600, 0}},
        {"empty geometry", QRect(), {1600, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The third argument is the index of the primary screen. It decides the place when the
        // icon has no rectangle or an empty one, both of which give 1920 - 320 = 1600 at the top
        // edge.
        EXPECT_EQ(popoverOrigin(c.icon, screens, 0, size), c.origin);
    }
}

// The tray host reports the icon in the X server's pixels; windows are placed
// in Qt's. At scale 2 the popover opened a whole icon's height below the tray.
TEST(MenuPopoverRules, TheTrayIconsPlaceIsTakenIntoQtsCoordinates) {
    // A screen's origin is the same in both systems; only the distance from it and the size are
    // divided by the scale. On the second screen 3720 lies 1800 past the origin 1920, which
    // becomes 900 and gives 2820. Dividing the whole coordinate would give 1860, a point on the
    // first screen.
    const struct {
        const char* name;
        std::vector<ScaledScreen> screens;
        QRect native, shown;
    } cases[] = {
        {"scale 1", {{{0, 0, 1920, 1080}, 1}}, {1800, 0, 28, 28}, {1800, 0, 28, 28}},
        {"scale 2", {{{0, 0, 960, 540}, 2}}, {1800, 0, 56, 56}, {900, 0, 28, 28}},
        {"scale 2, bottom panel", {{{0, 0, 960, 540}, 2}}, {1800, 1024, 56, 56}, {900, 512, 28, 28}},
        {"scale 2 on the second screen", {{{0, 0, 1920, 1080}, 1}, {{1920, 0, 960, 540}, 2}},
         {1920 + 1800, 0, 56, 56}, {1920 + 900, 0, 28, 28}},
        {"on no screen: as it is", {{{0, 0, 960, 540}, 2}}, {5000, 0, 56, 56}, {5000, 0, 56, 56}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The screen has to be found in native pixels: 960 by 540 at scale 2 covers 1920 by 1080,
        // so an icon at x = 1800 is on it although 1800 exceeds 960. At 5000 no screen matches and
        // the rectangle comes back unchanged.
        EXPECT_EQ(fromNativePixels(c.native, c.screens), c.shown);
    }
}

// The popover window as the coordinator sees it; closing is logged with the shell's calls.
struct FakePresenter final : PopoverPresenter {
    // Must point at a log before a shown popover is closed, because close() writes through it
    // without a check. make() sets it before it builds the coordinator.
    std::vector<std::string>* log = nullptr;
    bool shown = false;
    bool key = true;
    int presented = 0;
    bool isShown() const override { return shown; }
    void present() override {
        shown = true;
        ++presented;
    }
    // Logs only a real change from shown to hidden, so closing twice leaves one entry and the
    // exact call lists in the tests stay meaningful.
    void close() override {
        if (shown) log->push_back("close");
        shown = false;
    }
    bool isKeyWindow() const override { return key; }
    QSizeF contentSize() const override { return {320, 312}; }
};

// Members are destroyed in reverse order, so the coordinator goes before the controller, presenter
// and harness it was given. Keep it declared after them.
struct CoordinatorTest : ::testing::Test {
    windowtest::ControllerHarness harness;
    FakePresenter presenter;
    std::unique_ptr<AppController> controller;
    std::unique_ptr<MenuPopoverCoordinator> coordinator;
    int quits = 0;
    int snapshotsTaken = 0;
    std::vector<std::optional<std::int32_t>> registrations;

    // Builds the pair for one test. With diagnostic set, opening takes no snapshot of the
    // selection and prepare opens no settings page.
    void make(bool diagnostic) {
        qmltest::ensureApplication();
        controller = harness.make(diagnostic);
        presenter.log = &harness.shell.calls;
        PopoverSelection selection;
        selection.frontmostPID = [] { return std::optional<std::int32_t>(4242); };
        // Carries the process number into the snapshot, so the 4242 from frontmostPID can be
        // followed through to registrations. The counter shows whether an opening asked for a
        // snapshot at all.
        selection.snapshot = [this](std::optional<std::int32_t> pid) {
            ++snapshotsTaken;
            Hushwright::SelectedWordCapture::Snapshot snapshot;
            snapshot.target.processID = pid.value_or(0);
            return std::optional(snapshot);
        };
        // Records the focus flag in the shared log and the process number in its own list. An
        // empty entry in that list would mean registration began without a snapshot.
        selection.beginRegistration = [this](const auto& snapshot, bool ownsFocus) {
            harness.shell.calls.push_back(ownsFocus ? "register:owns" : "register");
            registrations.push_back(snapshot ? std::optional(snapshot->target.processID) : std::nullopt);
        };
        coordinator = std::make_unique<MenuPopoverCoordinator>(
            *controller, &presenter, [this] { harness.shell.calls.push_back("quit"), ++quits; }, selection,
            harness.queue);
        // Grants everything after the coordinator exists, so that tests start from the ready
        // state. Without any one of these, prepare would be offered and would take the first focus
        // from history.
        controller->setMicrophoneAllowed(true);
        controller->setShortcutAvailable(true);
        controller->setAccessibilityAllowed(true);
    }
    std::vector<std::string>& calls() { return harness.shell.calls; }
};

TEST_F(CoordinatorTest, OpeningTakesASnapshotAndFocusesHistoryOrPrepare) {
    make(false);
    coordinator->toggle();
    EXPECT_TRUE(presenter.shown);
    EXPECT_TRUE(coordinator->session().isOpen());
    EXPECT_TRUE(coordinator->session().hasSelection());
    EXPECT_TRUE(coordinator->keyboardMonitorInstalled());
    EXPECT_EQ(coordinator->session().focus(), A::history);
    EXPECT_EQ(coordinator->availableActions(),
              (std::vector<A>{A::history, A::dictionary, A::registerSelection, A::settings, A::version, A::quit}));
    EXPECT_TRUE(coordinator->diagnosticState().isEmpty());  // an ordinary controller

    // A second toggle closes, and it must drop the snapshot and the key monitor too, or a later
    // opening could act on an old selection and keys would still be watched with no popover on
    // screen.
    coordinator->toggle();
    EXPECT_FALSE(presenter.shown);
    EXPECT_FALSE(coordinator->session().isOpen());
    EXPECT_FALSE(coordinator->hasSnapshot());
    EXPECT_FALSE(coordinator->keyboardMonitorInstalled());

    // The state changes while the popover is closed, so the next toggle opens it in the busy state
    // instead of closing it. The snapshot count stays at 1 from the first opening.
    controller->setMicrophoneAllowed(false);
    controller->setState(State::recording);  // busy: no snapshot
    coordinator->toggle();
    EXPECT_FALSE(coordinator->session().hasSelection());
    EXPECT_EQ(snapshotsTaken, 1);
    EXPECT_EQ(coordinator->session().focus(), A::prepare);  // not offered while busy, still the start
    EXPECT_FALSE(coordinator->perform(A::registerSelection));
    controller->setState(State::idle);
    // The first toggle closes the busy popover and the second opens it again as idle. With the two
    // openings before, that makes the 3 presentations counted below.
    coordinator->toggle();
    coordinator->toggle();
    EXPECT_EQ(coordinator->session().focus(), A::prepare);
    EXPECT_EQ(coordinator->availableActions().front(), A::prepare);
    EXPECT_EQ(presenter.presented, 3);  // a fresh view each opening
}

// Walks one popover through its keys. A result of false means the key was not consumed; the closed
// popover, unknown keys and most modifier combinations give that.
TEST_F(CoordinatorTest, KeysOfTheOpenPopover) {
    make(true);
    EXPECT_FALSE(coordinator->handleKey(53, 0));  // closed: nothing is handled
    coordinator->toggle();
    ASSERT_EQ(coordinator->session().focus(), A::history);
    EXPECT_FALSE(coordinator->session().hasSelection());  // a diagnostic controller takes no snapshot
    EXPECT_EQ(snapshotsTaken, 0);

    struct Step {
        std::uint16_t code;
        std::uint64_t flags;
        bool consumed;
        std::optional<A> focus;
    };
    // history, dictionary, settings, version, quit
    const Step steps[] = {
        {48, 0, true, A::dictionary},
        {48, KE::shiftFlag, true, A::history},
        {48, KE::shiftFlag, true, A::quit},  // wraps to the last
        {48, 0, true, A::history},           // and back to the first
        {49, 0, false, A::history},          // Space: expand is never offered
        {43, KE::optionFlag | KE::controlFlag, false, A::history},
        {43, KE::optionFlag | KE::commandFlag, false, A::history},
        {48, KE::controlFlag, false, A::history},
        {0xFFFF, 0, false, A::history},  // a key the design does not name
    };
    // The steps run in order, each starting from the focus the one before it left, so a new row
    // has to fit its neighbours. Shift reverses the direction of 48, while Control makes it pass
    // through unhandled.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.code);
        EXPECT_EQ(coordinator->handleKey(s.code, s.flags), s.consumed);
        EXPECT_EQ(coordinator->session().focus(), s.focus);
    }
    // With no focus, moving backwards starts at the last action, as if stepping back from before
    // the first.
    coordinator->session().setFocus(std::nullopt);
    EXPECT_TRUE(coordinator->handleKey(48, KE::shiftFlag));
    EXPECT_EQ(coordinator->session().focus(), A::quit);
    coordinator->session().setFocus(std::nullopt);
    EXPECT_TRUE(coordinator->handleKey(36, 0));  // Return without focus: consumed, nothing done
    // Focus can name an action that is not offered. The confirming key is still consumed, but the
    // popover stays open and the log stays empty.
    coordinator->session().setFocus(A::retry);    // not offered
    EXPECT_TRUE(coordinator->handleKey(76, 0));
    EXPECT_TRUE(presenter.shown);
    EXPECT_TRUE(calls().empty());

    // While a recording key is being chosen, even the closing and settings keys must pass through,
    // because they may be the very keys the user wants to register.
    controller->shortcut().setConfiguring(true);  // a recording key is being registered
    EXPECT_FALSE(coordinator->handleKey(53, 0));
    EXPECT_FALSE(coordinator->handleKey(43, KE::controlFlag));
    controller->shortcut().setConfiguring(false);

    // Ctrl+comma, as Linux programs open their settings; Super+comma as well.
    EXPECT_TRUE(coordinator->handleKey(43, KE::controlFlag));
    EXPECT_EQ(calls(), (std::vector<std::string>{"close", "open:設定"}));
    EXPECT_EQ(controller->page(), AppController::Page::settings);
    // Moves off the settings page so that the next check proves the second shortcut worked and
    // does not just see the page left by the first. The popover was closed by the shortcut and has
    // to be opened again.
    controller->setPage(AppController::Page::history);
    coordinator->toggle();
    EXPECT_TRUE(coordinator->handleKey(43, KE::commandFlag | KE::shiftFlag));  // Super+Shift+comma
    EXPECT_EQ(controller->page(), AppController::Page::settings);

    coordinator->toggle();
    coordinator->session().setFocus(A::dictionary);
    EXPECT_TRUE(coordinator->handleKey(36, 0));
    EXPECT_EQ(controller->page(), AppController::Page::dictionary);
    coordinator->toggle();
    EXPECT_TRUE(coordinator->handleKey(53, KE::shiftFlag));
    EXPECT_FALSE(presenter.shown);
    EXPECT_FALSE(coordinator->keyboardMonitorInstalled());
}

// Compares whole call lists, so the order counts: the window goes first, then the page, privacy
// pane or quit call. Registering a selection is the one exception.
TEST_F(CoordinatorTest, EveryActionClosesBeforeTheControllerCall) {
    make(false);
    struct Case {
        A action;
        std::function<void()> prepare;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {A::history, {}, {"close", "open:履歴"}},
        {A::dictionary, {}, {"close", "open:辞書"}},
        {A::settings, {}, {"close", "open:設定"}},
        {A::version, {}, {"close", "open:設定"}},
        {A::quit, {}, {"close", "quit"}},
        {A::registerSelection, {}, {"register:owns", "close"}},  // handed over while the popover has the focus
        {A::prepare, [this] { controller->setShortcutAvailable(false); }, {"close", "open:設定"}},
        {A::prepare, [this] { controller->setMicrophoneAllowed(false); }, {"close", "privacy:Privacy_Microphone"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(VoiceCore::rawValue(c.action)));
        // Undoes what an earlier prepare case switched off. The lost permission decides where
        // prepare leads: the shortcut to the app's settings page, the microphone to the system's
        // privacy pane.
        controller->setMicrophoneAllowed(true);
        controller->setShortcutAvailable(true);
        if (c.prepare) c.prepare();
        coordinator->toggle();
        // Cleared after opening, so the list holds only what perform() caused.
        calls().clear();
        EXPECT_TRUE(coordinator->session().isOpen());
        EXPECT_TRUE(coordinator->perform(c.action));
        EXPECT_EQ(calls(), c.calls);
        EXPECT_FALSE(coordinator->session().isOpen());
        EXPECT_FALSE(coordinator->hasSnapshot());
    }
    EXPECT_EQ(controller->settingsTabRequest(), 4);
    // Only one case registers a selection, and its process number is the one frontmostPID gave
    // when the popover opened.
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_EQ(registrations[0], 4242);

    // Refused actions must also leave the popover open, which the empty log shows. The last toggle
    // in the loop closes it, so that the next round's first toggle opens it again.
    for (A never : {A::expand, A::copy, A::restore, A::cancel, A::retry}) {
        coordinator->toggle();
        calls().clear();
        EXPECT_FALSE(coordinator->perform(never));
        EXPECT_TRUE(calls().empty());
        coordinator->toggle();
    }
}

TEST_F(CoordinatorTest, DiagnosticPrepareOpensNothingAndStateIsReported) {
    make(true);
    controller->setMicrophoneAllowed(false);
    coordinator->toggle();
    const auto state = coordinator->diagnosticState();
    // Fixes the number of entries, so adding or removing one in the report needs a change here as
    // well.
    EXPECT_EQ(state.size(), 8);
    EXPECT_TRUE(state["shown"].toBool());
    EXPECT_EQ(state["focus"].toString(), "prepare");
    EXPECT_EQ(state["width"].toDouble(), 320);
    EXPECT_FALSE(state["selectedTextRead"].toBool());
    EXPECT_TRUE(state["transient"].toBool());
    EXPECT_FALSE(state["version"].toString().isEmpty());
    // The same action outside diagnostic mode also logs a privacy call after the close. Here
    // closing is all that happens.
    EXPECT_TRUE(coordinator->perform(A::prepare));
    EXPECT_EQ(calls(), std::vector<std::string>{"close"});
    EXPECT_FALSE(coordinator->diagnosticState()["shown"].toBool());
}

TEST_F(CoordinatorTest, ClosedFromOutsideOrByARecordingStart) {
    make(true);
    coordinator->toggle();
    MenuPopoverModel model(*coordinator);
    // Hides the fake directly, without close(), as when the window system dismisses the popover.
    // The coordinator learns of it only through popoverWillClose(), which has to reset the session
    // and the key monitor.
    presenter.shown = false;  // a click outside
    coordinator->popoverWillClose();
    EXPECT_FALSE(coordinator->session().isOpen());
    EXPECT_FALSE(coordinator->keyboardMonitorInstalled());

    coordinator->toggle();
    // The state change alone closes an open popover; no toggle is involved.
    controller->setState(State::recording);
    EXPECT_FALSE(presenter.shown);
    EXPECT_FALSE(coordinator->session().isOpen());

    // Toggling as a recording starts: opens busy, with the cancel action.
    coordinator->toggle();
    EXPECT_TRUE(presenter.shown);
    EXPECT_EQ(model.primaryAction(), "cancel");
    EXPECT_EQ(model.headerLabel(), "処理中");
    coordinator->clear();

    // With no presenter (no status item) nothing opens.
    MenuPopoverCoordinator none(*controller, nullptr, {}, {}, harness.queue);
    none.toggle();
    EXPECT_FALSE(none.session().isOpen());
}

TEST_F(CoordinatorTest, FocusFollowsTheOfferedActions) {
    make(true);
    controller->setState(State::failed);
    // Samples are what make retry available in the failed state; without them the focus set below
    // would name an action that was never offered.
    controller->samplesForRetry() = {0.1f};
    coordinator->toggle();
    MenuPopoverModel model(*coordinator);
    coordinator->session().setFocus(A::retry);
    // The focus must not stay on an action that has just gone, or the confirming key would be
    // swallowed with no effect. It moves to the start, history.
    controller->setState(State::idle);  // retry is no longer offered
    EXPECT_EQ(coordinator->session().focus(), A::history);
}

// Expanding is handled inside the session, while other actions go out through the perform
// callback. For a copy, the callback's answer picks between "copied" and "failed".
TEST(MenuPopoverSessionTest, ExpandAndCopyFeedback) {
    Platform::ManualMainQueue queue;
    MenuPopoverSession session(queue);
    std::vector<A> performed;
    bool answer = true;
    session.perform = [&](A a) {
        performed.push_back(a);
        return answer;
    };
    session.execute(A::expand);
    EXPECT_TRUE(session.expanded());
    EXPECT_TRUE(performed.empty());
    session.execute(A::copy);
    EXPECT_EQ(session.copyFeedbackName(), "copied");
    queue.advance(1s);
    answer = false;
    session.execute(A::copy);  // a newer copy: the older expiry does nothing
    EXPECT_EQ(session.copyFeedbackName(), "failed");
    // This is 1.3 s after the first copy and 0.3 s after the second. The feedback lasts at most
    // 1.2 s, as the next step shows, so the first expiry is already due and must not wipe the
    // newer result.
    queue.advance(300ms);
    EXPECT_EQ(session.copyFeedbackName(), "failed");
    queue.advance(900ms);
    EXPECT_EQ(session.copyFeedbackName(), "idle");
    session.execute(A::history);
    EXPECT_EQ(performed, (std::vector<A>{A::copy, A::copy, A::history}));

    session.setOpen(true);
    session.setHasSelection(true);
    session.setFocus(A::quit);
    // Leaves a feedback expiry waiting in the queue, so that clear() has something to cancel. The
    // pending count of 0 below shows it was removed and not just ignored later.
    session.execute(A::copy);
    session.clear();
    // One expression covers all four: any flag still set, or any focus left, makes it true.
    // expanded() has been true since the first step of the test.
    EXPECT_FALSE(session.isOpen() || session.hasSelection() || session.expanded() || session.focus());
    EXPECT_EQ(session.copyFeedbackName(), "idle");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

}  // namespace
