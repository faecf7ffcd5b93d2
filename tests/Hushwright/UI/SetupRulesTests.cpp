// The setup sheet's pure rules: the page clamp, the footer's tables, the
// permission rows, the model card's phase table, the try page's status line,
// the typewriter's characters and the onboarding components' rules.
#include "Hushwright/UI/Onboarding.h"

#include <gtest/gtest.h>

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using State = AppController::State;
using Phase = VoiceCore::ModelDownloadProgress::Phase;

TEST(SetupRules, StartPagesAreClamped) {
    // Valid pages run from 0 to 4; -3 becomes 0 and 9 becomes 4, while values inside the range
    // pass unchanged.
    for (auto [given, shown] : {std::pair{-3, 0}, {0, 0}, {2, 2}, {4, 4}, {9, 4}}) EXPECT_EQ(clampSetupPage(given), shown) << given;
}

TEST(SetupRules, FooterByPageAndFlags) {
    // Each page looks at its own inputs only. Pages 0 and 4 advance with everything against them,
    // page 1 ignores `problem`, page 2 needs neither `problem` nor `busy`, and page 3 waits just
    // for heard text, even while busy. The pulse equals canAdvance on pages 1 to 3 and stays off
    // on the first and last page.
    const struct {
        int page;
        bool mic, input, ax, problem, busy, heardEmpty;
        bool canAdvance;
        const char* title;
        bool pulses;
    } cases[] = {
        {0, false, false, false, true, true, true, true, "はじめる", false},
        {1, true, true, false, true, false, true, true, "あとで許可して次へ", true},
        {1, true, true, true, true, false, true, true, "次へ", true},
        // A required access missing: disabled, and the title is the plain one.
        {1, true, false, true, false, false, true, false, "次へ", false},
        {1, false, true, true, false, false, true, false, "次へ", false},
        {2, true, true, true, false, false, true, true, "次へ", true},
        {2, true, true, true, true, false, true, false, "次へ", false},
        // Busy (a model file being inspected) blocks even without a problem.
        {2, true, true, true, false, true, true, false, "次へ", false},
        {3, true, true, true, false, false, true, false, "話すと進めます", false},
        {3, true, true, true, false, true, false, true, "次へ", true},
        {4, false, false, false, true, true, true, true, "使いはじめる", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " mic " << c.mic << " input " << c.input << " ax "
                                        << c.ax << " problem " << c.problem << " busy " << c.busy);
        // Called without its last argument, setupPermissions gives all three rows, so a missing
        // `input` blocks page 1 here. The key label goes into the rows' wording and has no effect
        // on the footer.
        const SetupFooterInputs in{c.page, setupPermissions(c.mic, c.input, c.ax, "右 Alt"), c.problem, c.busy,
                                   c.heardEmpty};
        EXPECT_EQ(setupCanAdvance(in), c.canAdvance);
        EXPECT_EQ(setupPrimaryTitle(in), c.title);
        EXPECT_EQ(setupPulseActive(in), c.pulses);
    }
}

TEST(SetupRules, PermissionRowsCurrentWaitingAndTheOneThatCelebrates) {
    auto rows = setupPermissions(false, false, false, "Fn");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].id, "mic");
    // The label given to setupPermissions is placed into the explanation, so the card names the
    // key that is really bound.
    EXPECT_EQ(rows[1].why, "Fn を押したことに気づくために使います。ほかのキーの内容は記録しません。");
    // Accessibility is optional: page 1 can be left without it, under the title "あとで許可して次へ".
    EXPECT_FALSE(rows[2].required);
    // The current row is the index of the first one not granted: 0 here, 2 once microphone and
    // input are in, and none when all three are.
    EXPECT_EQ(currentPermission(rows), 0u);

    // `asked` holds row ids. A row waits when it was asked for and is not yet granted, so "mic",
    // ungranted but not asked for, does not wait.
    std::set<std::string> asked{"input"};
    EXPECT_TRUE(permissionWaiting(rows[1], asked));
    EXPECT_FALSE(permissionWaiting(rows[0], asked));

    // One check reports microphone and input together: only the first asked one, in list order.
    const auto none = rows;
    // justGrantedRow compares the rows before and after a check, which is why the old ones were
    // copied into `none` before this assignment.
    rows = setupPermissions(true, true, false, "Fn");
    asked = {"mic", "input"};
    EXPECT_EQ(currentPermission(rows), 2u);
    EXPECT_EQ(justGrantedRow(none, rows, asked, std::nullopt), "mic");
    // The one that celebrated last is passed over.
    EXPECT_EQ(justGrantedRow(none, rows, asked, "mic"), "input");
    // Granted but never asked for from the sheet: nobody celebrates.
    EXPECT_EQ(justGrantedRow(none, rows, {"ax"}, std::nullopt), std::nullopt);
    EXPECT_FALSE(permissionWaiting(rows[0], asked));  // granted is never waiting
    // Accessibility, never asked for, arrives after both: the earlier ones do not celebrate again.
    const auto all = setupPermissions(true, true, true, "Fn");
    // Between `rows` and `all` only "ax" changes, and it is not in the asked set. "mic" was
    // granted in both, so it is no new grant although it was asked for and differs from the last
    // one celebrated.
    EXPECT_EQ(justGrantedRow(rows, all, {"mic", "input"}, "input"), std::nullopt);

    rows = setupPermissions(true, true, true, "Fn");
    EXPECT_EQ(currentPermission(rows), std::nullopt);
    EXPECT_EQ(grantedCount(rows), 3);
}

// On X11 the recording key's listener needs nothing granted: no card for it.
TEST(SetupRules, WithoutAKeyGrantTheKeyHasNoCard) {
    // With the key row gone the microphone alone decides canAdvance. The "あとで許可して次へ" title appears
    // in one case: microphone granted, accessibility not. Without the microphone the plain title
    // stays, even with accessibility granted.
    const struct {
        bool mic, ax;
        bool canAdvance;
        const char* title;
    } cases[] = {
        {false, false, false, "次へ"},
        {true, false, true, "あとで許可して次へ"},
        {true, true, true, "次へ"},
        {false, true, false, "次へ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mic " << c.mic << " ax " << c.ax);
        // The listener's state does not matter here.
        for (bool listener : {false, true}) {
            // The final `false` drops the key's row, and the second argument must then change
            // nothing: both listener values have to give the same two rows, title and answer.
            const auto rows = setupPermissions(c.mic, listener, c.ax, "右 Alt", false);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0].id, "mic");
            EXPECT_EQ(rows[1].id, "ax");
            const SetupFooterInputs in{permissionPage, rows, false, false, true};
            EXPECT_EQ(setupCanAdvance(in), c.canAdvance);
            EXPECT_EQ(setupPrimaryTitle(in), c.title);
        }
    }
    // The number in the heading is the number of rows, so it has to be taken from the same list
    // that is shown: 2 without the key's card, 3 with it.
    EXPECT_EQ(setupPermissionsTitle(2), "2つの許可をください");
    EXPECT_EQ(setupPermissionsTitle(setupPermissions(false, false, false, "Fn").size()), "3つの許可をください");
}

// Builds a state whose flags agree with its phase: active while downloading or verifying, retry
// after a failure or cancellation. Without `total` the size is unknown, and without `failure` no
// message is set. For example, (downloading, 50, 200) is active, cannot be retried and reads
// "ダウンロード中".
DownloadState downloads(Phase phase, std::int64_t received = 0, std::optional<std::int64_t> total = {},
                        std::optional<std::string> failure = {}) {
    DownloadState d;
    d.progress.phase = phase;
    d.progress.setReceived(received);
    d.progress.total = total;
    d.active = phase == Phase::downloading || phase == Phase::verifying;
    d.canRetry = phase == Phase::failed || phase == Phase::cancelled;
    if (phase == Phase::downloading) d.statusLabel = "ダウンロード中";
    if (phase == Phase::verifying) d.statusLabel = "検証中";
    d.failure = std::move(failure);
    return d;
}

TEST(SetupRules, ModelCardFollowsTheDownloadPhase) {
    const std::string fresh = "日本語と英語に強い · このコンピューターの中だけで動作 · 約570MB";
    using B = ModelCard::Button;
    // The ring is received over total: 50 of 200 gives 0.25 and "25%". With no total it rests at
    // 0.02 with "0%", so a sliver still shows. A failure's own message becomes the red status
    // line; the cancelled row has none and gets the general one. `busy` and `diagnostic` disable
    // the download button, but a running download can still be cancelled while busy.
    const struct {
        const char* name;
        DownloadState downloads;
        bool problem, busy, diagnostic;
        bool ready;
        double ring;
        std::string centre, status;
        bool red;
        B button;
        const char* title;
        bool enabled;
    } cases[] = {
        {"not downloaded", downloads(Phase::notDownloaded), true, false, false, false, 0, "", fresh, false, B::download, "ダウンロード", true},
        {"half way", downloads(Phase::downloading, 50, 200), true, false, false, false, 0.25, "25%", "ダウンロード中", false, B::cancel, "中止", true},
        {"no total", downloads(Phase::downloading, 4096), true, false, false, false, 0.02, "0%", "ダウンロード中", false, B::cancel, "中止", true},
        {"verifying", downloads(Phase::verifying, 200, 200), true, false, false, false, 1, "確認中", "検証中", false, B::cancel, "中止", true},
        {"failed", downloads(Phase::failed, 0, {}, "接続できませんでした"), true, false, false, false, 0, "", "接続できませんでした", true, B::retry, "もう一度", true},
        {"cancelled", downloads(Phase::cancelled, 10, 200), true, false, false, false, 0, "", "ダウンロードできませんでした", true, B::retry, "もう一度", true},
        // The file arrived but did not check out: the problem remains.
        {"available, problem left", downloads(Phase::available, 200, 200), true, false, false, false, 0, "", fresh, false, B::download, "ダウンロード", true},
        {"busy", downloads(Phase::notDownloaded), true, true, false, false, 0, "", fresh, false, B::download, "ダウンロード", false},
        {"diagnostic", downloads(Phase::notDownloaded), true, false, true, false, 0, "", fresh, false, B::download, "ダウンロード", false},
        // A busy controller never stops a running download from being cancelled.
        {"busy while downloading", downloads(Phase::downloading, 1, 2), true, true, false, false, 0.5, "50%", "ダウンロード中", false, B::cancel, "中止", true},
        {"ready", downloads(Phase::available, 200, 200), false, false, false, true, 0, "", fresh, false, B::download, "ダウンロード", true},
        // A download running while the chosen engine already works: still the recommendation card.
        {"ready engine, download running", downloads(Phase::downloading, 1, 4), false, false, false, false, 0.25, "25%", "ダウンロード中", false, B::cancel, "中止", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ModelCard card = modelCard(c.downloads, c.problem, c.busy, c.diagnostic);
        // The ready card needs both: no problem with the chosen engine and no download in
        // progress. A finished download alone is not enough.
        EXPECT_EQ(card.ready, c.ready);
        EXPECT_DOUBLE_EQ(card.ringFraction, c.ring);
        EXPECT_EQ(card.ringCentre, c.centre);
        EXPECT_EQ(card.statusLine, c.status);
        EXPECT_EQ(card.statusRed, c.red);
        EXPECT_EQ(card.button, c.button);
        EXPECT_EQ(card.buttonTitle, c.title);
        EXPECT_EQ(card.buttonEnabled, c.enabled);
    }
    // Engines that send speech to an outside service carry "（外部API）" in their line; the one that
    // runs on this computer shows its bare name.
    EXPECT_EQ(readyEngineLine(VoiceCore::EngineID::whisperTurbo), "Whisper large-v3-turbo");
    EXPECT_EQ(readyEngineLine(VoiceCore::EngineID::openAICompatible), "OpenAI 互換 API（外部API）");
    EXPECT_EQ(readyEngineLine(VoiceCore::EngineID::soniox), "Soniox（外部API）");
}

TEST(SetupRules, TryStatusLine) {
    // The state is looked at first: recording, loading and transcribing have their own lines
    // whatever was heard before. In the other rows `heardEmpty` chooses between the instruction
    // and the invitation to try again, so a failure with nothing heard shows the instruction once
    // more.
    const struct {
        State state;
        bool heardEmpty;
        const char* line;
    } cases[] = {
        {State::idle, true, "右 Alt を押しながら話して、離す"},
        {State::recording, true, "聞いています…"},
        {State::recording, false, "聞いています…"},
        {State::loading, false, "文字にしています…"},
        {State::transcribing, true, "文字にしています…"},
        {State::failed, true, "右 Alt を押しながら話して、離す"},
        {State::completed, false, "もう一度試すこともできます"},
        {State::idle, false, "もう一度試すこともできます"},
    };
    for (const auto& c : cases) EXPECT_EQ(tryStatusLine(c.state, c.heardEmpty, "右 Alt"), c.line);
}

TEST(SetupRules, TypewriterCountsUserPerceivedCharacters) {
    // One step must never split what a reader sees as one character. The family emoji is three
    // people joined by two U+200D, eight UTF-16 units in all, and counts as 1; "e" with a
    // combining accent and か with a combining voiced mark count as 1 each, so both of those
    // strings have 2.
    const struct {
        const char* text;
        int count;
        const char* firstOne;
    } cases[] = {
        {"今日はいい天気ですね", 10, "今"},
        {"あ", 1, "あ"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
        {"e\u0301a", 2, "e\u0301"},
        {"\u304B\u3099い", 2, "\u304B\u3099"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        const TypewriterText text(QString::fromUtf8(c.text));
        EXPECT_EQ(text.count(), c.count) << c.text;
        EXPECT_EQ(text.prefix(1).toStdString(), c.firstOne) << c.text;
        // Lengths outside the text are clamped: five past the end gives the whole text and -1
        // gives an empty one, so a caller may overshoot the last character.
        EXPECT_EQ(text.prefix(text.count() + 5), text.text());
        EXPECT_EQ(text.prefix(-1), QString());
    }
}

TEST(SetupRules, KeyCapSizesAndPoses) {
    const KeyCapMetrics normal = keyCapMetrics(false), small = keyCapMetrics(true);
    // The extra parentheses are needed: the preprocessor splits macro arguments at the commas
    // inside braces, but not at those inside parentheses.
    EXPECT_EQ((std::array{normal.fontSize, normal.padding, normal.minimumSide, normal.cornerRadius, normal.restingEdge, normal.travel}),
              (std::array{22.0, 12.0, 72.0, 14.0, 5.0, 4.0}));
    EXPECT_EQ((std::array{small.fontSize, small.padding, small.minimumSide, small.cornerRadius, small.restingEdge, small.travel}),
              (std::array{13.0, 8.0, 34.0, 7.0, 3.0, 2.0}));
    // A pressed key moves down by its travel, 4 or 2 for the small size, and keeps an edge of 1.
    // At rest the edge is the full restingEdge, 5 or 3.
    const struct {
        bool pressed, reduced, small;
        KeyCapPose pose;
    } cases[] = {
        {false, false, false, {0, 1, 1, false, 5, 0.18}},
        {false, true, true, {0, 1, 1, false, 3, 0.18}},
        {true, false, false, {4, 0.96, 2, true, 1, 0.05}},
        {true, false, true, {2, 0.96, 2, true, 1, 0.05}},
        // Reduced motion: the press shows only in the border and the edge.
        {true, true, false, {0, 1, 2, true, 1, 0.05}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keyCapPose(c.pressed, c.reduced, c.small), c.pose) << c.pressed << c.reduced << c.small;
        // The key's bottom stays put: travel plus the remaining edge is the resting edge.
        const KeyCapPose pose = keyCapPose(c.pressed, c.reduced, c.small);
        // Normal size: 4 + 1 = 5; small: 2 + 1 = 3. Under reduced motion a pressed key does not
        // move while its edge still drops to 1, so the sum does not hold there and is not checked.
        if (c.pressed && !c.reduced) {
            EXPECT_EQ(pose.offsetY + pose.edgeOffset, keyCapMetrics(c.small).restingEdge);
        }
    }
    EXPECT_EQ(keyCapAccessibleName("右 Alt"), "右 Alt キー");
}

TEST(SetupRules, PopInAndReadyPulse) {
    // The arguments are shown, then reduced motion. Hidden is opacity 0 both ways; reduced motion
    // keeps the scale at 1 and turns the animation off, where the full version starts from 0.6 and
    // grows to 1.
    const PopInPose hiddenReduced = popInPose(false, true);
    EXPECT_EQ(hiddenReduced.scale, 1);
    EXPECT_EQ(hiddenReduced.opacity, 0);
    EXPECT_FALSE(hiddenReduced.animated);
    const PopInPose hidden = popInPose(false, false);
    EXPECT_EQ(hidden.scale, 0.6);
    EXPECT_EQ(hidden.opacity, 0);
    EXPECT_EQ(popInPose(true, false).scale, 1);

    // Made active: no glow until `active` changes.
    ReadyPulseState made(true);
    EXPECT_FALSE(made.glowing());
    // setActive returns whether `on` changed. Repeating the value it was made with is no change,
    // so this gives false.
    EXPECT_FALSE(made.setActive(true, false));
    // `active` does change here, but `on` was already off and stays off, so the result is false
    // again. The next call is the first real rise and switches it on.
    EXPECT_TRUE(made.setActive(false, false) == false && !made.on());
    EXPECT_TRUE(made.setActive(true, false));
    EXPECT_TRUE(made.glowing());
    EXPECT_TRUE(made.setActive(false, false));
    EXPECT_FALSE(made.on());

    // Reduced motion leaves `on` untouched either way.
    ReadyPulseState reduced(false);
    // Becoming active under reduced motion must not start the pulse, so `on` stays false and no
    // change is reported.
    EXPECT_FALSE(reduced.setActive(true, true));
    EXPECT_FALSE(reduced.on());
    ReadyPulseState pulsing(false);
    pulsing.setActive(true, false);
    // The pulse was started with full motion; going inactive under reduced motion leaves `on`
    // true. glowing() is still false, because it asks for `on` and `active` together.
    EXPECT_FALSE(pulsing.setActive(false, true));
    EXPECT_TRUE(pulsing.on());
    EXPECT_FALSE(pulsing.glowing());  // the glow needs `active` as well
}

}  // namespace
