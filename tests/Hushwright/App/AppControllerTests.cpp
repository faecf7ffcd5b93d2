/*
 * Runs AppController against fakes and a queue whose clock the tests move by hand, so that
 * timeouts, delays and the order of callbacks are exact. The fixture's make() hands the controller
 * factories and services that log into the fixture or read their answers from it; tests therefore
 * set stored settings, probe answers and failures before calling it. Construction starts a
 * permission check, which tests usually settle before looking at results, and a diagnostic
 * controller skips that check so its state can be set directly. Effects are read from the
 * controller's getters, the Recorder's call list and the engine counters.
 */
#include "Hushwright/App/AppController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/FakeSpeechEngine.h"
#include "support/ModelFixtures.h"
#include "ControllerFakes.h"

using Hushwright::AppController;
using Hushwright::AppSettings;
using Hushwright::BoundedCheckPhase;
using Hushwright::PermissionCheckFeedback;
using State = Hushwright::AppController::State;
using Kind = Hushwright::AppController::PermissionCheckKind;
using VoiceCore::EngineID;
using namespace std::chrono_literals;

namespace {

using ControllerTesting::FakeProbes;
using ControllerTesting::IndicatorProxy;
using ControllerTesting::Recorder;

// Holds the fakes shared by the controllers of one test. Several tests build more than one
// controller, so logs and counters carry over from one to the next unless the test clears them.
class ControllerTest : public ::testing::Test {
protected:
    std::unique_ptr<AppController> make(bool diagnostic = false) {
        Hushwright::ServiceFactory factory;
        // The makers append their name to order when the controller calls them, which lets the
        // first test compare the whole creation sequence. Several return null, so the controller
        // has to work without those services.
        factory.makeCorrectionAI = [this] { order.push_back("correctionAI"); };
        factory.makeMicrophoneCheckAudio = [this] {
            order.push_back("microphoneCheckAudio");
            return nullptr;
        };
        factory.makeShortcutMonitor = [this] {
            order.push_back("shortcut");
            return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys);
        };
        factory.makeInsertion = [this] {
            order.push_back("insertion");
            return std::unique_ptr<Hushwright::SafeInsertion>();
        };
        factory.makeAudio = [this] {
            order.push_back("audio");
            return nullptr;
        };
        factory.makeEngines = [this] {
            order.push_back("engines");
            // Recording and preview engines come from separate factories, so engineFactory.count()
            // tells whether the recognizer itself was created, without preview engines mixed in.
            return std::make_unique<Hushwright::EngineRouter>(queue, true, engineFactory.factory());
        };
        factory.makePreviewEngines = [this] {
            order.push_back("previewEngines");
            return std::make_unique<Hushwright::EngineRouter>(queue, true, previewFactory.factory());
        };
        factory.makeIndicator = [this] {
            order.push_back("hud");
            return std::make_unique<IndicatorProxy>(recorder);
        };
        factory.makeRecordingPreview = [this] {
            order.push_back("recordingPreview");
            return std::unique_ptr<Hushwright::RecordingPreview>();
        };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.sounds = &recorder;
        services.shell = &recorder;
        services.defaults = &defaults;
        // Returns the value that stored has at the moment of the call; changing stored afterwards
        // does not reach a controller that has already loaded its settings.
        services.loadSettings = [this] {
            ++settingsLoads;
            return stored;
        };
        services.openStore = [this]() -> std::unique_ptr<Hushwright::LocalStore> {
            if (storeFails)
                throw Hushwright::StoreError(10, "disk I/O error");
            return std::make_unique<Hushwright::LocalStore>(folder.path() / "store");
        };
        // The provider is ignored: one key, or none, answers for all cloud services.
        services.cloudKey = [this](VoiceCore::CloudProvider) { return cloudKey; };
        services.correctionAvailability = [this] {
            // The promise is resolved before its future is handed over, so the answer needs no
            // timer and arrives through the main queue.
            Platform::Promise<std::string> promise(queue);
            promise.resolve("このMacで判定できます");
            return promise.future();
        };
        return std::make_unique<AppController>(std::move(services), diagnostic);
    }

    // Runs the main queue until the runner has no work item out.
    bool settleChecks(AppController& c) {
        // Gives up after 10 seconds and returns false. Where the result is ignored, a stuck check
        // shows up in the expectations that follow.
        return queue.runUntil([&] { return !c.permissionChecks().working(); }, 10s);
    }

    // Creates the file on first use and then returns the same path. Its content is not a real
    // model; the tests need a path that exists, since the engines are fakes.
    std::filesystem::path modelFile() {
        auto file = folder.path() / "ggml.bin";
        if (!std::filesystem::exists(file))
            ModelFixtures::writeFile(file, "model");
        return file;
    }

    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeEngineFactory engineFactory, previewFactory;
    FakeProbes probes;
    Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    // These members are the inputs and logs behind the lambdas in make(). The lambdas capture
    // this, so the fixture must outlive the controllers, which it does because they are locals of
    // the tests.
    AppSettings stored;
    int settingsLoads = 0;
    bool storeFails = false;
    std::optional<std::string> cloudKey;
    std::vector<std::string> order;
};

TEST_F(ControllerTest, CreatesItsServicesInOrderAndADiagnosticOneStopsThere) {
    // Both kinds create the same services in the same order. They differ in what follows: the
    // ordinary one opens its store, loads settings and runs a check, and the diagnostic one does
    // none of these.
    for (bool diagnostic : {false, true}) {
        order.clear();
        recorder.calls.clear();
        probes.calls = 0;
        auto c = make(diagnostic);
        EXPECT_EQ(order, (std::vector<std::string>{"correctionAI", "microphoneCheckAudio", "shortcut", "insertion",
                                                   "audio", "engines", "previewEngines", "hud", "recordingPreview"}));
        settleChecks(*c);
        if (diagnostic) {
            EXPECT_EQ(probes.calls.load(), 0);
            EXPECT_FALSE(c->store());
            EXPECT_TRUE(recorder.calls.empty());
            EXPECT_FALSE(c->permissionCheckedAt());
            c->enqueuePermissionCheck(Kind::input, true, {});
            EXPECT_FALSE(c->permissionChecks().working());
            // In an ordinary controller with sound on this change plays a chime, so the empty call
            // list shows that the diagnostic one stays silent.
            c->setState(State::recording);
            EXPECT_TRUE(recorder.calls.empty());  // no chime
            EXPECT_EQ(c->correctionAIStatus(), "利用可否を確認しています");
        } else {
            EXPECT_TRUE(c->store());
            EXPECT_EQ(c->correctionAIStatus(), "このMacで判定できます");
            EXPECT_TRUE(recorder.calls.empty());
            EXPECT_TRUE(c->permissionCheckedAt());
        }
    }
    // Two controllers were built but settings were loaded once, by the ordinary one.
    EXPECT_EQ(settingsLoads, 1);
    EXPECT_FALSE(defaults.data(AppSettings::defaultsKey));  // defaults equal: nothing saved
}

TEST_F(ControllerTest, StoreFailuresAndUndecodableRowsAtConstruction) {
    {
        // The block closes this store before the controller opens the same folder. The three rows
        // hold an empty JSON object, which cannot be decoded as a transcript, so they are counted
        // in the status and left out of the records.
        Hushwright::LocalStore seed(folder.path() / "store");
        for (const char* id : {"A", "B", "C"})
            seed.put(Hushwright::LocalStore::Table::transcripts, id, "{}", 1);
    }
    auto c = make();
    EXPECT_EQ(c->statusMessage(), "読み込めない履歴・辞書が3件あったため表示から除外しました");
    EXPECT_FALSE(c->storageError());

    // A store that cannot be opened must not stop construction: the error text is kept for
    // display, the history is empty and permission checks go on.
    storeFails = true;
    auto failing = make();
    EXPECT_EQ(failing->storageError(), "ローカル履歴を保存できません: disk I/O error");
    EXPECT_TRUE(failing->records().empty());
    EXPECT_TRUE(failing->permissionChecks().working());  // the first check still runs
    settleChecks(*failing);
    settleChecks(*c);
}

TEST_F(ControllerTest, SettingsReaction) {
    // Differs from the default key on purpose, so that loading alone causes a save and a push to
    // the shortcut monitor.
    stored.shortcut = Hushwright::RecordingKey::rightOption;
    auto c = make();
    // Loaded record differs from the defaults: saved once; the key reaches the monitor.
    EXPECT_EQ(c->settingsSaveSequence(), 1);
    EXPECT_TRUE(c->settingsSaveAccepted());
    EXPECT_EQ(c->shortcut().key, Hushwright::RecordingKey::rightOption);
    // The key change queued a check before the constructor's own, which waits.
    EXPECT_TRUE(c->permissionChecks().working());
    EXPECT_TRUE(c->hasPendingPermissionCheck());
    settleChecks(*c);
    EXPECT_FALSE(c->hasPendingPermissionCheck());

    auto same = c->settings();
    // Changes the monitor behind the controller's back. Assigning equal settings must restore the
    // key from the settings, although nothing is saved and no check is started.
    c->shortcut().key = Hushwright::RecordingKey::fn;
    c->setSettings(same);
    EXPECT_EQ(c->settingsSaveSequence(), 1);                                // equal: nothing saved
    EXPECT_EQ(c->shortcut().key, Hushwright::RecordingKey::rightOption);  // but the key is pushed again
    EXPECT_FALSE(c->permissionChecks().working());

    auto changed = same;
    changed.customShortcut = VoiceCore::RecordingKeyBinding(49, false);  // key itself is not custom
    c->setSettings(changed);
    EXPECT_EQ(c->settingsSaveSequence(), 2);
    EXPECT_TRUE(c->permissionChecks().working());
    settleChecks(*c);
    // A change inside the custom binding counts as a change of shortcut too, so the settings are
    // saved and the permissions are checked again.
    changed.customShortcut->shift = true;
    c->setSettings(changed);
    EXPECT_TRUE(c->permissionChecks().working());
    settleChecks(*c);

    // Switching learning on starts a new epoch and asks for one judgement through the queue.
    // Switching it off must not ask for another, which is why the count is still 1 afterwards.
    const auto epoch = c->learningEpoch();
    int judgements = 0;
    c->onStartLearningJudgement = [&] { ++judgements; };
    changed.correctionLearningEnabled = true;
    c->setSettings(changed);
    EXPECT_NE(c->learningEpoch(), epoch);
    queue.runReady();
    EXPECT_EQ(judgements, 1);
    changed.correctionLearningEnabled = false;
    c->setSettings(changed);
    queue.runReady();
    EXPECT_EQ(judgements, 1);

    // From here saving fails. The attempt still raises the sequence: load 1, custom key 2, shift
    // 3, learning on 4, learning off 5, paste 6. A view can thus notice the failed save, while the
    // new setting applies for the running session.
    defaults.failWrites = true;
    changed.automaticPaste = false;
    c->setSettings(changed);
    EXPECT_FALSE(c->settingsSaveAccepted());
    EXPECT_EQ(c->settingsSaveSequence(), 6);
    EXPECT_FALSE(c->settings().automaticPaste);  // still in effect
}

TEST_F(ControllerTest, StateChimes) {
    struct Case {
        std::optional<bool> soundFeedback;
        bool inputRequested;
        std::vector<State> states;
        std::vector<std::string> played;
    };
    // A chime marks a change of state, so the repeated recording and failed states play once each.
    // Completion chimes only when input had been requested. An unset sound preference behaves as
    // on, and false silences everything in its row.
    const Case cases[] = {
        {std::nullopt, false, {State::recording, State::recording, State::loading, State::failed, State::failed},
         {"play Tink 0.3", "play Funk 0.3"}},
        {std::nullopt, false, {State::completed}, {}},
        {std::nullopt, true, {State::completed, State::idle}, {"play Pop 0.3"}},
        {false, true, {State::recording, State::failed, State::completed}, {}},
    };
    for (const auto& c : cases) {
        stored.soundFeedbackEnabled = c.soundFeedback;
        auto controller = make();
        settleChecks(*controller);
        // Cleared after the first check has settled, so only calls caused by the state changes
        // below are compared.
        recorder.calls.clear();
        controller->setLastInputRequested(c.inputRequested);
        for (State s : c.states)
            controller->setState(s);
        EXPECT_EQ(recorder.calls, c.played);
    }
}

TEST_F(ControllerTest, HudTextBusyAndPages) {
    auto c = make(true);
    struct Case {
        State state;
        std::function<void(AppController&)> prepare;
        std::string text;
        bool busy;
    };
    // Idle can still be busy: a microphone check or an input probe blocks other work without
    // changing the text. For a completed state the text depends on the insertion result, then on
    // whether input was requested, and an empty last text or status message falls back to a fixed
    // sentence.
    const Case cases[] = {
        {State::idle, [](AppController&) {}, "待機中", false},
        {State::idle, [](AppController& a) { a.setWarmingUp(true); }, "モデルを読み込み中…", false},
        {State::idle, [](AppController& a) { a.setReadyFlash(true); }, "準備完了", false},
        {State::idle, [](AppController& a) { a.setMicrophoneCheckActive(true); }, "待機中", true},
        {State::idle, [](AppController& a) { a.setInputProbeBusy(true); }, "待機中", true},
        {State::recording, [](AppController& a) { a.setLiveText("こんにちは"); }, "こんにちは", true},
        {State::recording, [](AppController& a) { a.setWarmingUp(true); }, "聞いています（モデル準備中）", true},
        {State::loading, [](AppController&) {}, "モデルを準備中", true},
        {State::transcribing, [](AppController&) {}, "文字にしています", true},
        {State::completed, [](AppController& a) { a.setLastText("text"); }, "自動入力していません", false},
        {State::completed,
         [](AppController& a) {
             a.setLastInputRequested(true);
             a.setLastText("text");
         },
         "text", false},
        {State::completed, [](AppController& a) { a.setLastInputRequested(true); }, "文字起こし結果", false},
        {State::completed,
         [](AppController& a) { a.setLastInsertionResult(VoiceCore::InsertionResult::inserted); },
         "入力を確認しました", false},
        {State::failed, [](AppController& a) { a.setStatusMessage(""); }, "確認してください", false},
        {State::failed, [](AppController& a) { a.setStatusMessage("だめ"); }, "だめ", false},
        {State::cancelling, [](AppController&) {}, "停止しています…", true},
    };
    for (const auto& k : cases) {
        // A new controller for each row, because flags such as warmingUp would otherwise leak into
        // the next one.
        auto fresh = make(true);
        int hudSignals = 0;
        QObject::connect(fresh.get(), &AppController::hudTextChanged, [&] { ++hudSignals; });
        k.prepare(*fresh);
        fresh->setState(k.state);
        EXPECT_EQ(fresh->hudText(), k.text);
        EXPECT_EQ(fresh->isBusy(), k.busy) << k.text;
        // The signal must be sent exactly when the text departs from the idle text. The two rows
        // that are busy but still show the idle text expect no signal.
        EXPECT_EQ(hudSignals > 0, k.text != "待機中") << k.text;
    }
    // Pages are looked up by their Japanese raw value; an English name finds nothing and gives an
    // empty result.
    EXPECT_EQ(AppController::pageFromRawValue("設定"), AppController::Page::settings);
    EXPECT_FALSE(AppController::pageFromRawValue("history"));
    EXPECT_EQ(c->inputCompletionSymbol(), "doc.text");
}

TEST_F(ControllerTest, FirstPermissionResultSetsTheStatusRunsTheHookThenWarmsUp) {
    struct Case {
        bool microphone, accessibility;
        VoiceCore::RecordingMode mode;
        std::string status;
    };
    // A missing microphone is reported ahead of anything else, then missing accessibility. Only
    // with both present does the text explain the key, and then the recording mode decides between
    // holding and toggling.
    const Case cases[] = {
        {false, true, VoiceCore::RecordingMode::hold, "録音に使えるマイクが見つかりません"},
        {true, false, VoiceCore::RecordingMode::hold, "録音は準備済み。自動入力の許可を確認できません"},
        {true, true, VoiceCore::RecordingMode::hold, "Fnを押している間、話してください"},
        {true, true, VoiceCore::RecordingMode::toggle, "Fnで録音を開始・停止できます"},
    };
    for (const auto& k : cases) {
        probes.microphone = k.microphone;
        probes.accessibility = k.accessibility;
        stored.recordingMode = k.mode;
        auto c = make();
        std::vector<std::string> seen;
        // The hook is attached after construction and is still in time, because the result of the
        // first check is delivered through the queue, which does not run until the next line.
        c->onInitialPermissionsChecked = [&] { seen.push_back("hook"); };
        settleChecks(*c);
        EXPECT_EQ(c->statusMessage(), k.status);
        EXPECT_EQ(c->microphoneAllowed(), k.microphone);
        EXPECT_TRUE(c->shortcutAvailable());  // the tap was prepared and installed
        EXPECT_EQ(seen, std::vector<std::string>{"hook"});
        c->enqueuePermissionCheck(Kind::automatic, false, [&] { seen.push_back("after"); });
        settleChecks(*c);
        EXPECT_EQ(seen, (std::vector<std::string>{"hook", "after"}));  // the hook runs once only
    }
}

// On Linux nothing grants the microphone: "not allowed" means the sound server has
// no microphone, and every text that reports it says so.
TEST_F(ControllerTest, WithNoMicrophoneTheTextsSayThatNoneIsFound) {
    probes.microphone = false;
    auto c = make();
    settleChecks(*c);
    EXPECT_EQ(c->statusMessage(), "録音に使えるマイクが見つかりません");
    EXPECT_EQ(c->recordingReadiness(), "キー監視は有効です。録音に使えるマイクが見つかりません");
    // Without a microphone the check must refuse to start and explain why, instead of becoming
    // active and waiting for sound that cannot come.
    c->beginMicrophoneCheck();
    EXPECT_FALSE(c->microphoneCheckActive());
    EXPECT_EQ(c->microphoneMessage(), "録音に使えるマイクが見つかりません。入力デバイスを確認してください。");
}

TEST_F(ControllerTest, RequestsWhileACheckRunsMergeIntoOnePending) {
    auto c = make();
    settleChecks(*c);
    // Holds the probes so that the check started next stays unfinished while the following three
    // requests arrive.
    probes.hold = true;
    c->enqueuePermissionCheck(Kind::automatic, false, {});
    ASSERT_TRUE(c->permissionChecks().working());
    std::vector<std::string> ran;
    // Two continuations and three kinds are folded into one pending check. Both continuations must
    // survive and run in order, and the later accessibility request decides the kind; the
    // automatic request in between does not turn it back into an automatic one.
    c->enqueuePermissionCheck(Kind::input, true, [&] { ran.push_back("A"); });
    c->enqueuePermissionCheck(Kind::automatic, false, [&] { ran.push_back("B"); });
    c->enqueuePermissionCheck(Kind::accessibility, false, {});
    probes.hold = false;
    // Waits until the merged check has started. Only its kind tells it apart from the automatic
    // check that was being held.
    ASSERT_TRUE(queue.runUntil([&] { return c->permissionCheckKind() == Kind::accessibility; }, 10s));
    settleChecks(*c);
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(c->permissionCheckFeedback().target, PermissionCheckFeedback::Target::accessibility);
    EXPECT_EQ(c->permissionCheckFeedback().outcome, PermissionCheckFeedback::Outcome::allowed);
    // One recheck is counted, since the requests were merged rather than run one after another.
    EXPECT_EQ(c->permissionCheckFeedback().sequence, 1);
}

TEST_F(ControllerTest, HungQueryTimesOutAfterThreeSecondsAndTheLateResultIsDropped) {
    auto c = make();
    settleChecks(*c);
    probes.hold = true;
    probes.microphone = false;
    c->enqueuePermissionCheck(Kind::accessibility, false, {});
    EXPECT_TRUE(c->permissionCheckRunning());
    EXPECT_EQ(c->permissionCheckMessage(), "確認中…");
    // The limit is tested from both sides: at 2999 ms the check is still running, and one
    // millisecond later it has timed out.
    queue.advance(2999ms);
    EXPECT_EQ(c->permissionChecks().phase(), BoundedCheckPhase::checking);
    queue.advance(1ms);
    EXPECT_EQ(c->permissionChecks().phase(), BoundedCheckPhase::timedOut);
    // The user first sees waiting, because the query is still outstanding and keeps its place. The
    // outcome becomes timedOut once the late answer arrives, and that answer itself is not
    // applied.
    EXPECT_EQ(c->permissionCheckFeedback().outcome, PermissionCheckFeedback::Outcome::waiting);
    EXPECT_TRUE(c->permissionCheckReserved());
    c->enqueuePermissionCheck(Kind::automatic, false, {});  // waits for the late work item
    EXPECT_TRUE(c->hasPendingPermissionCheck());
    probes.hold = false;
    ASSERT_TRUE(queue.runUntil([&] { return c->permissionCheckFeedback().outcome ==
                                            PermissionCheckFeedback::Outcome::timedOut; }, 10s));
    EXPECT_EQ(c->permissionCheckMessage(), "時間内に確認できませんでした");  // not "allowed": dropped
    settleChecks(*c);
    // The microphone was switched off before the held check began. The late result is dropped, so
    // this flag can have changed only through the pending check.
    EXPECT_FALSE(c->microphoneAllowed());  // the pending check ran and was applied
}

TEST_F(ControllerTest, AutomaticCheckThatTimesOutQueuesItsOwnRetry) {
    auto c = make();
    settleChecks(*c);
    const int before = probes.calls.load();
    probes.hold = true;
    c->enqueuePermissionCheck(Kind::automatic, false, {});
    queue.advance(3s);
    EXPECT_TRUE(c->hasPendingPermissionCheck());
    probes.hold = false;
    // The probes were called twice since the counter was read, once by the check that timed out
    // and once by its retry. Waiting for the count as well as for an idle runner avoids stopping
    // between the two.
    ASSERT_TRUE(queue.runUntil([&] { return probes.calls.load() == before + 2 && !c->permissionChecks().working(); },
                               10s));
    EXPECT_EQ(c->permissionChecks().phase(), BoundedCheckPhase::complete);
    EXPECT_EQ(c->permissionCheckFeedback(), PermissionCheckFeedback{});  // automatic checks never touch it
}

TEST_F(ControllerTest, CancelledUserRecheckKeepsTheOldFlags) {
    auto c = make();
    settleChecks(*c);
    probes.hold = true;
    // The held check would report accessibility as refused. After the cancellation its answer must
    // be ignored, so the flag keeps the value from the first check.
    probes.accessibility = false;
    c->enqueuePermissionCheck(Kind::input, true, {});
    c->cancelPermissionChecks(false);
    EXPECT_EQ(c->permissionCheckFeedback().outcome, PermissionCheckFeedback::Outcome::cancelled);
    probes.hold = false;
    settleChecks(*c);
    EXPECT_TRUE(c->accessibilityAllowed());
    EXPECT_EQ(c->permissionCheckMessage(), "確認を取り消しました");
}

TEST_F(ControllerTest, WarmUpLoadsFlashesReadyAndUnloadsAfterThreeMinutes) {
    // An existing model file is what makes a warm-up worthwhile. It starts after the first
    // permission check, and loading then shows the indicator.
    stored.modelPaths = {{"whisperTurbo", modelFile().string()}};
    auto c = make();
    settleChecks(*c);
    ASSERT_TRUE(queue.runUntil([&] { return c->readyFlash(); }, 10s));
    EXPECT_TRUE(c->warmingUp());
    EXPECT_EQ(c->modelStatus(), "読み込み済み · このコンピューターで処理");
    EXPECT_EQ(c->hudText(), "準備完了");
    EXPECT_EQ(recorder.shows, 1);
    // The ready flash lasts 1200 ms. The indicator and the warming-up flag end together with it,
    // while the engine stays loaded.
    queue.advance(1200ms);
    EXPECT_FALSE(c->readyFlash());
    EXPECT_FALSE(c->warmingUp());
    EXPECT_EQ(recorder.hides, 1);
    ASSERT_EQ(engineFactory.count(), 1u);
    EXPECT_EQ(engineFactory.engine(0)->loads.load(), 1);
    // Released 180 s after construction (lastUse), not after the warm-up.
    queue.advanceTo(Platform::TimePoint{} + 179s);
    EXPECT_EQ(engineFactory.engine(0)->unloads.load(), 0);
    queue.advanceTo(Platform::TimePoint{} + 180s);
    ASSERT_TRUE(queue.runUntil([&] { return c->modelStatus() == "待機中 · モデル未読み込み"; }, 10s));
    EXPECT_EQ(engineFactory.engine(0)->unloads.load(), 1);
    EXPECT_FALSE(c->maintenanceBusy());
}

TEST_F(ControllerTest, WarmUpIsSkippedWhereItWouldBeWasted) {
    struct Case {
        const char* name;
        std::function<void(AppSettings&)> prepare;
        bool diagnostic;
    };
    const Case cases[] = {
        {"every session", [this](AppSettings& s) {
             s.modelPaths = {{"whisperTurbo", modelFile().string()}};
             s.memoryPolicy = VoiceCore::MemoryPolicy::everySession;
         }, false},
        {"cloud", [this](AppSettings& s) {
             // A key is supplied so that the cloud engine counts as usable; what prevents the
             // warm-up is that there is no local model to load.
             s.engine = EngineID::soniox;
             cloudKey = "key";
         }, false},
        {"no model", [](AppSettings&) {}, false},
        {"missing file", [](AppSettings& s) { s.modelPaths = {{"whisperTurbo", "/no/such/model.bin"}}; }, false},
        {"test mode", [](AppSettings&) {}, true},
    };
    for (const auto& k : cases) {
        stored = AppSettings();
        k.prepare(stored);
        auto c = make(k.diagnostic);
        settleChecks(*c);
        queue.runReady();
        EXPECT_FALSE(c->warmingUp()) << k.name;
        // The shows counter is not reset between rows, so a single warm-up in any row would also
        // fail the rows after it.
        EXPECT_EQ(recorder.shows, 0) << k.name;
        EXPECT_EQ(engineFactory.count(), 0u) << k.name;
    }
}

TEST_F(ControllerTest, RecognizerProblems) {
    struct Case {
        EngineID engine;
        std::optional<std::string> path, key, problem;
    };
    // Cloud engines need a key and local ones need a chosen path that exists on disk. The two
    // failures of a local engine have different texts, because one asks for a choice and the other
    // for a new download.
    const Case cases[] = {
        {EngineID::soniox, std::nullopt, std::nullopt, "Soniox のAPIキーが設定されていません"},
        {EngineID::openAICompatible, std::nullopt, std::nullopt, "OpenAI 互換 API のAPIキーが設定されていません"},
        {EngineID::soniox, std::nullopt, "k", std::nullopt},
        {EngineID::qwen06, std::nullopt, std::nullopt, "音声認識モデルが選ばれていません"},
        {EngineID::whisperTurbo, "/gone", std::nullopt,
         "音声認識モデルのファイルが見つかりません。設定の「モデル」で取得し直してください"},
        {EngineID::whisperTurbo, "", std::nullopt, std::nullopt},  // "" stands for an existing file
    };
    auto c = make(true);
    for (const auto& k : cases) {
        AppSettings s;
        s.engine = k.engine;
        if (k.path)
            s.modelPaths[std::string(VoiceCore::rawValue(k.engine))] = k.path->empty() ? modelFile().string() : *k.path;
        // Set before the settings, so the key is in place when the controller reacts to them.
        cloudKey = k.key;
        c->setSettings(s);
        EXPECT_EQ(c->recognizerProblem(), k.problem) << VoiceCore::rawValue(k.engine);
    }
}

TEST_F(ControllerTest, MemoryPolicyChangesReplanAndRetrySamplesArePurged) {
    stored.memoryPolicy = VoiceCore::MemoryPolicy::keepLoaded;
    auto c = make();
    settleChecks(*c);
    c->samplesForRetry() = {0.1f, 0.2f};
    c->scheduleUnload();
    // The timer fires under keepLoaded as well: it removes the audio samples kept for a retry but
    // leaves the engines alone.
    queue.advance(180s);
    EXPECT_TRUE(c->samplesForRetry().empty());  // purged under every policy
    EXPECT_EQ(c->modelStatus(), "モデルを選択してください");  // keepLoaded: nothing released

    // The release ends on the engine's thread and can come back within the same turn of
    // the queue: what the controller was while it ran is read from its changes.
    std::vector<std::pair<bool, bool>> maintenance;  // maintenanceBusy, isBusy at each change
    const auto watch = QObject::connect(c.get(), &AppController::maintenanceBusyChanged,
                                        [&] { maintenance.emplace_back(c->maintenanceBusy(), c->isBusy()); });
    auto s = c->settings();
    s.memoryPolicy = VoiceCore::MemoryPolicy::auto3min;  // long after the last use: releases at once
    c->setSettings(s);
    queue.runReady();
    ASSERT_TRUE(queue.runUntil([&] { return !c->maintenanceBusy(); }, 10s));
    // The lambda writes to a local vector that is destroyed before the controller, and unloadNow()
    // below changes the same property again, so the connection is cut here.
    QObject::disconnect(watch);
    // Exactly two changes, busy during the release and free afterwards, with isBusy following
    // maintenanceBusy each time.
    EXPECT_EQ(maintenance, (std::vector<std::pair<bool, bool>>{{true, true}, {false, false}}));
    EXPECT_EQ(c->modelStatus(), "待機中 · モデル未読み込み");

    c->samplesForRetry() = {0.3f};
    // While transcribing, the samples and the engine may still be in use, so a request to unload
    // must leave both in place. The same call in the idle state clears the samples at once and
    // finishes the release later.
    c->setState(State::transcribing);
    c->unloadNow();  // busy: nothing
    EXPECT_FALSE(c->samplesForRetry().empty());
    c->setState(State::idle);
    c->unloadNow();
    EXPECT_TRUE(c->samplesForRetry().empty());
    ASSERT_TRUE(queue.runUntil([&] { return !c->maintenanceBusy(); }, 10s));
    EXPECT_EQ(c->modelStatus(), "モデルをメモリから解放しました");
}

TEST_F(ControllerTest, IndicatorHidesAfterTheOutcomeDelays) {
    auto c = make(true);
    struct Case {
        State state;
        bool inputRequested;
        Platform::Duration delay;
    };
    // The delay depends on the outcome: 1.6 s after a requested input, 6 s when the text was only
    // shown, and 8 s for a failure. The checks one millisecond before and at the limit fix each
    // value exactly.
    for (const Case& k : {Case{State::completed, true, 1600ms}, Case{State::completed, false, 6s},
                          Case{State::failed, false, 8s}}) {
        recorder.hides = 0;
        c->setLastInputRequested(k.inputRequested);
        c->setState(k.state);
        if (k.state == State::completed)
            c->scheduleCompletedHUDHide();
        else
            c->dismissFailedHUDLater();
        queue.advance(k.delay - 1ms);
        EXPECT_EQ(recorder.hides, 0);
        queue.advance(1ms);
        EXPECT_EQ(recorder.hides, 1);
        c->setState(State::idle);
    }
    // A newer session within the delay keeps the indicator.
    recorder.hides = 0;
    // The state moves on to loading before the 8 s are over. The timer still expires, but it must
    // not hide the indicator that now belongs to the new session.
    c->setState(State::failed);
    c->dismissFailedHUDLater();
    c->setState(State::loading);
    queue.advance(8s);
    EXPECT_EQ(recorder.hides, 0);
    // Scheduling twice leaves the second, with its own delay.
    c->setState(State::completed);
    c->setLastInputRequested(false);
    // The first call would hide after 6 s and the second after 1.6 s. One hide at 1.6 s and none
    // in the next 6 s shows that the second replaced the first.
    c->scheduleCompletedHUDHide();
    c->setLastInputRequested(true);
    c->scheduleCompletedHUDHide();
    queue.advance(1600ms);
    EXPECT_EQ(recorder.hides, 1);
    queue.advance(6s);
    EXPECT_EQ(recorder.hides, 1);
}

TEST_F(ControllerTest, InsertionBlockSummaryAndFailureTab) {
    using VoiceCore::InputDiagnostic;
    auto c = make(true);
    EXPECT_FALSE(c->insertionBlockSummary());
    VoiceCore::InputDiagnosticSession session(1, "1");
    auto event = [](InputDiagnostic::Code code) {
        return InputDiagnostic(InputDiagnostic::Stage::capture, code);
    };
    session.append(event(InputDiagnostic::Code::captured));
    c->setInputDiagnostic(session);
    EXPECT_EQ(c->insertionBlockSummary(), "captured");
    VoiceCore::InputActivityReport old, last;
    // One observation is altered and copied again for each entry; the vectors hold copies, so
    // later changes do not reach the entries already stored.
    VoiceCore::InputActivityObservation o;
    o.invalidated = true;
    o.kind = VoiceCore::InputActivityObservation::Kind::scroll;
    old.observations = {o};
    o.kind = VoiceCore::InputActivityObservation::Kind::keyDown;
    last.observations = {o};
    o.kind = VoiceCore::InputActivityObservation::Kind::mouseDown;
    last.observations.push_back(o);
    o.invalidated = false;
    o.kind = VoiceCore::InputActivityObservation::Kind::keyUp;
    last.observations.push_back(o);
    auto withOld = event(InputDiagnostic::Code::captured);
    withOld.activityReport = old;
    auto withLast = event(InputDiagnostic::Code::captured);
    withLast.activityReport = last;
    // Five events become three steps, because the repeated captured codes collapse into one. The
    // bracket is taken from the last event that has an activity report, so the older scroll is
    // left out, and it lists invalidating observations only, which excludes keyUp.
    c->setInputDiagnostic(VoiceCore::InputDiagnosticSession(
        session.id, session.startedAt, 1, "1",
        {withOld, event(InputDiagnostic::Code::captured), withLast, event(InputDiagnostic::Code::recognized),
         event(InputDiagnostic::Code::saved)}));
    EXPECT_EQ(c->insertionBlockSummary(), "captured > recognized > saved [keyDown,mouseDown]");

    // An unset failure tab opens the first tab, 0. Both the pending tab and the request are set,
    // so a settings window can pick up the tab whether it is opened now or already exists.
    for (auto [tab, expected] : {std::pair{std::optional<int>(3), 3}, std::pair{std::optional<int>(), 0}}) {
        recorder.calls.clear();
        c->setFailureSettingsTab(tab);
        c->openSettingsForFailure();
        EXPECT_EQ(c->pendingSettingsTab(), expected);
        EXPECT_EQ(c->settingsTabRequest(), expected);
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"window 設定"});
    }
}

TEST_F(ControllerTest, ShutdownTwice) {
    auto c = make();
    settleChecks(*c);
    ASSERT_TRUE(c->shortcutAvailable());
    // Shutdown is called in the worst case: one check held, a second one pending with a
    // continuation, and a recording in progress. The continuation reports a failure if it ever
    // runs.
    probes.hold = true;
    c->enqueuePermissionCheck(Kind::automatic, false, {});
    c->enqueuePermissionCheck(Kind::input, true, [] { ADD_FAILURE() << "dropped continuation ran"; });
    c->setState(State::recording);
    recorder.calls.clear();
    c->shutdown();
    c->shutdown();
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_FALSE(c->hasPendingPermissionCheck());
    // The runner reads as idle although the held query has not returned; its result no longer
    // counts.
    EXPECT_EQ(c->permissionChecks().phase(), BoundedCheckPhase::idle);
    EXPECT_FALSE(c->shortcut().tapEnabled());
    // The dictation's cancel runs the probe's clean-up once more (harmless when none is left).
    EXPECT_EQ(recorder.calls, (std::vector<std::string>{"cancel download", "probe cleanup", "probe cleanup",
                                                        "cancel download", "probe cleanup", "probe cleanup"}));
    // The held query must be let go and waited for before the test ends, since it still uses the
    // fixture's probes. This also gives the dropped continuation a chance to show itself.
    probes.hold = false;
    settleChecks(*c);
}

TEST_F(ControllerTest, DebugReportOfADefaultRecord) {
    auto c = make(true);
    auto lines = [&] {
        std::vector<std::string> out;
        std::string report = c->debugReport(), line;
        std::istringstream in(report);
        while (std::getline(in, line))
            out.push_back(line);
        // Checked on the report itself because getline swallows a final line break, which the list
        // of lines would therefore not reveal.
        EXPECT_NE(report.back(), '\n');
        return out;
    };
    auto report = lines();
    // Stops the test if the count is wrong, as the expectations below index the vector up to 20.
    ASSERT_EQ(report.size(), 21u);
    EXPECT_EQ(report[0], "Hushwright v— (—)");
    EXPECT_EQ(report[4], "状態: idle · キーを押して話してください");
    EXPECT_EQ(report[5], "使用モデル: Whisper large-v3-turbo · 保持: auto3min");
    EXPECT_EQ(report[7], "  Soniox: stt-rt-v5 [キー未設定]");
    EXPECT_EQ(report[8], "  OpenAI 互換 API: gpt-4o-transcribe [キー未設定] https://api.openai.com/v1");
    EXPECT_EQ(report[9], "  Whisper large-v3-turbo: 未設定");
    EXPECT_EQ(report[10], "  Qwen3-ASR 0.6B: 未設定");
    EXPECT_EQ(report[11], "  Qwen3-ASR 1.7B: 未設定");
    EXPECT_EQ(report[13], "録音キー: Fn · 押している間 · 自動入力: オン");
    EXPECT_EQ(report[14], "キー監視: 停止");
    // A diagnostic controller has run no check, so all three permissions are reported as not
    // granted.
    EXPECT_EQ(report[15], "マイク: 未許可 · アクセシビリティ: 未許可 · 入力監視: 未許可");
    EXPECT_EQ(report[16], "履歴の保存先: 正常");
    EXPECT_EQ(report[18], "アップデートの自動確認: オン · 最終確認: 未確認");
    EXPECT_EQ(report[19], "利用可能な更新: なし");
    EXPECT_EQ(report[20], "直近のSoniox計測(ms): なし");

    AppSettings s;
    // Credentials in front of the host and the query after the path have to disappear from the
    // report; only scheme, host and path remain. The last expectation searches the whole text, in
    // case another line repeats the address.
    s.cloudBaseURL = "https://me:pw@llm.example/v1?key=sk-secret";
    // For the cloud engine this entry is a model name rather than a path, so it is printed as it
    // stands and not looked up on disk. The local entry is looked up, and its line gains the
    // missing-file mark.
    s.modelPaths = {{"whisperTurbo", "/home/nobody-here/gone.bin"}, {"soniox", "stt-rt-v9"}};
    cloudKey = "sk";
    c->setSettings(s);
    c->setStorageError(std::string("ローカル履歴を保存できません: disk I/O error"));
    report = lines();
    EXPECT_EQ(report[7], "  Soniox: stt-rt-v9 [キー設定済み]");
    EXPECT_EQ(report[8], "  OpenAI 互換 API: gpt-4o-transcribe [キー設定済み] https://llm.example/v1");
    EXPECT_EQ(report[9], "  Whisper large-v3-turbo: /home/nobody-here/gone.bin [ファイルなし]");
    EXPECT_EQ(report[16], "履歴の保存先: エラー: ローカル履歴を保存できません: disk I/O error");
    EXPECT_EQ(c->debugReport().find("sk-secret"), std::string::npos);
}

} // namespace
