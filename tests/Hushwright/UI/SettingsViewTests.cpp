// The settings page's frame (tabs, requests, clean-up, bottom scroll) and the
// rules of the general, voice-and-language and version tabs, on a real
// controller with in-memory defaults.
#include "Hushwright/UI/SettingsView.h"

#include <gtest/gtest.h>

#include "Hushwright/App/CrossAppInputProbe.h"
#include "Hushwright/UI/DesignTokens.h"
#include "Hushwright/UI/Feedback.h"
#include "Hushwright/UI/UpdateSectionModel.h"
#include "SettingsFixture.h"

namespace {

using namespace Hushwright;
using namespace Hushwright::UI;
using SettingsTesting::ControllerFixture;
using L = VoiceCore::RecognitionLanguage;
using Prefs = VoiceCore::RecognitionLanguagePreferences;
using State = AppController::State;
using namespace std::chrono_literals;

// Drives the settings view model without any QML: a test builds a page on a fixture controller,
// calls the setters of its tab models, and reads back the controller's settings, messages and
// counters. appear() starts a permission recheck and takes the pending tab, and tab requests count
// from then until disappear(). Timed behaviour runs on the fixture's queue, which tests move with
// advance(), while settle() lets started checks finish. The page keeps a reference to the
// controller, so the fixture is declared first and destroyed last.
struct Page : ControllerFixture {
    explicit Page(bool diagnostic = false) : ControllerFixture(diagnostic) {}
    std::unique_ptr<SettingsViewModel> make(SettingsPageOptions options = {}) {
        return std::make_unique<SettingsViewModel>(*controller, services(), std::move(options));
    }
};

// Tabs run from 0 to 4, and an index can arrive three ways: as the initial option, as the pending
// tab, or as a request. In the third case the page opens on 2 and a request for 7 ends on 4; in
// the fifth it opens on 1 and a pending -5 ends on 0.
TEST(SettingsPage, ClampsEveryTabThatReachesIt) {
    const struct {
        int initial, pending, request, tab;
    } cases[] = {{-3, -1, -1, 0}, {9, -1, -1, 4}, {2, -1, 7, 4}, {0, 3, -1, 3}, {1, -5, -1, 0}, {4, -1, -2, 0}};
    for (const auto& c : cases) {
        Page f;
        auto page = f.make({.initialTab = c.initial});
        // In the table -1 means that nothing is set, so any other value, including other negative
        // ones, is passed on.
        if (c.pending >= 0 || c.pending < -1) f.controller->setPendingSettingsTab(c.pending);
        page->appear();
        // Must come after appear(), because a request made earlier is not applied.
        if (c.request != -1) f.controller->setSettingsTabRequest(c.request);
        EXPECT_EQ(page->tab(), c.tab) << c.initial << " " << c.pending << " " << c.request;
        // Holds in each case, whether the pending tab was consumed or was never set.
        EXPECT_FALSE(f.controller->pendingSettingsTab().has_value());
        page->disappear();
    }
}

TEST(SettingsPage, AppliesOnlyRequestsMadeWhileItIsVisible) {
    Page f;
    f.controller->setSettingsTabRequest(2);  // before the page: not a request
    auto page = f.make({.initialTab = 0});
    page->appear();
    EXPECT_EQ(page->tab(), 0);
    f.controller->setPendingSettingsTab(1);
    // The pending tab 1 set just before loses to this request for 3 and is dropped as well, so it
    // cannot move the page later.
    f.controller->setSettingsTabRequest(3);
    EXPECT_EQ(page->tab(), 3);
    EXPECT_FALSE(f.controller->pendingSettingsTab().has_value());
    page->disappear();
    f.controller->setSettingsTabRequest(1);  // the page left the screen
    EXPECT_EQ(page->tab(), 3);
}

TEST(SettingsPage, ComingOnScreenQueuesTheRecheckBeforeThePendingTab) {
    Page f;
    auto page = f.make();
    f.controller->setPendingSettingsTab(3);
    std::vector<std::string> order;
    // The handler runs during the tab change and notes whether the recheck was already under way.
    // Comparing the whole list also proves that the tab changed exactly once.
    QObject::connect(page.get(), &SettingsViewModel::tabChanged, [&] {
        order.push_back(f.controller->permissionChecks().working() ? "tab after check" : "tab before check");
    });
    page->appear();
    EXPECT_EQ(order, std::vector<std::string>{"tab after check"});
    // Lets the recheck finish before the page and the controller are destroyed.
    EXPECT_TRUE(f.settle());
}

TEST(SettingsPage, LeavingATabEndsWhatItStartedAndNothingElse) {
    Page f;
    auto page = f.make({.initialTab = 1});
    page->appear();
    // The recheck started by appear() has to end first; otherwise it could change the state that
    // the next lines record as quiet.
    ASSERT_TRUE(f.settle());

    // Nothing runs: the controller's messages stay.
    const auto message = f.controller->microphoneMessage();
    const auto diagnostic = f.controller->shortcutDiagnostic();
    page->setTab(0);
    EXPECT_EQ(f.controller->microphoneMessage(), message);
    EXPECT_EQ(f.controller->shortcutDiagnostic(), diagnostic);

    // A check, a key test, the probe task and a probe's clean-up all run.
    int probeCancelled = 0, probeCleaned = 0;
    f.controller->setMicrophoneCheckActive(true);
    f.controller->setShortcutTestActive(true);
    f.controller->setInputProbeTask([&] { ++probeCancelled; });
    // currentCleanup() gives access to a slot shared beyond this test, and the lambda captures a
    // local counter. The slot is therefore emptied below before the counter goes out of scope.
    CrossAppInputProbe::currentCleanup() = [&] { ++probeCleaned; };
    f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::input, true, {});
    // A second check is queued behind the first, so the tab change has to drop a waiting check as
    // well as stop the running one. The assertions on the pending check and on the idle phase
    // cover the two.
    f.controller->enqueuePermissionCheck(AppController::PermissionCheckKind::automatic, false, [] {});
    page->setTab(1);
    EXPECT_FALSE(f.controller->microphoneCheckActive());
    EXPECT_EQ(f.controller->microphoneMessage(), "マイク確認を終了しました。音声は保存していません。");
    EXPECT_FALSE(f.controller->shortcutTestActive());
    // Ending the key test early leaves the message for a key that was not confirmed, because no
    // press or release arrived.
    EXPECT_EQ(f.controller->shortcutDiagnostic(),
              "録音キーの押下・解放を確認できませんでした。入力監視の登録、キーボード設定、別の録音キーを確認してください");
    EXPECT_EQ(probeCancelled, 1);
    // The task must be cancelled and also forgotten, so that a later tab change does not cancel it
    // again.
    EXPECT_FALSE(f.controller->hasInputProbeTask());
    EXPECT_EQ(probeCleaned, 1);
    EXPECT_FALSE(f.controller->hasPendingPermissionCheck());
    EXPECT_EQ(f.controller->permissionChecks().phase(), BoundedCheckPhase::idle);
    CrossAppInputProbe::currentCleanup() = nullptr;

    // Leaving the page cleans up the same way.
    f.controller->setMicrophoneCheckActive(true);
    page->disappear();
    EXPECT_FALSE(f.controller->microphoneCheckActive());
    EXPECT_TRUE(f.settle());
}

TEST(SettingsPage, HeaderFeedbackFollowsEverySaveOfAChangedRecord) {
    Page f;
    auto page = f.make();
    page->appear();
    ASSERT_TRUE(f.settle());
    // Plays the part of the page header: it is wired by hand to the controller's save signal, so
    // its phase can be read without a view.
    ActionFeedbackModel feedback(f.queue);
    QObject::connect(f.controller.get(), &AppController::settingsSaveSequenceChanged,
                     [&] { feedback.setAccepted(f.controller->settingsSaveAccepted()), feedback.setSequence(int(f.controller->settingsSaveSequence())); });
    // The QML engine normally makes this call after creating an element; here the model is created
    // in C++, so the test makes it.
    feedback.componentComplete();

    page->general()->setRecordingMode(1);
    EXPECT_EQ(f.controller->settings().recordingMode, VoiceCore::RecordingMode::toggle);
    EXPECT_EQ(feedback.phaseName(), "succeeded");
    f.queue.advance(1s);
    page->general()->setAutomaticPaste(false);  // a second save 1 s later
    // The second save restarts the display. Counted from the first save, this is 2.2 s and the
    // success still shows; 400 ms later, 1.6 s after the second save, it is gone. Had the timer
    // kept running from the first save, the success would already have ended here.
    f.queue.advance(1200ms);
    EXPECT_EQ(feedback.phaseName(), "succeeded");
    f.queue.advance(400ms);
    EXPECT_EQ(feedback.phaseName(), "idle");

    // The stored value chosen again saves nothing.
    const auto sequence = f.controller->settingsSaveSequence();
    // The mode is already 1 from above, so the unchanged record must not raise the sequence or
    // show feedback.
    page->general()->setRecordingMode(1);
    EXPECT_EQ(f.controller->settingsSaveSequence(), sequence);

    // A refused write: the header says so, the record keeps the value.
    f.defaults.failWrites = true;
    page->general()->setSoundFeedback(false);
    EXPECT_EQ(feedback.phaseName(), "failed");
    EXPECT_EQ(f.controller->settings().soundFeedbackEnabled, false);
}

TEST(SettingsPage, ScrollsToTheBottomOnlyForADiagnosticController) {
    for (bool diagnostic : {false, true}) {
        Page f(diagnostic);
        auto page = f.make({.diagnosticBottom = true});
        int scrolls = 0;
        QObject::connect(page.get(), &SettingsViewModel::scrollToBottom, [&] { ++scrolls; });
        page->appear();
        // The two steps of 99 ms and 1 ms pin the wait to 100 ms: no scroll before it, and one
        // exactly at its end if the controller is diagnostic.
        f.queue.advance(99ms);
        EXPECT_EQ(scrolls, 0);
        f.queue.advance(1ms);
        EXPECT_EQ(scrolls, diagnostic ? 1 : 0) << diagnostic;
        f.settle();
    }
    // Gone before the wait ends: no scroll.
    Page f(true);
    auto page = f.make({.diagnosticBottom = true});
    int scrolls = 0;
    QObject::connect(page.get(), &SettingsViewModel::scrollToBottom, [&] { ++scrolls; });
    page->appear();
    f.queue.advance(50ms);
    page->disappear();
    // Moves the clock to 150 ms, past the 100 ms wait, to show that leaving at 50 ms cancelled the
    // scroll for good.
    f.queue.advance(100ms);
    EXPECT_EQ(scrolls, 0);
}

TEST(GeneralTab, OptionalSwitchesReadAbsentAsOnAndStoreExplicitValues) {
    Page f;
    auto page = f.make();
    auto* general = page->general();
    // Nothing is stored yet, and an absent value reads as on.
    EXPECT_TRUE(general->fillerRemoval());
    EXPECT_TRUE(general->soundFeedback());
    general->setSoundFeedback(false);
    // Compared with an optional holding false, because an empty optional would read as on again.
    // Switching back on stores an explicit true instead of clearing the value.
    EXPECT_EQ(f.controller->settings().soundFeedbackEnabled, std::optional(false));
    general->setSoundFeedback(true);
    EXPECT_EQ(f.controller->settings().soundFeedbackEnabled, std::optional(true));
    general->setFillerRemoval(false);
    EXPECT_EQ(f.controller->settings().fillerRemovalEnabled, std::optional(false));

    // A recording makes the tab busy (the view disables the pickers, not the sounds or login).
    EXPECT_FALSE(general->busy());
    // The tab derives busy from the controller's state, so no setter on the tab itself is
    // involved.
    f.controller->setState(State::recording);
    EXPECT_TRUE(general->busy());
    f.controller->setState(State::idle);
}

TEST(GeneralTab, LoginSwitchShowsWhatTheServiceReports) {
    Page f;
    auto page = f.make();
    const auto sequence = f.controller->settingsSaveSequence();
    page->general()->setLoginEnabled(true);
    EXPECT_TRUE(page->general()->loginEnabled());
    // From here the fake service refuses changes. The switch reads the service's report instead of
    // the value just asked for, so it still shows on after being set to off.
    f.shell.loginRefused = true;
    page->general()->setLoginEnabled(false);
    EXPECT_TRUE(page->general()->loginEnabled());  // refused: springs back
    EXPECT_EQ(f.controller->statusMessage(), "ログイン項目を変更できません");
    EXPECT_EQ(f.controller->settingsSaveSequence(), sequence);  // not a settings write
}

TEST(GeneralTab, HelpButtonsOpenTheKeyboardSettingsAndTheSetup) {
    for (bool diagnostic : {false, true}) {
        Page f(diagnostic);
        int setups = 0;
        auto page = f.make({.showSetup = [&] { ++setups; }});
        page->general()->openKeyboardSettings();
        page->general()->showSetup();
        page->general()->showSetup();
        EXPECT_EQ(setups, 2);
        // A diagnostic controller must not open the system's keyboard settings, so its list stays
        // empty. The setup callback runs on each call in both modes.
        EXPECT_EQ(f.opener.opened, diagnostic ? std::vector<std::string>{} : std::vector<std::string>{"keyboard"});
    }
    Page f;
    auto page = f.make();  // the default showSetup does nothing
    page->general()->showSetup();
}

TEST(GeneralTab, ADiagnosticControllerChangesTheRecordWithoutFeedback) {
    Page f(true);
    auto page = f.make();
    page->general()->setAutomaticPaste(false);
    EXPECT_FALSE(f.controller->settings().automaticPaste);
    // The record changed, but the save counter did not move, and the header feedback depends on
    // that counter.
    EXPECT_EQ(f.controller->settingsSaveSequence(), 0);
}

// Checks the rules as plain functions on stored values, without a page. An absent record reads as
// Japanese with English added, while a stored Japanese alone means that no second language is
// wanted.
TEST(LanguageRules, PickersReadAndWriteCompletePairs) {
    const std::optional<Prefs> none;
    const auto ja_en = std::optional(Prefs(L::japanese, L::english));
    const auto ja = std::optional(Prefs(L::japanese));
    const auto en = std::optional(Prefs(L::english));
    EXPECT_EQ(LanguageRules::primary(none), L::japanese);
    EXPECT_EQ(LanguageRules::secondary(none), L::english);
    EXPECT_EQ(LanguageRules::secondary(ja), std::nullopt);
    // A stored pair can hold the same language twice; the additional one then reads as none.
    EXPECT_EQ(LanguageRules::secondary(Prefs::stored(L::english, L::english)), std::nullopt);
    // The options leave out the current primary language, so with two languages one choice
    // remains.
    EXPECT_EQ(LanguageRules::secondaryOptions(en), std::vector<L>{L::japanese});
    EXPECT_EQ(LanguageRules::secondaryOptions(none), std::vector<L>{L::english});

    const struct {
        const char* name;
        std::optional<Prefs> stored;
        std::optional<L> primary;           // chosen as primary, or
        // The outer optional tells whether the case chooses an additional language at all; an
        // empty inner one means that "none" was chosen.
        std::optional<std::optional<L>> secondary;  // chosen as additional
        Prefs result;
    } cases[] = {
        {"absent, additional none", none, std::nullopt, std::optional<L>{}, Prefs(L::japanese)},
        {"ja+en, English first swaps", ja_en, L::english, std::nullopt, Prefs(L::english, L::japanese)},
        {"ja alone, English first", ja, L::english, std::nullopt, Prefs(L::english)},
        {"absent, English first swaps", none, L::english, std::nullopt, Prefs(L::english, L::japanese)},
        {"en, additional Japanese", en, std::nullopt, std::optional<L>{L::japanese}, Prefs(L::english, L::japanese)},
        {"additional equal to primary means none", ja, std::nullopt, std::optional<L>{L::japanese}, Prefs(L::japanese)},
    };
    for (const auto& c : cases) {
        // Each case fills exactly one of the two columns. Choosing the current additional language
        // as primary swaps the pair: ja+en with English first becomes en+ja. With Japanese alone
        // there is nothing to swap, and the result is English alone.
        const Prefs got = c.primary ? LanguageRules::choosingPrimary(c.stored, *c.primary)
                                    : LanguageRules::choosingSecondary(c.stored, *c.secondary);
        EXPECT_EQ(got, c.result) << c.name;
    }
}

TEST(VoiceTab, PickersOfferNoneAndTheOtherLanguage) {
    Page f;
    auto page = f.make();
    auto* voice = page->voice();
    EXPECT_EQ(voice->primaryIndex(), 0);
    // Entry 0 is "none" and the other language follows, so the secondary index is 1 when a second
    // language is set.
    EXPECT_EQ(voice->secondaryOptions(), (QStringList{"なし", "English"}));
    EXPECT_EQ(voice->secondaryIndex(), 1);
    voice->setPrimaryIndex(1);
    EXPECT_EQ(f.controller->settings().languagePreferences, Prefs(L::english, L::japanese));
    EXPECT_EQ(voice->secondaryOptions(), (QStringList{"なし", "日本語"}));
    // The index is still 1 after the swap but now stands for Japanese, because the option list
    // changed with the primary language.
    EXPECT_EQ(voice->secondaryIndex(), 1);
    voice->setSecondaryIndex(0);
    EXPECT_EQ(f.controller->settings().languagePreferences, Prefs(L::english));
    EXPECT_EQ(voice->secondaryIndex(), 0);
    // Like the optional switches of the general tab, an absent value reads as on, and switching
    // off stores an explicit false.
    EXPECT_TRUE(voice->recordingPreview());
    voice->setRecordingPreview(false);
    EXPECT_EQ(f.controller->settings().recordingPreviewEnabled, std::optional(false));
}

// The update section's services over the fixture's defaults.
struct UpdateServices final : UpdateSettingsServices {
    // Refers to the fixture's defaults, so what the update section writes can be read by the page,
    // by the test, and by a page built later.
    Platform::UserDefaults& defaults;
    explicit UpdateServices(Platform::UserDefaults& d) : defaults(d) {}
    std::string currentIdentity() override { return "0.4.0 (12)"; }
    AppUpdateFetcher::Fetched fetchArchive(const AppUpdateFetcher::Manifest&, const std::function<void(double)>&,
                                           std::stop_token) override {
        // Every fetch fails at once, so no test can get as far as a downloaded archive.
        throw std::runtime_error("no network");
    }
    // This and the other file operations return empty values or do nothing, which keeps the tests
    // from touching files or starting a helper.
    std::filesystem::path prepare(const std::filesystem::path&, bool, std::stop_token) override { return {}; }
    void discardPrepared(const std::filesystem::path&) override {}
    void launchHelper(const std::filesystem::path&) override {}
    LocalAppUpdate::Ticket readTicket(const std::filesystem::path&) override { return {}; }
    void removeFolder(const std::filesystem::path&) override {}
    void reveal(const std::filesystem::path&) override {}
    std::optional<std::filesystem::path> runningBundle() override { return "/opt/apps/Hushwright.app"; }
    std::optional<bool> readBool(std::string_view key) override { return defaults.boolean(key); }
    void writeBool(std::string_view key, bool value) override { defaults.setBoolean(key, value); }
    std::optional<std::string> readString(std::string_view key) override { return defaults.string(key); }
    void writeString(std::string_view key, std::string_view value) override { defaults.setString(key, value); }
};

struct InlineExecutor final : Platform::Executor {
    // Posted jobs are stored here and not run, so background work started by the section stays
    // unfinished and its timing cannot affect a test.
    std::vector<Platform::Job> jobs;
    void post(Platform::Job job) override { jobs.push_back(std::move(job)); }
};

// A page with the update section, its background jobs held.
struct SectionPage : Page {
    // The defaults live in a base class, so they are constructed before this member binds to them
    // and destroyed after it.
    UpdateServices updates{defaults};
    InlineExecutor background;
    explicit SectionPage(bool diagnostic = false) : Page(diagnostic) {}
    // The returned services point at members of this object, which must therefore outlive every
    // page or tab model built from them.
    SettingsServices withSection() {
        auto s = services();
        s.updateServices = &updates;
        s.background = &background;
        return s;
    }
    // Tab 4 is the version tab, where the update section lives. Each call builds a new view model
    // on the same controller and defaults, which the tests use to imitate a relaunch.
    std::unique_ptr<SettingsViewModel> makeWithSection(int tab = 4) {
        return std::make_unique<SettingsViewModel>(*controller, withSection(), SettingsPageOptions{.initialTab = tab});
    }
};

TEST(AboutTab, PassesTheControllersValuesToTheUpdateSection) {
    using E = VoiceCore::EngineID;
    const struct {
        E engine;
        std::optional<std::string> name;
    } engines[] = {{E::soniox, "Soniox"},        {E::openAICompatible, "OpenAI 互換 API"},
                   {E::whisperTurbo, std::nullopt}, {E::qwen06, std::nullopt},
                   {E::qwen17, std::nullopt},       {E::gemini, std::nullopt}};
    // A name is expected for the two cloud engines only; the other four in the table give none.
    for (const auto& c : engines) EXPECT_EQ(cloudProviderName(c.engine), c.name);

    SectionPage f;
    auto page = f.makeWithSection();
    ASSERT_TRUE(page->about()->section());
    // Fetches the inputs again on each call, because the section receives new ones after a change
    // and a copy kept from earlier would be stale.
    auto inputs = [&] { return page->about()->section()->view().inputs(); };
    for (const auto& c : engines) {
        // Going through the controller makes the open section receive the new engine, so the name
        // has to follow without rebuilding the page.
        f.edit([&](AppSettings& s) { s.engine = c.engine; });
        EXPECT_EQ(inputs().cloudProviderName, c.name);
    }
    EXPECT_FALSE(inputs().isBusy);
    EXPECT_FALSE(inputs().diagnostic);
    EXPECT_EQ(inputs().previewState, UpdateSettingsView::PreviewState::idle);
    // No bundle behind the controller: the version the build was made as.
    EXPECT_EQ(inputs().appVersion, appShortVersion().toStdString());
    // Each cause of busy is tested alone: the key test is switched off again before the recording
    // starts. Leaving out that reset would let one cause hide a failure of the other.
    f.controller->setShortcutTestActive(true);
    EXPECT_TRUE(inputs().isBusy);
    f.controller->setShortcutTestActive(false);
    f.controller->setState(State::recording);
    EXPECT_TRUE(inputs().isBusy);
    EXPECT_FALSE(page->about()->probeEnabled());
    f.controller->setState(State::idle);
    EXPECT_FALSE(inputs().isBusy);

    // The folder is the controller's: the stored one; choosing one stores it.
    f.defaults.setString("pamuli.updateFolder", "/srv/updates");
    f.edit([](AppSettings& s) { s.engine = VoiceCore::EngineID::qwen06; });  // any change refreshes the inputs
    EXPECT_EQ(inputs().folderPath, "/srv/updates");
    // The callback handed to the section must write to the same key that was read above, so the
    // choice is still there for the next page.
    inputs().chooseFolder(std::filesystem::path("/home/u/new"));
    EXPECT_EQ(f.defaults.string("pamuli.updateFolder"), std::optional<std::string>("/home/u/new"));
    // Rescanning is the controller's own update check (its tests cover the check itself).
    ASSERT_TRUE(static_cast<bool>(inputs().rescan));
    inputs().rescan();

    // Quitting for an update shuts the controller down, then ends the application.
    int terminated = 0;
    auto services = f.withSection();
    // Replaces the step that ends the application with a counter, so the test process survives the
    // quit.
    services.terminate = [&] { ++terminated; };
    // Built directly instead of through a page, because the changed services are needed in this
    // tab alone.
    AboutTabModel about(*f.controller, services);
    about.section()->view().inputs().quitForUpdate();
    EXPECT_EQ(terminated, 1);
}

TEST(AboutTab, ATestModeControllerDisablesTheProbeAndRescansNothing) {
    SectionPage f(true);
    auto page = f.makeWithSection();
    EXPECT_TRUE(page->about()->section()->view().inputs().diagnostic);
    EXPECT_FALSE(page->about()->probeEnabled());
    // The callback can be called even here, and the empty call list below shows that nothing
    // reached the shell.
    page->about()->section()->view().inputs().rescan();
    EXPECT_TRUE(f.shell.calls.empty());
    EXPECT_EQ(page->about()->probeTitle(), "専用の空欄で入力を確認");
    f.controller->setInputProbeBusy(true);
    EXPECT_EQ(page->about()->probeTitle(), "確認中");
}

TEST(AboutTab, TheProbeButtonRunsTheHookOnlyWhileEnabled) {
    Page f;
    int runs = 0;
    auto services = f.services();
    services.runInputProbe = [&] { ++runs; };
    AboutTabModel about(*f.controller, services);
    about.runProbe();
    EXPECT_EQ(runs, 1);
    // A recording disables the button, and runProbe() checks this itself: the second call leaves
    // the count at 1 even though no view stands in between.
    f.controller->setState(State::recording);
    about.runProbe();
    EXPECT_EQ(runs, 1);
    f.controller->setState(State::idle);
    AboutTabModel unhooked(*f.controller, f.services());
    unhooked.runProbe();  // no hook: nothing to run, nothing breaks
    // These services carry no update services, so the tab has no section and the accessor gives
    // null.
    EXPECT_FALSE(unhooked.section());
}

TEST(AboutTab, SevenTapsShowTheDeveloperSectionAndHideKeepsItHidden) {
    SectionPage f;
    auto page = f.makeWithSection();
    int changes = 0;
    QObject::connect(page.get(), &SettingsViewModel::developerModeChanged, [&] { ++changes; });
    page->appear();
    EXPECT_FALSE(page->developerMode());
    // Six taps must not be enough. The hint then says that one more is needed.
    for (int i = 0; i < 6; ++i) page->about()->tapVersion();
    EXPECT_FALSE(page->developerMode());
    EXPECT_EQ(page->about()->tapHint(), "あと1回でデバッグ情報を表示します");
    page->about()->tapVersion();
    EXPECT_TRUE(page->developerMode());
    // The seventh tap also stores the choice under the developer key, where a page built later
    // finds it.
    EXPECT_EQ(f.defaults.boolean(developerModeKey), std::optional(true));
    EXPECT_EQ(page->tab(), 4);
    // One switch to on gives one signal; the taps before it do not announce anything.
    EXPECT_EQ(changes, 1);

    page->setDeveloperMode(false);  // "隠す": the section follows at once
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(page->about()->section()->developerMode());
    // ...and its taps count again from the start.
    for (int i = 0; i < 6; ++i) page->about()->tapVersion();
    EXPECT_FALSE(page->developerMode());
    page->disappear();
    // A second view model on the same defaults stands for the next launch, and the stored choice
    // must keep the page and its section hidden.
    auto relaunched = f.makeWithSection();
    EXPECT_FALSE(relaunched->developerMode());
    EXPECT_FALSE(relaunched->about()->section()->developerMode());
    f.settle();
}

TEST(AboutTab, WithoutDefaultsTheSectionsTapsStillDecide) {
    SectionPage f;
    auto services = f.withSection();
    // Takes the defaults from the page while the update section still has its own access through
    // the update services, so the page has to follow the section's decision.
    services.defaults = nullptr;
    SettingsViewModel page(*f.controller, services, SettingsPageOptions{.initialTab = 4});
    for (int i = 0; i < 7; ++i) page.about()->tapVersion();
    EXPECT_TRUE(page.developerMode());
    // Hiding must work here too, although the page has nowhere of its own to store the choice.
    page.setDeveloperMode(false);
    EXPECT_FALSE(page.developerMode());
}

TEST(AboutTab, CopiesTheDebugReportAndAnEmptyOneFails) {
    Page f(true);  // a diagnostic controller touches no clipboard
    auto page = f.make();
    // The refusal shows twice: in the false result, and in the status message that tells the user
    // the clipboard was left alone.
    EXPECT_FALSE(page->about()->copyDebugReport());
    EXPECT_EQ(f.controller->statusMessage(), "UI検証：クリップボードは変更しません");
}

}  // namespace
