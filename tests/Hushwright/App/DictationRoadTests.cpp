// The dictation road through the controller with fakes around it: a scripted
// microphone, a scripted local engine, an in-memory desktop with a text field,
// and a real store in a temporary folder. Time runs on the virtual clock.
#include "Hushwright/App/AppController.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "DictationRoadFakes.h"
#include "Hushwright/Input/SafeInsertion.h"
#include "Platform/ManualMainQueue.h"
#include "support/ModelFixtures.h"

using Hushwright::AppController;
using Hushwright::AppSettings;
using State = Hushwright::AppController::State;
using Code = VoiceCore::InputDiagnostic::Code;
using VoiceCore::InsertionResult;
using namespace std::chrono_literals;

namespace {

using ControllerTesting::speech;

class RoadTest : public ::testing::Test, protected ControllerTesting::RoadFakes {
protected:
    void SetUp() override {
        input.onPaste = [this](std::int32_t to) {
            if (!consumePastes)
                return;
            if (auto text = board.readText())
                pasted.push_back(*text);
            desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange, {5, 0});
        };
        stored.modelPaths = {{"whisperTurbo", modelFile().string()}};
        stored.memoryPolicy = VoiceCore::MemoryPolicy::everySession;  // no warm-up at launch
    }

    std::unique_ptr<AppController> make() {
        auto services = RoadFakes::services(queue);
        services.factory.makePreviewEngines = [this] {
            return std::make_unique<Hushwright::EngineRouter>(queue, true, previewEngines.factory());
        };
        services.factory.makeRecordingPreview = [this] {
            return std::make_unique<Hushwright::RecordingPreview>(queue);
        };
        services.sounds = &recorder;
        services.loadSettings = [this] { return stored; };
        services.openStore = [this] { return std::make_unique<Hushwright::LocalStore>(storePath()); };
        if (adjust)
            adjust(services);
        auto c = std::make_unique<AppController>(std::move(services), false);
        EXPECT_TRUE(queue.runUntil([&] { return !c->permissionChecks().working(); }, 10s));
        EXPECT_TRUE(c->shortcutAvailable());
        // Let the launch-time unload plan of this memory policy settle.
        EXPECT_TRUE(queue.runUntil([&] { return !c->isBusy(); }, 10s));
        return c;
    }

    std::filesystem::path storePath() const { return folder.path() / "store"; }
    std::filesystem::path modelFile() {
        auto file = folder.path() / "ggml.bin";
        if (!std::filesystem::exists(file))
            ModelFixtures::writeFile(file, "model");
        return file;
    }

    // Runs the queue, moving the virtual clock in 10 ms steps, until `done` holds.
    bool drive(const std::function<bool()>& done, std::chrono::seconds virtualLimit = 30s) {
        for (auto moved = 0ms; moved < virtualLimit; moved += 10ms) {
            if (queue.runUntil(done, 20ms))
                return true;
            queue.advance(10ms);
        }
        return done();
    }

    // Waits out the model release that follows every dictation under this memory policy.
    void settle(AppController& c) { ASSERT_TRUE(queue.runUntil([&] { return !c.isBusy(); }, 10s)); }

    // Press, speak, release.
    void dictate(AppController& c, std::vector<float> samples = speech()) {
        settle(c);
        c.shortcut().onDown();
        ASSERT_EQ(c.state(), State::recording) << c.statusMessage();
        microphone->deliverMono(samples);
        c.shortcut().onUp();
    }

    // The stored rows with their insertion results, newest first.
    std::vector<VoiceCore::TranscriptRecord> storedRecords() {
        return Hushwright::LocalStore(storePath()).records();
    }

    std::vector<Code> codes(const AppController& c) const {
        std::vector<Code> out;
        if (c.inputDiagnostic())
            for (const auto& event : c.inputDiagnostic()->events())
                if (event.code != Code::focusMatched)
                    out.push_back(event.code);
        return out;
    }

    ModelFixtures::TemporaryFolder folder;
    Platform::ManualMainQueue queue;
    TestSupport::FakeEngineFactory previewEngines;
    AppSettings stored;
    bool consumePastes = true;
    std::vector<std::string> pasted;
    std::function<void(Hushwright::ControllerServices&)> adjust;
};

TEST_F(RoadTest, HoldDictationIsRecognisedStoredTwiceAndPasted) {
    engines.setDefault({.text = "えーと、こんにちは"});
    auto c = make();
    c->shortcut().onDown();
    EXPECT_EQ(c->state(), State::recording);
    EXPECT_EQ(c->statusMessage(), "聞いています。キーを離すと文字にします");
    EXPECT_EQ(c->microphoneName(), "Fake Microphone");
    microphone->deliverMono(speech());
    c->shortcut().onDown();  // a repeated press while recording in hold mode is ignored
    EXPECT_EQ(c->state(), State::recording);
    c->shortcut().onUp();
    EXPECT_EQ(c->state(), State::loading);
    EXPECT_EQ(c->statusMessage(), "ローカルモデルを読み込んでいます");
    EXPECT_TRUE(c->isBusy());
    c->shortcut().onDown();  // a press while busy is ignored
    EXPECT_EQ(c->state(), State::loading);

    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
    EXPECT_EQ(c->lastText(), "こんにちは");  // fillers removed
    EXPECT_EQ(pasted, std::vector<std::string>{"こんにちは"});
    EXPECT_EQ(board.readText(), "user text");  // the user's clipboard came back
    EXPECT_EQ(c->lastInsertionResult(), InsertionResult::inserted);  // the field's caret moved by the text
    EXPECT_TRUE(c->lastInputRequested());
    EXPECT_EQ(c->statusMessage(), "文字起こしを保存しました");
    EXPECT_TRUE(c->samplesForRetry().empty());
    EXPECT_FALSE(c->gate().current());

    auto rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);  // one id, saved twice
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::inserted);
    EXPECT_EQ(rows[0].finalText, "こんにちは");
    EXPECT_EQ(rows[0].initialFinalText, "こんにちは");
    EXPECT_EQ(rows[0].sourceAppBundleID, "org.example.Notes");
    EXPECT_EQ(rows[0].modelPath, modelFile().string());
    ASSERT_EQ(c->records().size(), 1u);
    EXPECT_EQ(c->records()[0].id, rows[0].id);

    auto trail = codes(*c);
    ASSERT_GE(trail.size(), 4u);
    EXPECT_EQ(trail.front(), Code::captured);
    EXPECT_NE(std::find(trail.begin(), trail.end(), Code::recognized), trail.end());
    EXPECT_NE(std::find(trail.begin(), trail.end(), Code::saved), trail.end());
    EXPECT_NE(std::find(trail.begin(), trail.end(), Code::pasteRequested), trail.end());
    EXPECT_EQ(recorder.calls[0], "play Tink 0.3");
    EXPECT_EQ(recorder.calls.back(), "play Pop 0.3");

    // The first save held notAttempted: its row was replaced, never duplicated.
    ASSERT_EQ(engines.count(), 1u);
    EXPECT_EQ(engines.engine(0)->calls().size(), 1u);
    EXPECT_EQ(engines.engine(0)->calls()[0].sampleCount, 16'000u);
}

TEST_F(RoadTest, ToggleModeStopsOnTheSecondPress) {
    stored.recordingMode = VoiceCore::RecordingMode::toggle;
    auto c = make();
    c->shortcut().onDown();
    EXPECT_EQ(c->statusMessage(), "聞いています。もう一度キーを押すと文字にします");
    microphone->deliverMono(speech());
    c->shortcut().onUp();
    EXPECT_EQ(c->state(), State::recording);
    c->shortcut().onDown();
    EXPECT_EQ(c->state(), State::loading);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
}

// The recording key told by a compositor binding or a desktop shortcut
// (`--recording-key`): press and release are the key's edges; a toggle starts
// when idle and ends the recording in either recording mode.
TEST_F(RoadTest, RecordingKeySignalsFromOutsideTheTapStartAndEndARecording) {
    using Signal = AppController::KeySignal;
    using Route = Hushwright::ShortcutMonitor::Route;
    struct Case {
        const char* name;
        VoiceCore::RecordingMode mode;
        Signal start, end;
    };
    const std::vector<Case> cases = {
        {"press and release, hold", VoiceCore::RecordingMode::hold, Signal::press, Signal::release},
        {"toggle twice, hold", VoiceCore::RecordingMode::hold, Signal::toggle, Signal::toggle},
        {"toggle twice, toggle mode", VoiceCore::RecordingMode::toggle, Signal::toggle, Signal::toggle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored.recordingMode = c.mode;
        auto controller = make();
        controller->recordingKeySignal(Route::command, c.start);
        ASSERT_EQ(controller->state(), State::recording) << controller->statusMessage();
        microphone->deliverMono(speech());
        controller->recordingKeySignal(Route::command, c.end);
        EXPECT_NE(controller->state(), State::recording);
        ASSERT_TRUE(drive([&] { return !controller->jobRunning(); }));
        EXPECT_EQ(controller->state(), State::completed);
        EXPECT_FALSE(controller->shortcut().pressed()) << "no press is left held";
        settle(*controller);
        // The next toggle starts again.
        controller->recordingKeySignal(Route::command, Signal::toggle);
        EXPECT_EQ(controller->state(), State::recording);
        controller->recordingKeySignal(Route::command, Signal::toggle);
        ASSERT_TRUE(drive([&] { return !controller->jobRunning(); }));
    }
}

// On Wayland the tap sees only XWayland windows: the key counts as watched
// everywhere only once a route that every window reaches has shown itself.
TEST_F(RoadTest, OnWaylandTheKeyIsGrantedOnlyWithARouteForEveryWindow) {
    adjust = [](Hushwright::ControllerServices& services) {
        services.routes.session.kind = Platform::Linux::SessionKind::waylandWithXWayland;
    };
    auto c = make();
    ASSERT_TRUE(c->permissionEvidence().keyboardTapEnabled);
    EXPECT_FALSE(c->keyMonitoringGranted());
    EXPECT_NE(c->currentInputMonitoringStatus().find("XWayland のウィンドウでだけ"), std::string::npos)
        << c->currentInputMonitoringStatus();
    // Any message of the binding shows it runs (a release alone starts nothing).
    c->recordingKeySignal(Hushwright::ShortcutMonitor::Route::command, AppController::KeySignal::release);
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_TRUE(c->keyMonitoringGranted());
    EXPECT_EQ(c->currentInputMonitoringStatus(), "Wayland：コンポジターのキー割り当てから受け取っています");
}

TEST_F(RoadTest, RefusalsInOrderKeepThePreviousSession) {
    struct Case {
        const char* name;
        std::function<void(RoadTest&, AppController&)> arrange;
        std::string message;
        int tab;
    };
    const std::vector<Case> cases = {
        {"tap not running and microphone not allowed",
         [](RoadTest&, AppController& c) {
             c.shortcut().stop();
             c.setShortcutAvailable(false);
             c.setMicrophoneAllowed(false);
         },
         "OS事前判定では許可ありですが、キー監視は動作していません。録音せずキー反応を確認してください", 3},
        {"no microphone", [](RoadTest&, AppController& c) { c.setMicrophoneAllowed(false); },
         "録音に使えるマイクが見つかりません。入力デバイスを確認してください。", 3},
        {"store error", [](RoadTest&, AppController& c) { c.setStorageError(std::string("disk")); },
         "履歴の保存先を開けないため録音できません", 4},
        {"no model",
         [](RoadTest&, AppController& c) {
             auto s = c.settings();
             s.modelPaths.clear();
             c.setSettings(s);
         },
         "音声認識モデルが選ばれていません", 2},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto c = make();
        c->setLastText("前回の結果");
        c->samplesForRetry() = {0.5f};
        test.arrange(*this, *c);
        recorder.calls.clear();
        c->shortcut().onDown();
        EXPECT_EQ(c->state(), State::failed);
        EXPECT_EQ(c->statusMessage(), test.message);
        EXPECT_EQ(c->failureSettingsTab(), test.tab);
        EXPECT_EQ(c->lastText(), "前回の結果");
        EXPECT_EQ(c->samplesForRetry(), std::vector<float>{0.5f});
        EXPECT_EQ(recorder.calls, std::vector<std::string>{"play Funk 0.3"});
        const int hides = recorder.hides;
        queue.advance(8s);
        EXPECT_EQ(recorder.hides, hides + 1);
        queue.runUntil([&] { return !c->permissionChecks().working(); }, 10s);
    }
}

TEST_F(RoadTest, ShortOrSilentRecordingsFailWithTheirMessage) {
    const std::vector<std::pair<std::vector<float>, std::string>> cases = {
        {std::vector<float>(3'999, 0.3f), "録音が短すぎます。もう一度話してください。"},
        {std::vector<float>(16'000, 0.001f), "音声が小さいか無音のため、文字起こししていません。マイクを確認してください。"},
    };
    auto c = make();
    for (const auto& [samples, message] : cases) {
        dictate(*c, samples);
        EXPECT_EQ(c->state(), State::failed);
        EXPECT_EQ(c->statusMessage(), message);
        EXPECT_FALSE(c->jobRunning());
        EXPECT_TRUE(c->samplesForRetry().empty());
        // The indicator's pill says so for its time, then goes.
        const int hides = recorder.hides;
        queue.advance(7s);
        EXPECT_EQ(recorder.hides, hides);
        queue.advance(1s);
        EXPECT_EQ(recorder.hides, hides + 1);
    }
    EXPECT_EQ(engines.count() ? engines.engine(0)->calls().size() : 0u, 0u);
}

TEST_F(RoadTest, TheTimeLimitEndsARecordingOnceAndALateReleaseDoesNothing) {
    auto c = make();
    c->shortcut().onDown();
    microphone->deliverMono(speech());
    queue.advance(119s);
    EXPECT_EQ(c->state(), State::recording);
    queue.advance(1s);
    EXPECT_NE(c->state(), State::recording);
    c->shortcut().onUp();
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
    EXPECT_EQ(storedRecords().size(), 1u);
}

TEST_F(RoadTest, CancelWhileRecordingWhileTranscribingAndFromSleep) {
    // Every engine recognises until cancelled: the press-time load of the first
    // recording may finish after its unload, and its engine then serves the second.
    engines.setDefault({.runUntilCancelled = true});
    auto c = make();
    // While recording: nothing is recognised.
    c->shortcut().onDown();
    microphone->deliverMono(speech());
    c->cancel();
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_EQ(c->statusMessage(), "待機中");
    EXPECT_FALSE(microphone->running);
    queue.advance(1s);
    EXPECT_EQ(c->level(), 0.f);

    // While transcribing: cancelling, then idle when the aborted job ends.
    dictate(*c);
    ASSERT_TRUE(drive([&] { return c->state() == State::transcribing; }));
    c->cancel();
    EXPECT_EQ(c->state(), State::cancelling);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_EQ(c->statusMessage(), "キャンセルしました");
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(codes(*c).back(), Code::cancelled);

    // A sleep notice ends a recording too.
    settle(*c);
    c->shortcut().onDown();
    ASSERT_EQ(c->state(), State::recording);
    c->systemWillSleep();
    queue.runReady();
    EXPECT_EQ(c->state(), State::idle);
}

TEST_F(RoadTest, AnEngineThatThrowsFailsWithItsMessage) {
    engines.setDefault({.transcribeError = std::make_exception_ptr(Hushwright::EngineError::inferenceFailed(-3))});
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::failed);
    EXPECT_EQ(c->statusMessage(), "音声認識に失敗しました（-3）。再試行できます");
    EXPECT_EQ(c->samplesForRetry().size(), 16'000u);
    EXPECT_TRUE(storedRecords().empty());
    EXPECT_EQ(codes(*c).back(), Code::recognitionFailed);
    const int hides = recorder.hides;
    queue.advance(8s);
    EXPECT_EQ(recorder.hides, hides + 1);
}

TEST_F(RoadTest, AFailedLoadKeepsTheSamplesAndTheRetryIsCopyOnly) {
    // The job joins the load started at the press, which fails; the retry's load succeeds.
    // The load is held until the job has joined it: failing earlier, the job would load afresh.
    engines.script({.holdLoad = true,
                    .loadError = std::make_exception_ptr(Hushwright::EngineError::loadFailed("broken"))});
    engines.setDefault({.text = "二度目の認識"});
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return c->jobRunning(); }));
    ASSERT_TRUE(engines.waitForEngines(1));
    EXPECT_EQ(c->state(), State::loading);
    engines.engine(0)->loadRelease.open();
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(engines.engine(0)->loads.load(), 1);
    EXPECT_EQ(c->state(), State::failed);
    EXPECT_EQ(c->statusMessage(), "モデルを読み込めませんでした: broken");
    ASSERT_EQ(c->samplesForRetry().size(), 16'000u);

    settle(*c);
    c->retry();
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
    EXPECT_EQ(c->lastText(), "二度目の認識");
    EXPECT_EQ(c->lastInsertionResult(), InsertionResult::copyOnly);
    EXPECT_EQ(c->blockedReason(), "再試行の結果は、確認してコピーしてください");
    EXPECT_TRUE(pasted.empty());
    EXPECT_EQ(storedRecords().front().insertionResult, InsertionResult::copyOnly);
    c->retry();  // a stored dictation cannot be retried
    EXPECT_FALSE(c->jobRunning());
}

TEST_F(RoadTest, AStoreThatFailsBeforeTheFirstSaveDeliversNothing) {
    auto c = make();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((storePath() / "history.sqlite3").c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "DROP TABLE transcripts", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    dictate(*c);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::failed);
    ASSERT_TRUE(c->storageError());
    EXPECT_EQ(c->statusMessage(), *c->storageError());
    EXPECT_EQ(c->statusMessage().rfind("ローカル履歴を保存できません: ", 0), 0u);
    EXPECT_TRUE(pasted.empty());
    EXPECT_EQ(c->samplesForRetry().size(), 16'000u);  // kept for a retry
    auto trail = codes(*c);
    ASSERT_GE(trail.size(), 2u);
    EXPECT_EQ(trail[trail.size() - 2], Code::storageFailed);
    EXPECT_EQ(trail.back(), Code::recognitionFailed);
}

TEST_F(RoadTest, ANewRecordingDuringTheReceiptWaitKeepsItsOwnState) {
    consumePastes = false;  // no receipt: the old job waits the full 8 seconds
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return c->state() == State::completed; }));
    EXPECT_TRUE(c->jobRunning());  // completed as soon as the paste was dispatched
    EXPECT_EQ(c->lastInsertionResult(), InsertionResult::pasteSentUnverified);
    c->shortcut().onDown();
    ASSERT_EQ(c->state(), State::recording);
    const std::string status = c->statusMessage();
    queue.advance(9s);
    queue.runUntil([&] { return !c->jobRunning(); }, 2s);
    EXPECT_EQ(c->state(), State::recording);  // the old job's completion changed nothing
    EXPECT_EQ(c->statusMessage(), status);
    EXPECT_EQ(c->lastInsertionResult(), InsertionResult::pasteSentUnverified);
    EXPECT_FALSE(c->jobRunning());
    // ...but its second save still happened: nobody read its text, so the row says it was not pasted.
    auto rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::copied);
    // The new recording still stops and transcribes.
    microphone->deliverMono(speech());
    consumePastes = true;
    c->shortcut().onUp();
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
    EXPECT_EQ(storedRecords().size(), 2u);
}

TEST_F(RoadTest, ACancelAfterThePasteWentOutShowsTheDelivery) {
    consumePastes = false;
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return c->state() == State::completed; }));
    c->cancel();  // e.g. the popover's cancel during the receipt wait
    EXPECT_EQ(c->state(), State::cancelling);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(c->state(), State::completed);
    EXPECT_NE(c->statusMessage(), "キャンセルしました");
    EXPECT_EQ(c->statusMessage(), Hushwright::SafeInsertionMessages::pasteNotTaken) << "nobody read the text";
    EXPECT_EQ(storedRecords().front().insertionResult, InsertionResult::copied);
}

TEST_F(RoadTest, LateLevelsOfAnEndedCaptureAreDropped) {
    auto c = make();
    c->shortcut().onDown();
    microphone->deliverMono(speech(0.2));
    c->cancel();
    queue.runReady();
    EXPECT_EQ(c->level(), 0.f);
    EXPECT_EQ(c->levelHistory(), std::vector<float>(7, 0.f));
}

// A process killed while the receipt is awaited leaves the row it saved last:
// that row already says the text went out.
TEST_F(RoadTest, TheRowSaysSentAsSoonAsThePasteWentOut) {
    consumePastes = false;  // no receipt: the wait runs its full 8 seconds
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return c->state() == State::completed; }));
    queue.runReady();
    EXPECT_TRUE(c->jobRunning()) << "still awaiting the receipt";
    auto rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::pasteSentUnverified);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    rows = storedRecords();
    ASSERT_EQ(rows.size(), 1u);
    // Nobody read the text: the field never took it, and the row and the status say it waits on the clipboard.
    EXPECT_EQ(rows[0].insertionResult, InsertionResult::copied);
    EXPECT_EQ(rows[0].errorMessage, Hushwright::SafeInsertionMessages::pasteNotTaken);
    EXPECT_EQ(c->statusMessage(), Hushwright::SafeInsertionMessages::pasteNotTaken);
    EXPECT_EQ(c->lastInsertionResult(), InsertionResult::copied);
    EXPECT_EQ(board.readText(), c->lastText()) << "the transcript stays for the user to paste";
}

// The row, the status and the indicator say what the field showed: the text
// at its caret is an insertion; a caret moved by something else is a paste
// nobody can confirm; a read text the field never showed was not pasted.
TEST_F(RoadTest, TheRowSaysWhatTheFieldShowed) {
    namespace Msg = Hushwright::SafeInsertionMessages;
    struct Case {
        const char* what;
        std::int64_t caretAfter; // the text "こんにちは" is 5 UTF-16 units from 0
        InsertionResult result;
        std::string status;
        std::string rowMessage;
        std::string hud;
    };
    const Case cases[] = {
        {"shown at the caret", 5, InsertionResult::inserted, "文字起こしを保存しました", "", "入力を確認しました"},
        {"the caret moved otherwise", 3, InsertionResult::pasteSentUnverified, "文字起こしを保存しました", "",
         "こんにちは"},
        {"never shown", 0, InsertionResult::copied, std::string(Msg::pasteNotShown),
         std::string(Msg::pasteNotShown), "こんにちは"},
    };
    engines.setDefault({.text = "こんにちは"});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        board.copyTextByOther("user text");
        desktop.application(receiverPID).field->setRange(Platform::AXAttribute::selectedTextRange, {0, 0});
        input.onPaste = [this, caret = k.caretAfter](std::int32_t to) {
            board.readText();
            desktop.application(to).field->setRange(Platform::AXAttribute::selectedTextRange, {caret, 0});
        };
        auto c = make();
        dictate(*c);
        ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
        EXPECT_EQ(c->lastInsertionResult(), k.result);
        EXPECT_EQ(c->statusMessage(), k.status);
        EXPECT_EQ(c->hudText(), k.hud);
        const auto row = storedRecords().front();
        EXPECT_EQ(row.insertionResult, k.result);
        EXPECT_EQ(row.errorMessage.value_or(""), k.rowMessage);
        EXPECT_EQ(board.readText(), k.result == InsertionResult::copied ? "こんにちは" : "user text");
        if (k.result == InsertionResult::copied)
            c->restoreClipboard();
    }
}

// After a paste the field never took, the next dictation gives the user's
// clipboard back even when it is refused itself.
TEST_F(RoadTest, TheNextDictationGivesTheClipboardBackThoughItIsRefused) {
    consumePastes = false;
    auto c = make();
    dictate(*c);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    ASSERT_EQ(board.readText(), c->lastText());
    desktop.accessibility.secureInput = true;  // a password prompt holds the keyboard: nothing may be pasted
    dictate(*c);
    ASSERT_TRUE(drive([&] { return !c->jobRunning(); }));
    EXPECT_EQ(storedRecords().front().insertionResult, InsertionResult::copyOnly) << "the second was refused";
    EXPECT_EQ(board.readText(), "user text");
}

// Whatever the paste left on the clipboard, quitting puts the user's own
// contents back and hands them to the clipboard manager once; where none runs,
// or it does not take them, the log says so once, although the stop runs twice
// (the quit item, then the loop's end).
TEST_F(RoadTest, QuittingGivesTheUserTheirClipboardAndHandsItOff) {
    using Platform::ClipboardHandOff;
    struct Case {
        const char* what;
        bool waitOut;  // the receipt wait ended without a receipt, the transcript left on the clipboard
        ClipboardHandOff answer;
    };
    const Case cases[] = {
        {"during the receipt wait", false, ClipboardHandOff::accepted},
        {"after a paste that was never confirmed", true, ClipboardHandOff::accepted},
        {"without a clipboard manager", true, ClipboardHandOff::noManager},
        {"with a manager that does not take it", true, ClipboardHandOff::refused},
    };
    const std::vector<std::vector<std::pair<std::string, std::string>>> user = {{{"UTF8_STRING", "user text"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        consumePastes = false;
        board.copyTextByOther("user text");
        board.handOffAnswer = c.answer;
        board.handedOff.clear();
        std::vector<std::string> logged;
        adjust = [&](Hushwright::ControllerServices& services) {
            services.handOffClipboard = [this] { return board.handOffToManager(3.0); };
            services.log = [&logged](const std::string& line) { logged.push_back(line); };
        };
        auto controller = make();
        dictate(*controller);
        ASSERT_TRUE(drive([&] { return controller->state() == State::completed; }));
        if (c.waitOut) {
            ASSERT_TRUE(drive([&] { return !controller->jobRunning(); }));
            ASSERT_NE(board.contents(), user) << "the transcript stays on the clipboard";
        }
        controller->shutdown();
        controller->shutdown();
        EXPECT_EQ(board.contents(), user);
        ASSERT_EQ(board.handedOff.size(), 1u);
        EXPECT_EQ(board.handedOff.front(), user);
        EXPECT_EQ(logged.size(), c.answer == ClipboardHandOff::accepted ? 0u : 1u);
        ASSERT_TRUE(drive([&] { return !controller->jobRunning(); }));
    }
}

} // namespace
