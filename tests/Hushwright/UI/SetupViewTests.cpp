// The setup sheet's model on a real controller and a manual main queue: page
// moves, rewards, finishing versus leaving, the permissions page's re-check
// loop and celebrations, the model page's completion handler with the real
// download manager, the try page's typewriter and the celebration's key-cap
// demonstration, all on the virtual clock.
#include "Hushwright/UI/SetupView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "Hushwright/App/FirstWindow.h"
#include "Hushwright/Recognition/ModelDownloadManager.h"
#include "Hushwright/UI/PamuliDesign.h"
#include "Platform/Sha256.h"
#include "QmlHarness.h"
#include "SettingsFixture.h"
#include "support/ModelFixtures.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using namespace std::chrono_literals;
using State = AppController::State;
namespace fs = std::filesystem;

// Keeps the patterns in the order they were played, so a test can check both how many rewards were
// felt and which kind.
struct CountingHaptics final : HapticFeedback {
    std::vector<HapticPattern> played;
    void perform(HapticPattern pattern) override { played.push_back(pattern); }
};

// The design object is shared by the whole process, so the switch is undone in the destructor,
// even when an ASSERT leaves the test early. It goes back to false, not to the earlier value, so
// two of these must not be nested. Declare it ahead of the model, so the setting is in place when
// the model appears and lasts until the model is gone.
struct ReducedMotion {
    explicit ReducedMotion(bool on) { PamuliDesign::instance().setDiagnosticReducedMotion(on); }
    ~ReducedMotion() { PamuliDesign::instance().setDiagnosticReducedMotion(false); }
};

// A Wayland desktop, where the recording key has a row of its own (its shortcut is granted by the desktop).
void onWayland(ControllerServices& s) { s.routes.session.kind = Platform::Linux::SessionKind::waylandWithXWayland; }

// GoogleTest builds a new fixture object for each test, so the counters below start empty there.
// Within one test they are shared by all models that make() returns, which is why some tests clear
// them between rounds.
struct SetupTest : ::testing::Test {
    void SetUp() override { qmltest::ensureApplication(); }

    // Wires a model to the controller of `f` and lets it appear. The callbacks hold `this` and `f`
    // by reference and the services point at `haptics`, so `f` has to outlive the model: declare
    // the controller fixture first, the model after it.
    std::unique_ptr<SetupViewModel> make(SettingsTesting::ControllerFixture& f, SetupOptions options = {},
                                         ModelDownloadManager* downloads = nullptr) {
        SetupServices services{.mainQueue = f.queue};
        services.haptics = &haptics;
        services.downloads = downloads;
        // Notes whether the key listener was to be retried, then queues a real check on the
        // controller. Tests thus see both the request and its effect on the permission state.
        services.recheck = [this, &f](bool attemptTap) {
            rechecks.push_back(attemptTap);
            f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, attemptTap, {});
        };
        // Plays the part of the sheet's host: counts the close and lowers the controller's
        // presented flag.
        services.dismiss = [this, &f] {
            ++dismissals;
            f.controller->setSetupPresented(false);
        };
        auto model = std::make_unique<SetupViewModel>(*f.controller, services, options);
        // Page behaviour begins here, not in the constructor: opened on page 1 with something
        // still missing, the model has already asked for its first check when make() returns.
        model->appear();
        return model;
    }

    CountingHaptics haptics;
    std::vector<bool> rechecks;
    int dismissals = 0;
};

TEST_F(SetupTest, StartPageAndDiagnosticBottom) {
    SettingsTesting::ControllerFixture normal(false), diagnostic(true);
    // The start page is held within 0 to 4, so -3 opens page 0 and 9 opens page 4. The bottom flag
    // is kept for a diagnostic controller and dropped for a normal one, even when the options ask
    // for it.
    const struct {
        SettingsTesting::ControllerFixture* fixture;
        int start;
        bool bottom;
        int page;
        bool stored;
    } cases[] = {{&normal, -3, true, 0, false}, {&normal, 9, false, 4, false}, {&diagnostic, 2, true, 2, true},
                 {&diagnostic, 0, false, 0, false}};
    for (const auto& c : cases) {
        auto setup = make(*c.fixture, {.initialStep = c.start, .diagnosticBottom = c.bottom});
        EXPECT_EQ(setup->page(), c.page) << c.start;
        EXPECT_EQ(setup->diagnosticBottom(), c.stored) << c.start;
    }
}

TEST_F(SetupTest, PagesMoveThroughGoWithTheirDirectionAndOneRewardAtTheEnd) {
    SettingsTesting::ControllerFixture f(true);
    auto setup = make(f);
    EXPECT_TRUE(setup->canAdvance());
    EXPECT_EQ(setup->primaryTitle(), "はじめる");
    setup->primary();
    EXPECT_EQ(setup->page(), 1);
    EXPECT_TRUE(setup->forward());
    setup->back();  // no back button on the permissions page
    EXPECT_EQ(setup->page(), 1);
    // Jumps straight to the page, because the main button's action depends on what each page still
    // needs.
    setup->go(2);
    setup->go(3);
    setup->back();
    EXPECT_EQ(setup->page(), 2);
    EXPECT_FALSE(setup->forward());
    // The moves so far, 0 to 1, 2, 3 and back to 2, earn nothing; arriving on page 4 raises the
    // counter to 1 and plays one pattern.
    EXPECT_EQ(setup->cheer(), 0);
    setup->go(4);
    EXPECT_TRUE(setup->forward());
    EXPECT_EQ(setup->cheer(), 1);
    EXPECT_EQ(haptics.played, std::vector{HapticPattern::levelChange});
    EXPECT_EQ(setup->primaryTitle(), "使いはじめる");

    // Page 3 without a try: Return does nothing.
    SettingsTesting::ControllerFixture g(true);
    auto tryFirst = make(g, {.initialStep = 3});
    tryFirst->primary();
    EXPECT_EQ(tryFirst->page(), 3);
}

TEST_F(SetupTest, FinishingWritesTheFlagLeavingDoesNot) {
    const struct {
        const char* how;
        bool diagnostic;
        int page;
        // nullopt means the key was not written at all, which is different from a stored false.
        // Postponing and finishing store true on a normal controller; escape stores nothing, even
        // from the last page, and a diagnostic controller stores nothing either way.
        std::optional<bool> flag;
    } cases[] = {{"postpone", false, 1, true}, {"primary", false, 4, true}, {"escape", false, 1, std::nullopt},
                 {"escape", false, 4, std::nullopt}, {"primary", true, 4, std::nullopt},
                 {"postpone", true, 2, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.how << " page " << c.page << " diagnostic " << c.diagnostic);
        SettingsTesting::ControllerFixture f(c.diagnostic);
        f.controller->setSetupPresented(true);
        // The counter belongs to the test, not to the round, so it is reset for the check of
        // exactly one close below.
        dismissals = 0;
        auto setup = make(f, {.initialStep = c.page});
        const std::string how = c.how;
        if (how == "postpone") setup->postpone();
        else if (how == "primary") setup->primary();
        else setup->escape();
        EXPECT_EQ(f.defaults.boolean(setupCompletedKey), c.flag);
        EXPECT_EQ(dismissals, 1);
        EXPECT_FALSE(f.controller->setupPresented());
        // Closed once: a second close does nothing.
        setup->escape();
        EXPECT_EQ(dismissals, 1);
    }
}

TEST_F(SetupTest, ClosingEndsARunningMicrophoneCheck) {
    SettingsTesting::ControllerFixture f(false);
    // Set before the sheet exists: closing ends a check that is running, whether or not this sheet
    // started it.
    f.controller->setMicrophoneCheckActive(true);
    auto setup = make(f, {.initialStep = 1});
    setup->escape();
    EXPECT_FALSE(f.controller->microphoneCheckActive());
    EXPECT_EQ(f.controller->microphoneMessage(), "マイク確認を終了しました。音声は保存していません。");
}

TEST_F(SetupTest, PermissionCardsCurrentWaitingAndGuidance) {
    // With the Wayland session there are three rows: 0 microphone, 1 recording key, 2
    // accessibility. The controller is diagnostic, so the setters below decide the permission
    // state without a real check.
    SettingsTesting::ControllerFixture f(true, onWayland);
    f.controller->setMicrophoneAllowed(true);
    f.controller->setShortcutAvailable(false);
    f.controller->setAccessibilityAllowed(false);
    auto setup = make(f, {.initialStep = 1});
    auto rows = setup->permissionRows();
    EXPECT_FALSE(rows[0].toMap()["buttonShown"].toBool());
    // The current card is the first one not yet granted. Row 0 is granted, so row 1 is current
    // although row 2 is missing as well.
    EXPECT_TRUE(rows[1].toMap()["current"].toBool());
    EXPECT_TRUE(rows[1].toMap()["buttonShown"].toBool());
    EXPECT_EQ(rows[1].toMap()["buttonTitle"].toString(), "許可する");
    // Neither current nor asked: closed, no reason, no button.
    EXPECT_FALSE(rows[2].toMap()["reasonShown"].toBool());
    EXPECT_FALSE(rows[2].toMap()["buttonShown"].toBool());

    // A card can be asked for out of turn. Asking marks row 2 as waiting, which opens its reason
    // and changes its button title, while row 1 remains ungranted.
    setup->pressPermission(2);
    rows = setup->permissionRows();
    EXPECT_TRUE(rows[2].toMap()["waiting"].toBool());
    EXPECT_EQ(rows[2].toMap()["buttonTitle"].toString(), "もう一度オンにする");
    EXPECT_EQ(rows[2].toMap()["waitingText"].toString(),
              "デスクトップのアクセシビリティをオンにしています。オンになると自動で確認します");
    EXPECT_TRUE(rows[2].toMap()["reasonShown"].toBool());
    // A diagnostic controller asks nothing, so there is no guidance yet.
    EXPECT_FALSE(setup->guidanceShown());
    // Guidance needs two things at once: a message from the controller and an asked row that is
    // still missing. The message supplies the first here, and granting accessibility below takes
    // away the second.
    f.controller->setPermissionMessage("案内");
    EXPECT_TRUE(setup->guidanceShown());
    f.controller->setAccessibilityAllowed(true);
    EXPECT_FALSE(setup->guidanceShown());  // nothing waits any more
}

// Each card reaches what a Linux desktop has: the sound settings for the
// microphone, our own check for the key listener, the accessibility switch.
TEST_F(SetupTest, RequestsReachWhatTheDesktopHas) {
    // Records the privacy panes asked for and reports success; the other services do nothing, as
    // these cards have no use for them.
    struct Panes final : ShellServices {
        std::vector<std::string> opened;
        void openWindow(const std::string&) override {}
        bool loginItemEnabled() override { return false; }
        void cancelModelDownload() override {}
        void runProbeCleanup() override {}
        bool openPrivacyPane(const std::string& anchor) override {
            opened.push_back(anchor);
            return true;
        }
    } panes;
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) {
        s.shell = &panes;
        onWayland(s);
    });
    // The probe's answer reaches the controller through a check, so one is run to its end before
    // the sheet opens. Otherwise row 2 might not count as missing when it is pressed.
    f.probes.accessibility = false;
    f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    f.settle();
    // Opened on the welcome page, where the re-check loop does not run, so the messages compared
    // below come from the presses themselves.
    auto setup = make(f, {.initialStep = 0});
    const struct {
        int row;
        std::vector<std::string> panes;
        std::string_view message;
    } cases[] = {{0, {"Privacy_Microphone"}, microphoneSettingsGuidance},
                 {1, {}, keyListenerGuidance},
                 {2, {}, accessibilitySwitchedOnGuidance}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        // Emptied for each row, so the empty lists expected for rows 1 and 2 show that no settings
        // pane was opened for them.
        panes.opened.clear();
        setup->pressPermission(c.row);
        f.settle();
        EXPECT_EQ(panes.opened, c.panes);
        EXPECT_EQ(f.controller->permissionMessage(), c.message);
    }
    // One switch-on over all three presses: the accessibility row causes it, the other two leave
    // the desktop's switch alone.
    EXPECT_EQ(f.probes.switchedOn, 1);
    EXPECT_TRUE(f.controller->accessibilityAllowed());
    EXPECT_EQ(setup->asked(), (std::set<std::string>{"mic", "input", "ax"}));
}

// On X11 the recording key needs nothing granted: two cards, the second one
// the accessibility switch, and a listener that is not running is still retried.
TEST_F(SetupTest, OnX11NoCardAsksForTheRecordingKey) {
    // No session is set here, unlike in the Wayland tests, and the fixture's default gives the
    // two-card sheet.
    SettingsTesting::ControllerFixture f(false);
    f.probes.accessibility = false;
    f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    f.settle();
    auto setup = make(f, {.initialStep = 1});
    const auto rows = setup->permissionRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap()["id"].toString(), "mic");
    EXPECT_EQ(rows[1].toMap()["id"].toString(), "ax");
    EXPECT_EQ(setup->permissionsTitle(), "2つの許可をください");
    EXPECT_EQ(setup->permissionCount(), 2);
    // Row numbers are positions in the list, not fixed names: row 1 is accessibility here but the
    // recording key on Wayland. The asked set holds ids, so it reads the same on both.
    setup->pressPermission(1);
    f.settle();
    EXPECT_EQ(f.probes.switchedOn, 1);
    EXPECT_EQ(setup->asked(), (std::set<std::string>{"ax"}));

    SettingsTesting::ControllerFixture g(false);
    g.probes.accessibility = true;
    g.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, {});
    g.settle();
    // Refusal is switched on before the connection is lost; in the other order a check could make
    // a new listener and the loss would go unnoticed. The check with `true` then tries and fails
    // to make one.
    g.keys.refuseCreation = true;
    if (auto tap = g.keys.lastTap()) tap->loseConnection();
    g.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, true, {});
    g.settle();
    ASSERT_FALSE(g.controller->shortcutAvailable());
    // The model of the first half wrote into the same list.
    rechecks.clear();
    auto every = make(g, {.initialStep = 1});
    // Granted cards alone do not end the loop. With both granted and the listener still down,
    // checks must go on, and each must ask for the listener to be retried.
    ASSERT_EQ(every->grantedCount(), every->permissionCount()) << "both cards granted";
    g.queue.advance(setupRecheckInterval);
    g.queue.advance(setupRecheckInterval);
    EXPECT_GE(rechecks.size(), 2u);
    EXPECT_TRUE(std::all_of(rechecks.begin(), rechecks.end(), [](bool tap) { return tap; }));
    // The model goes first so its loop ends, then settling lets a check already queued finish
    // while the controller and its probes still exist.
    every.reset();
    g.settle();
}

// The key listener stops and cannot be made again until `refuse` is lifted.
void loseKeyListener(SettingsTesting::ControllerFixture& f) {
    // Must come before the loss and the check, or the check would simply make a new listener.
    f.keys.refuseCreation = true;
    // There may be no listener yet, in which case there is nothing to disconnect and the refused
    // creation alone keeps it down.
    if (auto tap = f.keys.lastTap()) tap->loseConnection();
    f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, true, {});
    f.settle();
}

TEST_F(SetupTest, RecheckLoopRunsEveryIntervalWhileThePermissionsPageShows) {
    SettingsTesting::ControllerFixture f(false);
    loseKeyListener(f);
    ASSERT_FALSE(f.controller->shortcutAvailable());
    auto setup = make(f, {.initialStep = 1});
    EXPECT_EQ(rechecks, std::vector<bool>{true});  // at once on entry
    // Each round lets the last check finish, then stops 1 ms short of the interval to show nothing
    // runs early. For i = 0 the count is still 1 there and becomes 2 with the last millisecond;
    // after three rounds it is 4.
    for (int i = 0; i < 3; ++i) {
        f.settle();
        f.queue.advance(setupRecheckInterval - 1ms);
        EXPECT_EQ(rechecks.size(), std::size_t(i + 1));
        f.queue.advance(1ms);
        EXPECT_EQ(rechecks.size(), std::size_t(i + 2));
    }
    // The listener is retried on every check while it is down.
    EXPECT_TRUE(std::all_of(rechecks.begin(), rechecks.end(), [](bool tap) { return tap; }));

    // It starts again: all three granted end the loop by themselves.
    f.keys.refuseCreation = false;
    // The check has to come due by the clock and then finish in its worker before the controller
    // knows the listener is back, hence the advance between two settles.
    f.settle();
    f.queue.advance(setupRecheckInterval);
    f.settle();
    ASSERT_TRUE(f.controller->shortcutAvailable());
    // Counted after the listener is back, so five more intervals with the same count show that the
    // loop has ended and is not just slow.
    const std::size_t before = rechecks.size();
    f.queue.advance(setupRecheckInterval * 5);
    EXPECT_EQ(rechecks.size(), before);
    EXPECT_FALSE(setup->recheckScheduled());
}

TEST_F(SetupTest, RecheckLoopEndsWithItsPageAndNeverRunsForDiagnosticControllers) {
    SettingsTesting::ControllerFixture f(false);
    loseKeyListener(f);
    auto setup = make(f, {.initialStep = 1});
    ASSERT_TRUE(setup->recheckScheduled());
    setup->go(2);
    EXPECT_FALSE(setup->recheckScheduled());
    // Leaving the page must cancel the timer already set, not just stop new ones: the count stays
    // the same while the clock runs on for 10 seconds.
    const std::size_t n = rechecks.size();
    f.queue.advance(10s);
    EXPECT_EQ(rechecks.size(), n);
    setup->go(1);  // back again: the loop starts afresh
    EXPECT_EQ(rechecks.size(), n + 1);
    setup->escape();
    EXPECT_FALSE(setup->recheckScheduled());
    f.settle();

    SettingsTesting::ControllerFixture d(true);
    rechecks.clear();
    // A diagnostic controller does not even get the check made on entry, so the list stays empty
    // from the start.
    auto inert = make(d, {.initialStep = 1});
    d.queue.advance(10s);
    EXPECT_TRUE(rechecks.empty());
}

TEST_F(SetupTest, HangingChecksLeaveOnePendingRequestNotAPile) {
    // The microphone probe blocks as a stuck system call would. It runs on a worker thread while
    // the test changes and reads these values from its own, so both are atomic.
    struct Hanging final : Platform::PermissionProbes {
        std::atomic<bool> hold{false};
        std::atomic<int> calls{0};
        bool microphoneAuthorized() override {
            calls.fetch_add(1);
            // The 60-second limit runs on the real clock, so a test that fails before releasing
            // `hold` still gets its worker back.
            for (auto limit = std::chrono::steady_clock::now() + 60s; hold && std::chrono::steady_clock::now() < limit;)
                std::this_thread::sleep_for(1ms);
            return true;
        }
        bool accessibilityTrusted() override { return false; }
        bool listenPreflight() override { return true; }
        bool postingAvailable() override { return true; }
    } probes;
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) { s.probes = &probes; });
    // Set after the fixture is built, so a check made during its construction neither hangs nor
    // counts. `probes` is declared before the fixture and so outlives it.
    probes.hold = true;
    probes.calls = 0;
    auto setup = make(f, {.initialStep = 1});
    // The manual queue does not drive the worker thread, so wait until the probe has really been
    // entered before moving the virtual clock.
    ASSERT_TRUE(f.queue.runUntil([&] { return probes.calls.load() >= 1; }, 30s));
    // Past the 3-second deadline many times over.
    for (int i = 0; i < 10; ++i) f.queue.advance(setupRecheckInterval);
    // One request on entry plus ten intervals. The sheet goes on asking, and it is the controller
    // that folds the requests into a single pending one.
    EXPECT_EQ(rechecks.size(), 11u);
    EXPECT_EQ(probes.calls.load(), 1);  // the first check still hangs in its worker
    EXPECT_TRUE(f.controller->hasPendingPermissionCheck());
    // Release the worker first, then end the loop, then let the check finish; settling while the
    // probe still held would wait on a check that cannot end.
    probes.hold = false;
    setup.reset();
    f.settle();
}

TEST_F(SetupTest, OneCelebrationPerRiseForTheFirstAskedRow) {
    // Wayland again, because the second celebration needs the recording key's own row.
    SettingsTesting::ControllerFixture f(true, onWayland);
    auto setup = make(f, {.initialStep = 1});
    setup->pressPermission(0);
    setup->pressPermission(1);
    // One check reports both: the microphone celebrates, once.
    f.controller->setMicrophoneAllowed(true);
    EXPECT_EQ(setup->justGrantedId(), "mic");
    f.controller->setShortcutAvailable(true);
    EXPECT_EQ(setup->justGrantedId(), "input");
    EXPECT_EQ(setup->cheer(), 2);
    // Accessibility was never asked for from the sheet: no celebration.
    f.controller->setAccessibilityAllowed(true);
    EXPECT_EQ(setup->cheer(), 2);
    // One pattern for each celebration: the counter and the haptics rise together, and the row
    // that was not asked for adds to neither.
    EXPECT_EQ(haptics.played.size(), 2u);

    // A rise while another page shows celebrates nothing.
    SettingsTesting::ControllerFixture g(true);
    auto later = make(g, {.initialStep = 1});
    later->pressPermission(0);
    later->go(2);
    g.controller->setMicrophoneAllowed(true);
    EXPECT_EQ(later->cheer(), 0);
}

// A Whisper file the download manager accepts, made once (64 MiB: the smallest it takes).
struct WhisperFile {
    // Order matters: members are initialised as declared, and `file` is built from the path of
    // `folder`. The folder also keeps the file on disk for as long as this object lives.
    ModelFixtures::TemporaryFolder folder;
    fs::path file = folder.path() / "source.bin";
    ModelDownloadSettings settings;
    WhisperFile() {
        ModelFixtures::writeGGMLFile(file, {}, 64u << 20);
        std::ifstream in(file, std::ios::binary);
        Platform::Sha256 hash;
        std::vector<char> block(1 << 20);
        // A short last read sets the stream's fail bit although it delivered bytes, so the count
        // is tested too. A file of 2.5 MiB gives 1 MiB, 1 MiB, then a failed read with 0.5 MiB
        // that is still hashed; the next read delivers 0 and ends the loop.
        while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
            hash.update(block.data(), std::size_t(in.gcount()));
        // Size and hash are taken from the file itself, so a copy put in a models folder passes
        // the manager's verification.
        settings = {"https://127.0.0.1:9/never", std::int64_t(fs::file_size(file)), Platform::Sha256::hex(hash.finalize())};
    }
    static WhisperFile& shared() {
        // Built on the first call and kept until the process exits, so the tests that use it pay
        // for writing and hashing the file once.
        static WhisperFile made;
        return made;
    }
    // A models folder that already holds the file: a run only verifies it.
    fs::path installInto(const fs::path& root) const {
        fs::create_directories(root);
        fs::copy_file(file, root / ModelDownloadManager::modelFileName, fs::copy_options::overwrite_existing);
        return root;
    }
};

TEST_F(SetupTest, DownloadCompletionOnlyOnTheModelPage) {
    // Page 2 rewards a finished download and page 3 does not. With the Whisper engine chosen, the
    // stored path is enough; with the other engine a problem is left, so the page goes on to
    // select the model.
    const struct {
        int page;
        VoiceCore::EngineID engine;
        bool reward;
        bool selects;  // a problem remains, so the model is checked and chosen
    } cases[] = {{2, VoiceCore::EngineID::whisperTurbo, true, false},
                 {2, VoiceCore::EngineID::openAICompatible, true, true},
                 {3, VoiceCore::EngineID::whisperTurbo, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "page " << c.page << " engine " << VoiceCore::rawValue(c.engine));
        ModelFixtures::TemporaryFolder models;
        const WhisperFile& whisper = WhisperFile::shared();
        // The manager needs the fixture's queue and the fixture's hook needs the manager. The
        // empty pointer is therefore declared first, captured by reference and filled once the
        // fixture exists; the hook must not run before that.
        std::unique_ptr<ModelDownloadManager> manager;
        SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) {
            s.dictation.downloadWhisper = [&](std::function<void(const fs::path&)> ready) { manager->start(ready); };
        });
        manager = std::make_unique<ModelDownloadManager>(f.queue, whisper.installInto(models.path()), nullptr,
                                                         whisper.settings);
        f.edit([&](AppSettings& s) { s.engine = c.engine; });
        // The model gets the same manager that the controller's hook starts, so it follows the
        // very run that its button sets off.
        auto setup = make(f, {.initialStep = c.page}, manager.get());
        ASSERT_TRUE(setup->recognizerProblem());
        if (c.page == 2) {
            EXPECT_EQ(setup->card().buttonTitle, "ダウンロード");
            setup->pressModelButton();
        } else {
            f.controller->downloadWhisper();  // started elsewhere, finishing while page 3 shows
        }
        ASSERT_TRUE(f.queue.runUntil([&] { return !manager->isActive(); }, 60s));
        ASSERT_TRUE(manager->completedPath());
        // The controller's own completion stores the path on any page.
        EXPECT_EQ(f.controller->settings().modelPaths.at("whisperTurbo"), *manager->completedPath());
        EXPECT_EQ(setup->cheer(), c.reward ? 1 : 0);
        // The status text is the sign that the model check has begun; it must be absent where
        // nothing was left to solve.
        EXPECT_EQ(f.controller->modelStatus() == "モデルファイルを確認しています", c.selects);
        // The check may still be reading the model file. Waiting here lets it end before the
        // temporary folder is removed; its result is not part of this test.
        f.queue.runUntil([&] { return !f.controller->maintenanceBusy(); }, 60s);
    }
}

// While the controller works on the model the card says so, instead of offering
// a download its disabled button cannot start; idle again, the offer is back.
TEST_F(SetupTest, TheModelCardSaysWhatABusyControllerDoes) {
    SettingsTesting::ControllerFixture f(true);
    // Without a stored model path the card has a download to offer. The offer's text is kept from
    // the card itself, so the test does not depend on its wording.
    f.edit([](AppSettings& s) { s.modelPaths.clear(); });
    auto setup = make(f, {.initialStep = 2});
    const std::string offer = setup->card().statusLine;
    f.controller->setState(State::loading);
    f.controller->setModelStatus("モデルファイルを確認しています");
    EXPECT_EQ(setup->card().statusLine, "モデルファイルを確認しています");
    EXPECT_FALSE(setup->card().statusRed);
    EXPECT_FALSE(setup->card().buttonEnabled);
    // The map handed to QML has to carry the same line as the card, or the screen would go on
    // showing the offer.
    EXPECT_EQ(setup->modelCardMap().value("statusLine").toString(), "モデルファイルを確認しています");
    f.controller->setState(State::idle);
    EXPECT_EQ(setup->card().statusLine, offer);
}

TEST_F(SetupTest, CancelledDownloadOffersRetry) {
    ModelFixtures::TemporaryFolder models;
    std::unique_ptr<ModelDownloadManager> manager;
    SettingsTesting::ControllerFixture f(false, [&](ControllerServices& s) {
        s.dictation.downloadWhisper = [&](std::function<void(const fs::path&)> ready) { manager->start(ready); };
    });
    // Nowhere to fetch from: the run stays active until cancelled.
    manager = std::make_unique<ModelDownloadManager>(f.queue, models.path(), nullptr, WhisperFile::shared().settings);
    f.edit([](AppSettings& s) { s.engine = VoiceCore::EngineID::whisperTurbo; });
    auto setup = make(f, {.initialStep = 2}, manager.get());
    setup->pressModelButton();
    ASSERT_TRUE(manager->isActive());
    EXPECT_EQ(setup->card().button, ModelCard::Button::cancel);
    // The same button cancels while a run is active, so the second press ends what the first
    // began, and the third press further down starts a new run.
    setup->pressModelButton();
    EXPECT_EQ(manager->progress().phase, VoiceCore::ModelDownloadProgress::Phase::cancelled);
    EXPECT_EQ(setup->card().buttonTitle, "もう一度");
    EXPECT_EQ(setup->card().statusLine, "ダウンロードできませんでした");
    EXPECT_EQ(setup->cheer(), 0);
    // The sheet closing mid-download leaves the download to the manager.
    setup->pressModelButton();
    ASSERT_TRUE(manager->isActive());
    setup->escape();
    setup.reset();
    EXPECT_TRUE(manager->isActive());
    // Closing the sheet did not stop the run, so the test ends it before its objects go away.
    manager->cancel();
}

TEST_F(SetupTest, TypewriterShowsOneCharacterPerStep) {
    SettingsTesting::ControllerFixture f(true);
    auto setup = make(f, {.initialStep = 3});
    f.controller->setLastText("今日はいい天気ですね");
    EXPECT_EQ(setup->cheer(), 1);
    // The reward comes with the text, but no character shows until the first step has passed. The
    // text has ten characters, so ten steps complete it.
    EXPECT_EQ(setup->typed(), 0);
    EXPECT_EQ(setup->primaryTitle(), "次へ");
    EXPECT_EQ(setup->tryStatus(), "もう一度試すこともできます");
    for (int i = 1; i <= 10; ++i) {
        f.queue.advance(typewriterStep);
        EXPECT_EQ(setup->typed(), i);
    }
    EXPECT_EQ(setup->typedText(), "今日はいい天気ですね");
    EXPECT_FALSE(setup->typing());

    // The same text again still counts (the controller empties it at each start) and types afresh.
    f.controller->setLastText("");
    f.controller->setLastText("今日はいい天気ですね");
    EXPECT_EQ(setup->cheer(), 2);
    EXPECT_EQ(setup->typed(), 0);
    f.queue.advance(typewriterStep * 3);
    EXPECT_EQ(setup->typedText(), "今日は");

    // Leaving the page mid-way completes the text instead of leaving it cut.
    setup->back();
    EXPECT_EQ(setup->typedText(), "今日はいい天気ですね");
    // A dictation finishing on another page is not a try.
    f.controller->setLastText("");
    f.controller->setLastText("別の文");
    EXPECT_EQ(setup->heard(), "今日はいい天気ですね");
    EXPECT_EQ(setup->cheer(), 2);
}

TEST_F(SetupTest, TypewriterCountsClustersAndHonoursReducedMotion) {
    // Steps count what a reader sees as one character. The family emoji is five code points, three
    // people and two joiners, but takes one step; "e" with a combining accent, twice, is four code
    // points and takes two. With reduced motion the whole text stands there after 0 steps.
    const struct {
        const char* text;
        int steps;
        bool reduced;
    } cases[] = {{"あ", 1, false}, {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, false},
                 {"e\u0301e\u0301", 2, false}, {"今日はいい天気ですね", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ReducedMotion motion(c.reduced);
        SettingsTesting::ControllerFixture f(true);
        auto setup = make(f, {.initialStep = 3});
        f.controller->setLastText(c.text);
        for (int i = 0; i < c.steps; ++i) {
            // Checked before each step, so a text that completes too early fails as surely as one
            // that completes too late.
            EXPECT_NE(setup->typedText().toStdString(), c.text);
            f.queue.advance(typewriterStep);
        }
        EXPECT_EQ(setup->typedText().toStdString(), c.text);
        EXPECT_FALSE(setup->typing());
    }
}

TEST_F(SetupTest, FailureShowsOnlyWhileNothingWasHeard) {
    SettingsTesting::ControllerFixture f(true);
    auto setup = make(f, {.initialStep = 3});
    f.controller->setStatusMessage("録音が短すぎます");
    f.controller->setState(State::failed);
    // The failure text is the controller's status message, while the status line below keeps
    // telling how to try. Once a text was heard, the same failed state shows nothing and the heard
    // text stays.
    EXPECT_EQ(setup->failureText(), "録音が短すぎます");
    EXPECT_EQ(setup->tryStatus().toStdString(), f.controller->shortcutLabel() + " を押しながら話して、離す");
    f.controller->setState(State::idle);
    f.controller->setLastText("はい");
    f.controller->setState(State::failed);
    EXPECT_EQ(setup->failureText(), "");
    EXPECT_EQ(setup->heard(), "はい");
    // An empty final text does not count.
    SettingsTesting::ControllerFixture g(true);
    auto empty = make(g, {.initialStep = 3});
    g.controller->setLastText("x");
    // The controller's text becomes empty, but what was heard and the one reward for it are kept.
    g.controller->setLastText("");
    EXPECT_EQ(empty->heard(), "x");
    EXPECT_EQ(empty->cheer(), 1);
}

TEST_F(SetupTest, WelcomeMotionAndTheCelebrationDemonstration) {
    {
        SettingsTesting::ControllerFixture f(true);
        auto setup = make(f);
        EXPECT_TRUE(setup->appeared());
        EXPECT_FALSE(setup->bob());  // lands in a later turn than the appearance
        f.queue.runReady();
        EXPECT_TRUE(setup->bob());
        setup->go(1);
        setup->go(2);
        setup->go(3);
        setup->go(4);
        // Arriving on the last page does not count as a step: the first tick makes it 1 and three
        // more make it 4.
        EXPECT_EQ(setup->demo(), 0);
        f.queue.advance(keyCapDemoTick);
        EXPECT_EQ(setup->demo(), 1);
        f.queue.advance(keyCapDemoTick * 3);
        EXPECT_EQ(setup->demo(), 4);
        setup->primary();  // finished: the demonstration ends with the sheet
        // Three more ticks with the count still at 4 show that closing the sheet stopped the
        // timer.
        f.queue.advance(keyCapDemoTick * 3);
        EXPECT_EQ(setup->demo(), 4);
    }
    {
        ReducedMotion motion(true);
        SettingsTesting::ControllerFixture f(true);
        auto setup = make(f);
        f.queue.runReady();
        // Reduced motion still marks the welcome page as appeared, so its content shows; the
        // bobbing and, on page 4, the key-cap steps are what is left out.
        EXPECT_TRUE(setup->appeared());
        EXPECT_FALSE(setup->bob());
        setup->go(4);
        f.queue.advance(keyCapDemoTick * 3);
        EXPECT_EQ(setup->demo(), 0);
    }
    {
        // Opened directly at a later page: never the welcome's motion.
        SettingsTesting::ControllerFixture f(true);
        auto setup = make(f, {.initialStep = 2});
        // Runs the later turn in which the bobbing would have begun, so the check below does not
        // pass merely for being too early.
        f.queue.runReady();
        EXPECT_FALSE(setup->appeared());
        EXPECT_FALSE(setup->bob());
    }
}

}  // namespace
