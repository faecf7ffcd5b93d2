/*
 * Drives the update section of the settings through whole downloads, stagings and applications
 * without threads, network or an installed copy. FakeServices answers the view's requests and
 * records them, ManualExecutor holds background jobs, and ManualMainQueue runs main-thread work
 * and timers when told to. A test makes a view, calls it as the screen would, then moves the work
 * along with settle, or runs the two queues separately to act at a moment in between. The results
 * are read from the view's state and texts and from what the fake has recorded.
 */
#include "Hushwright/Update/UpdateSettingsView.h"

#include "Platform/Cancellation.h"
#include "Platform/ManualMainQueue.h"

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <map>

namespace fs = std::filesystem;
using namespace Hushwright;
using View = UpdateSettingsView;

namespace {

// Background jobs wait until the test runs them.
struct ManualExecutor : Platform::Executor {
    std::deque<Platform::Job> jobs;
    void post(Platform::Job job) override { jobs.push_back(std::move(job)); }
    void runAll() {
        while (!jobs.empty()) {
            // Taken off the queue before it runs, so that a job may post another; the loop then
            // runs that one too.
            auto job = std::move(jobs.front());
            jobs.pop_front();
            job();
        }
    }
};

struct FakeServices : UpdateSettingsServices {
    // Has no default: a test that lets a download run must set it first, as calling an empty
    // std::function throws.
    std::function<AppUpdateFetcher::Fetched(const std::function<void(double)>&, std::stop_token)> fetch;
    std::function<fs::path(const fs::path&, bool, std::stop_token)> stage = [](const fs::path&, bool, std::stop_token) {
        return fs::path("/install/.pamuli-update-A/ticket.json");
    };
    std::function<void(const fs::path&)> launch = [](const fs::path&) {};
    // When false, staging still succeeds but reading its ticket throws, which leaves a stage that
    // the view has to discard.
    bool ticketReadable = true;
    std::vector<fs::path> discarded, removed, revealed;
    // Each source handed to prepare, with true for a downloaded copy and false for one picked by
    // hand. It is recorded before stage runs, so an attempt that throws is listed as well.
    std::vector<std::pair<fs::path, bool>> staged;
    std::map<std::string, bool> bools;
    std::map<std::string, std::string> strings;

    std::string currentIdentity() override { return "1.0 (1) · 0123456789ab"; }
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest&, const std::function<void(double)>& p,
                                           std::stop_token stop) override {
        return fetch(p, stop);
    }
    fs::path prepare(const fs::path& c, bool downloaded, std::stop_token stop) override {
        staged.emplace_back(c, downloaded);
        return stage(c, downloaded, stop);
    }
    void discardPrepared(const fs::path& t) override { discarded.push_back(t); }
    void launchHelper(const fs::path& t) override { launch(t); }
    LocalAppUpdate::Ticket readTicket(const fs::path&) override {
        if (!ticketReadable) throw std::runtime_error("ticket unreadable");
        LocalAppUpdate::Ticket t;
        t.backup = "/install/pamuli-backup-B.app";
        // The third value is longer than what is shown: the view's identity text keeps its first
        // 12 characters, abcdef012345.
        t.replacement = {"1.1", "2", "abcdef0123456789", "cd"};
        return t;
    }
    void removeFolder(const fs::path& f) override { removed.push_back(f); }
    void reveal(const fs::path& p) override { revealed.push_back(p); }
    std::optional<fs::path> runningBundle() override { return fs::path("/install/Hushwright.app"); }
    std::optional<std::string> unavailable;
    std::optional<std::string> updateUnavailableReason() override { return unavailable; }
    std::optional<bool> readBool(std::string_view k) override {
        // A key never written reads as nullopt, which differs from a stored false.
        auto it = bools.find(std::string(k));
        return it == bools.end() ? std::nullopt : std::optional<bool>(it->second);
    }
    void writeBool(std::string_view k, bool v) override { bools[std::string(k)] = v; }
    std::optional<std::string> readString(std::string_view k) override {
        auto it = strings.find(std::string(k));
        return it == strings.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    void writeString(std::string_view k, std::string_view v) override { strings[std::string(k)] = std::string(v); }
};

const AppUpdateFetcher::Manifest manifest{"1.1", "2", "https://h/releases/a.zip", std::string(64, 'a'), 10, "修正版"};

class Section : public ::testing::Test {
protected:
    // Whatever inputs a test gives, the running copy is 1.0 (1), so that the 1.1 (2) used by the
    // tests is newer. The view works on the fixture's own services, and a test can change their
    // behaviour after the view is made.
    std::unique_ptr<View> make(View::Inputs in = {}) {
        in.appVersion = "1.0";
        in.appBuild = "1";
        return std::make_unique<View>(std::move(in), services, main, background);
    }
    void settle() {
        // Work passes back and forth between the queues: a finished download reports on the main
        // queue, which starts a staging in the background, which reports on the main queue again.
        // One pass would stop halfway; ten leave room to spare.
        for (int i = 0; i < 10; ++i) {
            background.runAll();
            main.runReady();
        }
    }
    Platform::ManualMainQueue main;
    ManualExecutor background;
    FakeServices services;
};

// Works out the expected "last checked" line independently of the view, in the machine's own time
// zone and to the minute, so the test does not depend on where it runs.
std::string view_shortDate(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M", &local);
    return std::string("最終確認: ") + text;
}

// Each row gives the inputs and the four things shown for them: title, detail, button and icon.
// Rows that set two conditions at once fix which one wins, so a change in the order of the view's
// checks shows up here.
TEST_F(Section, StatusFollowsTheFirstMatchingRow) {
    const LocalAppUpdate::Candidate local{"file:///updates/Hushwright.app", "1.1", "2", std::nullopt};
    const LocalAppUpdate::Candidate remote{manifest.url, "1.1", "2", manifest};
    auto remoteNoNotes = remote;
    remoteNoNotes.manifest->notes.reset();
    struct Case {
        const char* name;
        View::Inputs inputs;
        bool switchOff;
        std::string title;
        std::optional<std::string> detail;
        // The values in the rows are the label, whether the button is the prominent one, and
        // whether it can be pressed, in that order.
        View::Action action;
        View::Icon icon;
    };
    const std::string ready = "アップデートの準備ができました";
    const std::string readyDetail = "再起動すると新しいバージョンに切り替わります。履歴・辞書・設定はそのまま引き継ぎます。";
    std::vector<Case> cases;
    // Up to date only once the server said so.
    const auto checkedAt = std::chrono::system_clock::now();
    // Made from the same instant that the rows pass in, so a minute that turns during the test
    // makes no difference.
    const std::string checkedLine = view_shortDate(checkedAt);
    cases.push_back({"never asked, switch on", {}, false, "まだ確認していません", std::nullopt, {"今すぐ確認", false, true}, View::Icon::unchecked});
    cases.push_back({"never asked, switch off", {}, true, "まだ確認していません", "自動確認はオフです", {"今すぐ確認", false, true}, View::Icon::unchecked});
    cases.push_back({"the server answered", {.lastChecked = checkedAt}, false, "最新バージョンです", checkedLine, {"今すぐ確認", false, true}, View::Icon::upToDate});
    // A failed check replaces the title and icon but keeps the time of the last answer as the
    // detail.
    cases.push_back({"the server answered, then could not be asked", {.lastChecked = checkedAt, .checkFailure = "x"}, false, "アップデートを確認できませんでした", checkedLine, {"今すぐ確認", false, true}, View::Icon::warning});
    cases.push_back({"checking", {.checking = true}, false, "アップデートを確認しています…", std::nullopt, {"今すぐ確認", false, false}, View::Icon::spinner});
    // The detail of a local candidate is the plain path, taken from its file URL without the
    // scheme.
    cases.push_back({"local candidate", {.candidate = local}, false, "新しいバージョン v1.1 (2) があります", "/updates/Hushwright.app", {"この版で更新", true, true}, View::Icon::update});
    cases.push_back({"remote candidate", {.candidate = remote}, false, "新しいバージョン v1.1 (2) があります", "修正版", {"アップデート", true, true}, View::Icon::update});
    cases.push_back({"remote without notes", {.candidate = remoteNoNotes}, false, "新しいバージョン v1.1 (2) があります", std::nullopt, {"アップデート", true, true}, View::Icon::update});
    // Only the icon tells of the running check; the candidate already found keeps its title, notes
    // and an enabled button.
    cases.push_back({"candidate while checking", {.candidate = remote, .checking = true}, false, "新しいバージョン v1.1 (2) があります", "修正版", {"アップデート", true, true}, View::Icon::spinner});
    // Being busy changes nothing but the button, which can no longer be pressed.
    cases.push_back({"candidate while busy", {.isBusy = true, .candidate = remote}, false, "新しいバージョン v1.1 (2) があります", "修正版", {"アップデート", true, false}, View::Icon::update});
    cases.push_back({"controller prepared", {.preparedLabel = "v1.1"}, false, "v1.1 " + ready, readyDetail, {"再起動してアップデート", true, true}, View::Icon::update});
    cases.push_back({"server not reached", {.checkFailure = "x"}, false, "アップデートを確認できませんでした", std::nullopt, {"今すぐ確認", false, true}, View::Icon::warning});
    // A candidate outranks a failed check, so neither the warning icon nor the failure title
    // appears.
    cases.push_back({"server not reached, local candidate", {.candidate = local, .checkFailure = "x"}, false, "新しいバージョン v1.1 (2) があります", "/updates/Hushwright.app", {"この版で更新", true, true}, View::Icon::update});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written for every row, both ways, because the fake's stored values carry over from one
        // row to the next. It comes before make so that the new view finds it.
        services.bools["pamuli.CheckUpdatesOnLaunch"] = !c.switchOff;
        auto view = make(c.inputs);
        EXPECT_EQ(view->statusTitle(), c.title);
        EXPECT_EQ(view->statusDetail(), c.detail);
        auto a = view->primaryAction();
        EXPECT_EQ(a.label, c.action.label);
        EXPECT_EQ(a.primary, c.action.primary);
        EXPECT_EQ(a.enabled, c.action.enabled);
        EXPECT_EQ(view->statusIcon(), c.icon);
    }
}

TEST_F(Section, TheMessageLineSaysWhyACheckFailed) {
    const std::string failure = "更新サーバーを確認できませんでした。更新サーバーから応答がありません。";
    auto view = make({.checkFailure = failure});
    EXPECT_EQ(view->messageLine(), failure);
    // The old failure is still among the inputs here: a running check hides it without the caller
    // having to clear it.
    view->setInputs({.checking = true, .checkFailure = failure});
    EXPECT_EQ(view->messageLine(), "");  // a new check runs
    view->setInputs({});
    EXPECT_EQ(view->messageLine(), "");

    // The network's own words, English and with the host, only in developer mode.
    const std::string detail = "Couldn't resolve host name: Could not resolve host: updates.example.invalid";
    view->setInputs({.checkFailure = failure, .checkFailureDetail = detail});
    EXPECT_EQ(view->messageLine(), failure);
    services.bools["pamuli.developerMode"] = true;
    // A new view is made because developer mode was stored after the first one had been built. The
    // detail then follows the failure on a line of its own.
    EXPECT_EQ(make({.checkFailure = failure, .checkFailureDetail = detail})->messageLine(), failure + "\n" + detail);
}

TEST_F(Section, ACopyThatCannotUpdateItselfSaysWhy) {
    services.unavailable = "理由";
    auto view = make();
    view->appear();
    settle();
    EXPECT_EQ(view->messageLine(), "理由");

    // The real services, in this test process that runs from no application folder.
    auto real = makeUpdateSettingsServices([](std::string_view) { return std::nullopt; }, [](std::string_view, bool) {},
                                           [](std::string_view) { return std::nullopt; },
                                           [](std::string_view, std::string_view) {}, [](const fs::path&) {});
    EXPECT_EQ(real->updateUnavailableReason(),
              "インストールしたアプリフォルダから起動していないため、アップデートは使えません。"
              "開発用の実行では、更新の確認だけを行います。");
}

TEST_F(Section, SevenQuickTapsTurnDeveloperModeOn) {
    auto view = make();
    std::vector<std::string> hints;
    for (int i = 1; i <= 7; ++i) {
        view->tapVersion();
        // Kept before the clock moves, so each entry is what that tap itself left. The first three
        // taps say nothing; the fourth leaves 7 - 4 = 3 to go.
        hints.push_back(view->state().tapHint);
        main.advance(std::chrono::milliseconds(2000)); // a gap of exactly 2.0 s still counts
    }
    EXPECT_EQ(hints, (std::vector<std::string>{"", "", "", "あと3回でデバッグ情報を表示します", "あと2回でデバッグ情報を表示します",
                                               "あと1回でデバッグ情報を表示します", "デバッグ情報を表示しました"}));
    EXPECT_TRUE(view->state().developerMode);
    EXPECT_TRUE(services.bools["pamuli.developerMode"]);
    // With the 2000 ms passed after the last tap this makes 2.5 s, the time at which a hint goes.
    main.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(view->state().tapHint, "");
    view->tapVersion();
    // Once developer mode is on, further taps are not counted.
    EXPECT_EQ(view->state().versionTaps, 0);
}

TEST_F(Section, ALongGapRestartsTheCountAndHintsExpireOnTheirOwnTimer) {
    auto view = make();
    // No time passes between these taps, so they count as one series and end on the hint for three
    // more.
    for (int i = 0; i < 4; ++i) view->tapVersion();
    EXPECT_EQ(view->privacyLine(), "あと3回でデバッグ情報を表示します");
    main.advance(std::chrono::milliseconds(2100));
    view->tapVersion();
    // The gap of 2.1 s is over the limit of 2.0 s, so this tap is the first of a new series and
    // not the fifth of the old.
    EXPECT_EQ(view->state().versionTaps, 1);
    // Still the hint of the fourth tap, now 2.1 s old. A first tap sets no hint of its own, and it
    // neither clears the old one nor extends its time.
    EXPECT_EQ(view->state().tapHint, "あと3回でデバッグ情報を表示します");
    main.advance(std::chrono::milliseconds(400)); // 2.5 s after the hint was set
    EXPECT_EQ(view->state().tapHint, "");
    EXPECT_EQ(view->privacyLine(), "音声も文章も、このコンピューターの中だけで処理します。");
}

TEST_F(Section, DownloadProgressIsTruncatedAndLateReportsAreDropped) {
    std::function<void(double)> report;
    services.fetch = [&](const std::function<void(double)>& progress, std::stop_token) -> AppUpdateFetcher::Fetched {
        // Kept beyond the fetch so that the test can report progress once the download has already
        // failed.
        report = progress;
        progress(0.999);
        throw AppUpdateFetcher::Failure("更新サーバーから応答がありません。");
    };
    auto view = make({.candidate = LocalAppUpdate::Candidate{manifest.url, "1.1", "2", manifest}});
    // The primary button of a remote candidate starts the download itself. The 0% shows at once,
    // before any background job has run.
    view->pressPrimary();
    EXPECT_EQ(view->state().message, "ダウンロードしています… 0%");
    EXPECT_EQ(view->statusTitle(), "アップデートをダウンロードしています");
    background.runAll();
    main.runReady();
    // The report of 0.999 and the failure both reach the main queue in this run; the failure is
    // what must remain.
    EXPECT_EQ(view->state().message, "更新サーバーから応答がありません。");
    // If this late report were accepted, the message would turn to 50% and hide the reason for the
    // failure.
    report(0.5);
    main.runReady();
    EXPECT_EQ(view->state().message, "更新サーバーから応答がありません。");
    EXPECT_FALSE(view->state().preparing);
    EXPECT_FALSE(view->state().downloadedTicket);
}

TEST_F(Section, ProgressShowsNinetyNineForAlmostDoneAndADownloadEndsStaged) {
    std::unique_ptr<View> view;
    std::string seen;
    services.fetch = [&](const std::function<void(double)>& progress, std::stop_token) -> AppUpdateFetcher::Fetched {
        // 99.9 percent is cut to 99, not rounded to 100, so the line does not claim to be done
        // while the download still runs.
        progress(0.999);
        main.runReady(); // the progress reaches the main queue while the download still runs
        seen = view->state().message;
        // The application to stage, then the workspace folder around it. The view deletes the
        // whole workspace afterwards, not just the application.
        return {"/tmp/ws/unpacked/Hushwright.app", "/tmp/ws"};
    };
    view = make();
    view->prepareRemote(manifest);
    settle();
    EXPECT_EQ(seen, "ダウンロードしています… 99%");
    ASSERT_EQ(services.staged.size(), 1u);
    // True marks the copy as downloaded, the flag that is false for one picked by hand.
    EXPECT_TRUE(services.staged[0].second);
    EXPECT_EQ(view->state().message, "");
    EXPECT_EQ(view->state().ticket, fs::path("/install/.pamuli-update-A/ticket.json"));
    // The staged copy lies elsewhere, so the workspace is deleted even though the update went
    // well.
    EXPECT_EQ(services.removed, std::vector<fs::path>{"/tmp/ws"});
}

TEST_F(Section, ADownloadThatEndsWhileBusyIsReported) {
    services.fetch = [](const std::function<void(double)>&, std::stop_token) -> AppUpdateFetcher::Fetched {
        return {"/tmp/ws/unpacked/Hushwright.app", "/tmp/ws"};
    };
    auto view = make();
    view->prepareRemote(manifest);
    auto in = view->inputs();
    // The section turns busy after the download was accepted but before its job has run, so it is
    // the hand-over to staging that gets refused.
    in.isBusy = true;
    view->setInputs(in);
    settle();
    EXPECT_TRUE(services.staged.empty());
    // A refused hand-over still deletes the workspace, which would otherwise be left behind with
    // nobody to remove it.
    EXPECT_EQ(services.removed, std::vector<fs::path>{"/tmp/ws"});
    EXPECT_EQ(view->state().message, "ダウンロードした更新は処理中のため準備できませんでした。もう一度確認してください。");
}

TEST_F(Section, LeavingTheTabStopsTheDownload) {
    services.fetch = [](const std::function<void(double)>&, std::stop_token stop) -> AppUpdateFetcher::Fetched {
        // The job first runs in settle, after disappear, so the stop has been requested by the
        // time it starts.
        EXPECT_TRUE(stop.stop_requested());
        // Ends the job as a cancellation and not as an error, and the view shows its cancelled
        // message instead of a failure.
        Platform::throwCancellation();
    };
    auto view = make();
    view->prepareRemote(manifest);
    EXPECT_EQ(view->cancelButtonLabel(), "更新準備を取り消す");
    view->disappear();
    settle();
    EXPECT_EQ(view->state().message, "更新準備を取り消しました。現在のアプリは変更していません。");
    EXPECT_FALSE(view->state().preparing);
    EXPECT_TRUE(services.staged.empty());
}

TEST_F(Section, CancelAfterTheStagingFinishedDiscardsTheStage) {
    auto view = make();
    view->choose(fs::path("/picked/Hushwright.app"));
    EXPECT_EQ(view->chooseButtonLabel(), "検証・準備中…");
    background.runAll(); // staging done, its completion not yet run
    // Too late to stop the staging, which has already made its folder. The view can only note the
    // wish and let the waiting completion discard the result.
    view->cancelPreparation();
    EXPECT_EQ(view->cancelButtonLabel(), "取消処理中…");
    main.runReady();
    // The completion brings the ticket of a stage nobody wants any more; it is discarded and does
    // not become the view's ticket.
    EXPECT_EQ(services.discarded, std::vector<fs::path>{"/install/.pamuli-update-A/ticket.json"});
    EXPECT_EQ(view->state().message, "更新準備を取り消しました。現在のアプリは変更していません。");
    EXPECT_FALSE(view->state().ticket);
    EXPECT_FALSE(view->state().preparing);
    EXPECT_FALSE(view->state().cancelling);
    EXPECT_EQ(services.staged, (std::vector<std::pair<fs::path, bool>>{{"/picked/Hushwright.app", false}}));
}

TEST_F(Section, AnUnreadableTicketDiscardsTheStageAndShowsTheError) {
    services.ticketReadable = false;
    auto view = make();
    view->choose(fs::path("/picked/Hushwright.app"));
    settle();
    EXPECT_FALSE(view->state().ticket);
    EXPECT_EQ(view->state().message, "ticket unreadable");
    // The staging itself had succeeded, so its folder must be discarded although no ticket was
    // ever shown.
    EXPECT_EQ(services.discarded.size(), 1u);
    EXPECT_EQ(view->statusTitle(), "アップデートを準備できませんでした");
    EXPECT_EQ(view->statusIcon(), View::Icon::warning);

    // A preparation that then succeeds is no failure any more.
    services.ticketReadable = true;
    view->choose(fs::path("/picked/Hushwright.app"));
    settle();
    EXPECT_TRUE(view->state().ticket);
    // The failure mark has to be cleared by the later success, or the title would go on reporting
    // the first attempt.
    EXPECT_FALSE(view->state().failed);
}

TEST_F(Section, ApplyAsksFirstForAHandPickedCopyAndRecordsTheTicket) {
    int quits = 0;
    auto view = make({.quitForUpdate = [&] { ++quits; }});
    view->choose(fs::path("/picked/Hushwright.app"));
    settle();
    // The path of the old version's backup comes from the ticket, so this also shows that the
    // ticket was read.
    EXPECT_EQ(view->state().message,
              "準備できました。適用するまでは現在のアプリが動作します。旧版の控え: /install/pamuli-backup-B.app");
    EXPECT_EQ(view->state().candidateIdentity, "1.1 (2) · abcdef012345");
    view->pressPrimary();
    // For a copy picked by hand the button only opens the question; confirmApply is what starts
    // the update.
    EXPECT_TRUE(view->state().confirm);
    view->dismissConfirm();
    EXPECT_FALSE(view->state().applying);

    // A helper that cannot start must leave the ticket and the button usable, so that the user can
    // try again without another staging.
    services.launch = [](const fs::path&) { throw LocalAppUpdate::Failure("この更新は既に開始済み、または書き込みできません。"); };
    view->pressPrimary();
    view->confirmApply();
    EXPECT_EQ(view->state().message, "この更新は既に開始済み、または書き込みできません。");
    EXPECT_TRUE(view->state().ticket);
    EXPECT_TRUE(view->primaryAction().enabled);

    services.launch = [](const fs::path&) {};
    view->pressPrimary();
    view->confirmApply();
    // Exactly one across both attempts: the application is asked to quit only when the helper has
    // started, not after the failed launch.
    EXPECT_EQ(quits, 1);
    // The path is stored so that a later view can find the result of this update; appear reads the
    // same key.
    EXPECT_EQ(services.strings["pamuli.lastUpdateTicket"], "/install/.pamuli-update-A/ticket.json");
    EXPECT_TRUE(view->state().applying);
    // Leaving the tab must not discard the stage now, because the helper has been started with
    // that very ticket.
    view->disappear();
    EXPECT_TRUE(services.discarded.empty());
}

TEST_F(Section, ADownloadedTicketAppliesWithoutTheAlert) {
    int quits = 0;
    services.fetch = [](const std::function<void(double)>&, std::stop_token) -> AppUpdateFetcher::Fetched {
        return {"/tmp/ws/unpacked/Hushwright.app", "/tmp/ws"};
    };
    // The label differs from the manifest's 1.1 on purpose: the title below takes its version from
    // the inputs.
    auto view = make({.preparedLabel = "v1.2", .quitForUpdate = [&] { ++quits; }});
    view->prepareRemote(manifest);
    settle();
    EXPECT_EQ(view->statusTitle(), "v1.2 アップデートの準備ができました");
    view->pressPrimary();
    // A downloaded copy is applied by the press itself, with no question first, unlike one picked
    // by hand.
    EXPECT_FALSE(view->state().confirm);
    EXPECT_EQ(quits, 1);
}

TEST_F(Section, RefusedCallsChangeNothingButDeleteTheWorkspace) {
    auto view = make({.isBusy = true});
    // The workspace passes to the view with this call, so the view has to delete it even when it
    // refuses to prepare anything.
    view->prepare("/tmp/ws/unpacked/Hushwright.app", fs::path("/tmp/ws"), false);
    EXPECT_EQ(services.removed, std::vector<fs::path>{"/tmp/ws"});
    EXPECT_FALSE(view->state().preparing);
    EXPECT_EQ(view->state().message, "");
    view->prepareRemote(manifest);
    EXPECT_FALSE(view->state().preparing);
}

TEST_F(Section, TheSwitchStoresItsValueAndChecksWhenTurnedOn) {
    int rescans = 0;
    auto view = make({.rescan = [&] { ++rescans; }});
    view->setCheckOnLaunch(false);
    // Turning the switch off only stores the value; the rescan belongs to turning it on.
    EXPECT_EQ(rescans, 0);
    EXPECT_FALSE(services.bools["pamuli.CheckUpdatesOnLaunch"]);
    view->setCheckOnLaunch(true);
    EXPECT_EQ(rescans, 1);
    EXPECT_TRUE(services.bools["pamuli.CheckUpdatesOnLaunch"]);
}

TEST_F(Section, AppearanceReadsTheLastTicketAndTheIdentity) {
    services.strings["pamuli.lastUpdateTicket"] = "/install/.pamuli-update-Z/ticket.json";
    auto view = make();
    view->appear();
    // The identity is worked out by a background job, so a placeholder stands there until settle
    // has run it.
    EXPECT_EQ(view->state().identityLabel, "ビルド情報を確認中…");
    settle();
    EXPECT_EQ(view->state().identityLabel, "1.0 (1) · 0123456789ab");
    view->revealLastResult();
    // What is shown to the user is the folder that holds the ticket, not the ticket file.
    EXPECT_EQ(services.revealed, std::vector<fs::path>{"/install/.pamuli-update-Z"});
}

// In a diagnostic view the state comes from previewState alone. Each preview is put through the
// calls that would otherwise stage, apply, cancel or reveal, and must come out with its ticket as
// it was.
TEST_F(Section, DiagnosticPreviewsAreInert) {
    struct Case {
        View::PreviewState state;
        bool preparing;
        bool ticket;
        std::string messageStart;
    };
    const std::vector<Case> cases = {
        {View::PreviewState::idle, false, false, ""},
        {View::PreviewState::preparing, true, false, "署名と内容を検証し"},
        {View::PreviewState::ready, false, true, "準備できました。"},
        {View::PreviewState::failed, false, false, "署名の検証に失敗しました。"},
    };
    for (const auto& c : cases) {
        auto view = make({.diagnostic = true, .previewState = c.state});
        // A failure is never "up to date" above its reason.
        if (c.state == View::PreviewState::failed) {
            EXPECT_EQ(view->statusTitle(), "アップデートを準備できませんでした");
            EXPECT_EQ(view->statusIcon(), View::Icon::warning);
        }
        EXPECT_EQ(view->state().identityLabel, "Hushwright 0.2.3 (8) · 診断用の表示");
        EXPECT_EQ(view->state().preparing, c.preparing);
        EXPECT_EQ(view->state().ticket.has_value(), c.ticket);
        // rfind from position 0 tests for a beginning. An empty beginning fits whatever the
        // message is, so the idle row says nothing about its text.
        EXPECT_EQ(view->state().message.rfind(c.messageStart, 0), 0u);
        view->apply();
        view->cancelPreparation();
        view->revealTicket();
        view->revealRunningApp();
        view->choose(fs::path("/x.app"));
        view->appear();
        settle();
        EXPECT_EQ(view->state().ticket.has_value(), c.ticket);
    }
    // Checked once after the loop: the fake is shared by all the previews, so a call made by one
    // of them would still be listed here.
    EXPECT_TRUE(services.discarded.empty());
    EXPECT_TRUE(services.revealed.empty());
    EXPECT_TRUE(services.staged.empty());
}

} // namespace
