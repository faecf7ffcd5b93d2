// The controller's choice of recogniser, its dictionary and learning actions
// and the first window of the normal start, against a real store in a temporary folder, a scripted model check
// and a scripted correction judge. Time runs on the virtual clock.
#include "Hushwright/App/AppController.h"
#include "Hushwright/App/FirstWindow.h"

#include <gtest/gtest.h>

#include <deque>

#include "ControllerFakes.h"
#include "Platform/ManualMainQueue.h"
#include "support/FakeKeyEventSource.h"
#include "support/FakeSpeechEngine.h"
#include "support/ModelFixtures.h"

using Hushwright::AppController;
using Hushwright::AppSettings;
using Hushwright::ModelCatalog;
using State = Hushwright::AppController::State;
using VoiceCore::CloudProvider;
using VoiceCore::DictionaryEntry;
using VoiceCore::DictionaryOrigin;
using VoiceCore::EngineID;
using namespace std::chrono_literals;

namespace {

// Gives the entry a fresh random id on each call, so a test that later deletes or compares an
// entry must keep the returned value. The category is 一般 and the entry is enabled; the origin is
// manual unless the caller passes another.
DictionaryEntry entry(std::string reading, std::string replacement,
                      std::optional<DictionaryOrigin> origin = DictionaryOrigin::manual) {
    return {VoiceCore::UUID::random(), std::move(reading), std::move(replacement), "一般", true, origin};
}

// Holds what a controller is built on: the queue, the fakes, the settings and the store folder. A
// test first prepares `stored` and the files in the store, then calls make(), then drives the
// queue until the awaited state is reached. The controllers are locals of the tests, so they are
// destroyed before the fixture members that their services point to.
class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override { stored.memoryPolicy = VoiceCore::MemoryPolicy::everySession; }

    // Wires a controller to the fixture's fakes. With `withStore` false, opening the store throws,
    // which puts the controller in its state without a store. With `settle` true, the queue runs
    // until the first permission check and any startup work are over; a test that holds the probes
    // must pass false, or this wait would run out after 10 s and fail.
    std::unique_ptr<AppController> make(bool withStore = true, bool settle = true) {
        Hushwright::ServiceFactory factory;
        factory.makeShortcutMonitor = [this] { return std::make_unique<Hushwright::ShortcutMonitor>(queue, keys); };
        factory.makeEngines = [this] {
            return std::make_unique<Hushwright::EngineRouter>(queue, true, engines.factory());
        };
        factory.makePreviewEngines = [this] {
            return std::make_unique<Hushwright::EngineRouter>(queue, true, engines.factory());
        };
        factory.makeIndicator = [this] { return std::make_unique<ControllerTesting::IndicatorProxy>(recorder); };
        Hushwright::ControllerServices services{.mainQueue = queue, .factory = std::move(factory)};
        services.probes = &probes;
        services.shell = &recorder;
        services.defaults = &defaults;
        // Hands out a copy of `stored` as it is at the time of the call, so a test changes
        // `stored` before make().
        services.loadSettings = [this] { return stored; };
        services.openStore = [this, withStore]() -> std::unique_ptr<Hushwright::LocalStore> {
            if (!withStore)
                throw Hushwright::StoreError(14, "unable to open database file");
            return std::make_unique<Hushwright::LocalStore>(storePath());
        };
        // Resolved before it is returned, so the availability text is ready without any step by
        // the test.
        services.correctionAvailability = [this] {
            Platform::Promise<std::string> promise(queue);
            promise.resolve("判定できます");
            return promise.future();
        };
        // Reads `modelValid` when the check is made and looks at no file, so paths that do not
        // exist can pass. The count shows whether a refused or cancelled choice got as far as a
        // check.
        services.dictation.inspectModel = [this](EngineID id, const std::string& path) {
            ++inspections;
            return ModelCatalog::Item{id, path, modelValid, modelValid ? "ok" : "フォルダの構成が不完全です", {}};
        };
        // Answers at once with `panelAnswer`; an empty optional stands for a cancelled panel. The
        // engine is noted in both cases.
        services.dictation.chooseModel = [this](EngineID id) -> std::optional<std::filesystem::path> {
            panels.push_back(id);
            return panelAnswer;
        };
        // Keeps the completion instead of calling it, so the test decides when the download ends,
        // even after the controller has been destroyed.
        services.dictation.downloadWhisper = [this](std::function<void(const std::filesystem::path&)> ready) {
            downloadReady = std::move(ready);
        };
        // Leaves the judgement open: the test resolves the promise in `answers` later. The copy in
        // the deque and the returned future share one state, so resolving the copy completes the
        // future the controller waits on. After answering, a test pops the front so that the next
        // question's promise takes its place.
        services.dictation.assessCorrection = [this](const std::string& reading, const std::string&,
                                                     std::stop_token) {
            asked.push_back(reading);
            Platform::Promise<bool> answer(queue);
            answers.push_back(answer);
            return answer.future();
        };
        // The services hold pointers to fixture members and lambdas that capture `this`, so the
        // controller must not outlive the fixture.
        auto c = std::make_unique<AppController>(std::move(services), false);
        if (settle) {
            EXPECT_TRUE(queue.runUntil([&] { return !c->permissionChecks().working() && !c->isBusy(); }, 10s));
        }
        return c;
    }

    // Evidence of `records` records for (reading, replacement), stored as the learning state.
    std::vector<VoiceCore::UUID> learn(Hushwright::CorrectionLearningState& state, const std::string& reading,
                                       const std::string& replacement, int records) {
        // Each observation counts as a separate record because it gets its own id. With three
        // records for Pamuri and Pamuli, the learner proposes one candidate, which is added to
        // `state.candidates`. The ids are returned so that a test can store matching records and
        // delete one of them. Only `state` in memory changes here; saveLearning() writes it.
        std::vector<VoiceCore::UUID> ids;
        for (int i = 0; i < records; ++i) {
            ids.push_back(VoiceCore::UUID::random());
            if (auto proposed = state.learner.observe("これは " + reading + " です", "これは " + replacement + " です",
                                                      ids.back()))
                state.candidates.push_back(*proposed);
        }
        return ids;
    }

    void saveLearning(const Hushwright::CorrectionLearningState& state) {
        // The store is a temporary that is gone at the end of the statement. Call this before
        // make(), so the controller finds the state when it opens the same path.
        Hushwright::LocalStore(storePath()).saveLearningState(state);
    }

    // Shared by the controller's store and by the short-lived stores that tests open to prepare
    // data or to check what was really written.
    std::filesystem::path storePath() const { return folder.path() / "store"; }

    ModelFixtures::TemporaryFolder folder;
    // Declared before `answers`, so the promises made on this queue are destroyed before it.
    Platform::ManualMainQueue queue;
    TestSupport::FakeKeyEventSource keys;
    TestSupport::FakeEngineFactory engines;
    ControllerTesting::FakeProbes probes;
    ControllerTesting::Recorder recorder;
    Platform::MemoryUserDefaults defaults;
    AppSettings stored;
    bool modelValid = true;
    int inspections = 0;
    std::vector<EngineID> panels;
    // Empty means the panel is cancelled.
    std::optional<std::filesystem::path> panelAnswer;
    std::function<void(const std::filesystem::path&)> downloadReady;
    std::vector<std::string> asked;
    std::deque<Platform::Promise<bool>> answers;
};

// --- Model and cloud choice ------------------------------------------------------------------

TEST_F(ActionsTest, AnInvalidModelChangesNothingAndShowsTheCatalogReason) {
    auto c = make();
    // A copy, so the comparison after the refused choice is against the values from before it.
    const auto before = c->settings();
    modelValid = false;
    c->selectInstalledModel(EngineID::qwen06, (folder.path() / "qwen").string());
    // The busy flag and the status are set inside the call itself, before the queue has run; this
    // is what lets other tests use a pending check to make the controller busy.
    EXPECT_TRUE(c->maintenanceBusy());
    EXPECT_TRUE(c->isBusy());
    EXPECT_EQ(c->modelStatus(), "モデルファイルを確認しています");
    ASSERT_TRUE(queue.runUntil([&] { return !c->maintenanceBusy(); }, 10s));
    EXPECT_EQ(c->modelStatus(), "フォルダの構成が不完全です");
    // Neither the engine nor the path may change when the check fails; a stored path for the
    // rejected folder would already be a change.
    EXPECT_EQ(c->settings().engine, before.engine);
    EXPECT_EQ(c->settings().modelPaths, before.modelPaths);
}

TEST_F(ActionsTest, AValidModelIsSelectedAfterTheUnloadAndClearsAFailure) {
    auto c = make();
    // Audio kept from a failed recording. Choosing a model must drop it and leave the failed
    // state, as checked below.
    c->samplesForRetry() = std::vector<float>(8000, 0.1f);
    c->setState(State::failed);
    const std::string path = (folder.path() / "qwen").string();
    c->selectInstalledModel(EngineID::qwen17, path);
    c->selectInstalledModel(EngineID::qwen06, path);  // busy: refused
    ASSERT_TRUE(queue.runUntil([&] { return !c->maintenanceBusy(); }, 10s));
    // One inspection for two calls: the second was turned away before its check, not overwritten
    // later, so the engine is qwen17 and not qwen06.
    EXPECT_EQ(inspections, 1);
    EXPECT_EQ(c->settings().engine, EngineID::qwen17);
    EXPECT_EQ(c->settings().modelPaths.at("qwen17"), path);
    EXPECT_TRUE(c->samplesForRetry().empty());
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_EQ(c->modelStatus(), "ファイル構成確認済み · 実際の読み込みは録音時");
}

TEST_F(ActionsTest, ThePanelPassesItsChoiceOnAndACancelChangesNothing) {
    auto c = make();
    c->chooseModel(EngineID::whisperTurbo);
    // The first call met an empty `panelAnswer`, so it ended before any model check.
    EXPECT_EQ(inspections, 0);
    panelAnswer = folder.path() / "ggml.bin";
    c->chooseModel(EngineID::whisperTurbo);
    ASSERT_TRUE(queue.runUntil([&] { return !c->maintenanceBusy(); }, 10s));
    // Both calls reached the panel, the cancelled one included.
    EXPECT_EQ(panels, (std::vector<EngineID>{EngineID::whisperTurbo, EngineID::whisperTurbo}));
    EXPECT_EQ(c->settings().modelPaths.at("whisperTurbo"), panelAnswer->string());
}

TEST_F(ActionsTest, CloudChoiceAndItsSettings) {
    stored.cloudBaseURL = "https://old.example/v1";
    auto c = make();
    c->samplesForRetry() = std::vector<float>(8000, 0.1f);
    c->setState(State::failed);
    c->useCloud(CloudProvider::soniox);
    // The cloud choice takes effect within the call: no queue run is needed, as there is no model
    // file to check.
    EXPECT_EQ(c->settings().engine, EngineID::soniox);
    EXPECT_EQ(c->state(), State::idle);
    EXPECT_TRUE(c->samplesForRetry().empty());
    EXPECT_EQ(c->modelStatus(), "Soniox で文字にします（音声を送信）");

    c->saveCloudSettings(CloudProvider::soniox, "stt-rt", "https://ignored.example");
    EXPECT_EQ(c->settings().modelPaths.at("soniox"), "stt-rt");
    // The base URL belongs to the OpenAI-compatible provider alone; saving Soniox stores its model
    // name and leaves the URL as it was.
    EXPECT_EQ(c->settings().cloudBaseURL, "https://old.example/v1");
    c->saveCloudSettings(CloudProvider::openAICompatible, "whisper-1", "https://api.example/v1");
    EXPECT_EQ(c->settings().cloudBaseURL, "https://api.example/v1");
    c->saveCloudSettings(CloudProvider::openAICompatible, "whisper-1", "");
    // An empty URL is stored as no value, not as an empty string.
    EXPECT_EQ(c->settings().cloudBaseURL, std::nullopt);
    // Saving the settings of another provider does not select it: Soniox is still the engine after
    // two saves for the compatible one.
    EXPECT_EQ(c->settings().engine, EngineID::soniox);
}

TEST_F(ActionsTest, CloudChoiceIsRefusedWhileBusy) {
    auto c = make();
    // The path need not exist, because the fake check does not look at it.
    c->selectInstalledModel(EngineID::qwen06, "/nowhere");  // holds the maintenance flag until the queue runs
    c->useCloud(CloudProvider::openAICompatible);
    EXPECT_NE(c->settings().engine, EngineID::openAICompatible);
}

TEST_F(ActionsTest, ADeletedKeyFallsBackToTheFirstInstalledLocalModel) {
    const auto qwen = folder.path() / "qwen";
    // An existing directory is enough for qwen06 to count as installed here. The whisperTurbo path
    // points to a file that was not created, so the fallback has to pass over it.
    std::filesystem::create_directories(qwen);
    stored.engine = EngineID::openAICompatible;
    stored.modelPaths = {{"whisperTurbo", (folder.path() / "missing.bin").string()}, {"qwen06", qwen.string()}};
    auto c = make();
    const std::string status = c->modelStatus();
    c->cloudKeyRemoved(CloudProvider::soniox);  // not the selected provider
    EXPECT_EQ(c->settings().engine, EngineID::openAICompatible);
    EXPECT_EQ(c->modelStatus(), status);
    c->cloudKeyRemoved(CloudProvider::openAICompatible);
    EXPECT_EQ(c->settings().engine, EngineID::qwen06);
    // The status asks for a model even though the fallback found one and has already switched to
    // it.
    EXPECT_EQ(c->modelStatus(), "モデルを選択してください");

    // A second controller with no local paths at all: with nothing to fall back to, the engine
    // stays on Soniox and only the status tells the user to choose.
    stored.engine = EngineID::soniox;
    stored.modelPaths = {};
    auto none = make();
    none->cloudKeyRemoved(CloudProvider::soniox);
    EXPECT_EQ(none->settings().engine, EngineID::soniox);
    EXPECT_EQ(none->modelStatus(), "モデルを選択してください");
}

TEST_F(ActionsTest, AFinishedDownloadStoresThePathWithoutSwitchingTheEngine) {
    stored.engine = EngineID::soniox;
    auto c = make();
    c->downloadWhisper();
    ASSERT_TRUE(downloadReady);
    downloadReady(folder.path() / "ggml-large-v3-turbo-q5_0.bin");
    // The path is kept for later use, while the engine the user is working with stays selected.
    EXPECT_EQ(c->settings().engine, EngineID::soniox);
    EXPECT_EQ(c->settings().modelPaths.at("whisperTurbo"), (folder.path() / "ggml-large-v3-turbo-q5_0.bin").string());

    // A completion after the controller is gone writes nothing anywhere.
    c->downloadWhisper();
    auto late = downloadReady;
    // The completion outlives the controller. There is no expectation after the late call: it has
    // to return without touching the destroyed object.
    c.reset();
    late(folder.path() / "late.bin");
}

// --- Dictionary --------------------------------------------------------------------------------

TEST_F(ActionsTest, SavingAnEntryWithAndWithoutAStore) {
    auto without = make(false);
    EXPECT_FALSE(without->saveEntry(entry("くも", "蜘蛛")));
    EXPECT_FALSE(without->dictionarySaveAccepted());
    // A refused save moves the sequence on too, so an observer can tell a new refusal from no
    // attempt; dictionarySaveAccepted() says which way it went.
    EXPECT_EQ(without->dictionarySaveSequence(), 1);
    EXPECT_EQ(without->statusMessage(), "保存先を開けません");

    auto c = make();
    const auto saved = entry("くも", "蜘蛛");
    EXPECT_TRUE(c->saveEntry(saved));
    EXPECT_TRUE(c->dictionarySaveAccepted());
    // The sequence belongs to one controller, so this new one is at 1 after its first save.
    EXPECT_EQ(c->dictionarySaveSequence(), 1);
    ASSERT_EQ(c->dictionary().size(), 1u);
    EXPECT_EQ(c->dictionary()[0], saved);

    c->deleteEntry(saved.id);
    EXPECT_TRUE(c->dictionary().empty());
    // Read through a second store on the same path, to show that the deletion reached the disk and
    // not only the list in memory.
    EXPECT_TRUE(Hushwright::LocalStore(storePath()).dictionaryEntries().empty());
}

TEST_F(ActionsTest, DeletingALearnedEntrySuppressesItsReading) {
    Hushwright::CorrectionLearningState state;
    learn(state, "Pamuri", "Pamuli", 3);
    ASSERT_EQ(state.candidates.size(), 1u);
    // Turns the candidate into a dictionary entry by hand: it is taken out of the candidates and
    // put into the store, so the controller starts with a learned entry and no waiting candidate.
    auto learned = state.candidates[0];
    state.candidates.clear();
    saveLearning(state);
    Hushwright::LocalStore(storePath()).putEntry(learned);

    auto c = make();
    ASSERT_EQ(c->dictionary().size(), 1u);
    c->deleteEntry(learned.id);
    EXPECT_TRUE(c->dictionary().empty());
    // Suppression ignores letter case: the evidence was for Pamuri, and both pamuri in memory and
    // PAMURI in the stored state are suppressed.
    EXPECT_TRUE(c->learningState().learner.isSuppressed("pamuri"));
    EXPECT_TRUE(Hushwright::LocalStore(storePath()).learningState().learner.isSuppressed("PAMURI"));
    // The evidence is dropped as well, from three records to none.
    EXPECT_EQ(c->learningState().learner.count("Pamuri", "Pamuli"), 0);
}

TEST_F(ActionsTest, DeletingARecordRetractsItsEvidence) {
    Hushwright::CorrectionLearningState state;
    auto ids = learn(state, "Pamuri", "Pamuli", 3);
    auto learned = state.candidates[0];
    state.candidates.clear();
    learn(state, "Tallimar", "Tallimor", 3);  // a waiting candidate resting on other records
    saveLearning(state);
    {
        // The inner block closes this store before the controller opens the same path.
        Hushwright::LocalStore store(storePath());
        store.putEntry(learned);
        for (const auto& id : ids) {
            VoiceCore::TranscriptRecord record;
            // The record takes the id under which its evidence was observed; this is the link by
            // which deleting the record retracts that evidence.
            record.id = id;
            record.finalText = "これは Pamuli です";
            store.putRecord(record);
        }
    }
    auto c = make();
    ASSERT_EQ(c->records().size(), 3u);
    ASSERT_EQ(c->learningCandidates().size(), 1u);
    // Compared after the deletion: a changed epoch marks work begun before it as out of date.
    const auto epoch = c->feedbackEpoch();

    c->deleteRecord(ids[1]);
    EXPECT_EQ(c->records().size(), 2u);
    EXPECT_NE(c->feedbackEpoch(), epoch);
    ASSERT_EQ(c->dictionary().size(), 1u);
    EXPECT_FALSE(c->dictionary()[0].enabled) << "two records left: the learned entry is disabled, not deleted";
    EXPECT_EQ(c->learningCandidates().size(), 1u) << "the other candidate keeps its three records";
}

TEST_F(ActionsTest, DeletingTheLastTextsRecordEmptiesIt) {
    {
        Hushwright::LocalStore store(storePath());
        for (const char* text : {"一つ目", "二つ目"}) {
            VoiceCore::TranscriptRecord record;
            record.id = VoiceCore::UUID::random();
            record.finalText = text;
            store.putRecord(record);
        }
    }
    auto c = make();
    c->setLastText("二つ目");
    // The records are looked up by their text, so the test does not depend on the order in which
    // the controller lists them.
    const auto other = c->records()[0].finalText == "一つ目" ? c->records()[0].id : c->records()[1].id;
    const auto last = c->records()[0].finalText == "二つ目" ? c->records()[0].id : c->records()[1].id;
    c->deleteRecord(other);
    // Deleting a record with another text leaves the last text alone; it is emptied only when the
    // record that carries it goes.
    EXPECT_EQ(c->lastText(), "二つ目");
    c->deleteRecord(last);
    EXPECT_EQ(c->lastText(), "");
    EXPECT_TRUE(c->records().empty());
}

TEST_F(ActionsTest, AcceptingACandidateByHand) {
    Hushwright::CorrectionLearningState state;
    learn(state, "Pamuri", "Pamuli", 3);
    learn(state, "Tallimar", "Tallimor", 3);
    ASSERT_EQ(state.candidates.size(), 2u);
    saveLearning(state);
    // Same reading as the second candidate but in capitals, and with another replacement, so
    // accepting that candidate would clash with it.
    Hushwright::LocalStore(storePath()).putEntry(entry("TALLIMAR", "別の語"));
    auto c = make();
    const std::string status = c->statusMessage();

    c->acceptCandidate(state.candidates[1]);  // its reading is in the dictionary already (other letter case)
    EXPECT_EQ(c->dictionary().size(), 1u);
    EXPECT_EQ(c->learningCandidates().size(), 2u);
    EXPECT_EQ(c->statusMessage(), status);

    c->acceptCandidate(state.candidates[0]);
    ASSERT_EQ(c->dictionary().size(), 2u);
    // Index 0 is the entry stored before the start; the accepted candidate is added after it.
    const auto& accepted = c->dictionary()[1];
    EXPECT_EQ(accepted.id, state.candidates[0].id);
    // Accepting by hand makes the entry a manual one, although learning proposed it. It keeps the
    // candidate's id but gets its own category.
    EXPECT_EQ(accepted.origin, DictionaryOrigin::manual);
    EXPECT_EQ(accepted.category, "手動登録");
    EXPECT_EQ(accepted.replacement, "Pamuli");
    ASSERT_EQ(c->learningCandidates().size(), 1u);
    // The accepted candidate is gone from the stored state too, so it would not come back at the
    // next start.
    EXPECT_EQ(Hushwright::LocalStore(storePath()).learningState().candidates.size(), 1u);
}

TEST_F(ActionsTest, RegisteringOrExcludingACandidateWithAndWithoutAStore) {
    struct Case {
        const char* name;
        bool withStore;
        bool accept;  // "登録", else "除外"
        std::size_t candidatesLeft;
        std::size_t entries;
        std::string status;  // empty: unchanged
        bool suppressed;
    };
    const Case cases[] = {
        {"register with a store", true, true, 1, 1, "", false},
        {"exclude with a store", true, false, 1, 0, "", true},
        // Nowhere to write: the candidate stays listed and the user is told.
        {"register without a store", false, true, 2, 0, "保存先を開けません", false},
        {"exclude without a store", false, false, 1, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows share one folder, so what the previous row stored is removed before this row
        // prepares its own state.
        std::filesystem::remove_all(storePath());
        Hushwright::CorrectionLearningState state;
        learn(state, "Pamuri", "Pamuli", 3);
        learn(state, "Tallimar", "Tallimor", 3);
        ASSERT_EQ(state.candidates.size(), 2u);
        if (c.withStore)
            saveLearning(state);
        auto controller = make(c.withStore);
        if (!c.withStore)
            controller->setLearningCandidates(state.candidates);  // as the sheet lists them
        // Taken after the start, so a row with an empty `status` checks that the action itself
        // leaves the message unchanged.
        const std::string before = controller->statusMessage();
        const auto candidate = state.candidates[0];
        if (c.accept)
            controller->acceptCandidate(candidate);
        else
            controller->excludeCandidate(candidate);
        EXPECT_EQ(controller->statusMessage(), c.status.empty() ? before : c.status);
        EXPECT_EQ(controller->dictionary().size(), c.entries);
        if (c.withStore || c.accept) {
            ASSERT_EQ(controller->learningCandidates().size(), c.candidatesLeft);
            // The action is on the first of two candidates, so the second is last in either
            // outcome: at index 0 when one is left, at index 1 when registering fails and both
            // stay.
            EXPECT_EQ(controller->learningCandidates().back().id, state.candidates[1].id);
        }
        EXPECT_EQ(controller->learningState().learner.isSuppressed("pamuri"), c.suppressed);
        if (c.withStore) {
            // One candidate is left on disk after registering and after excluding. What tells the
            // two apart is the suppression, which only the exclusion sets.
            const auto kept = Hushwright::LocalStore(storePath()).learningState();
            EXPECT_EQ(kept.candidates.size(), 1u);
            EXPECT_EQ(kept.learner.isSuppressed("Pamuri"), c.suppressed);
        }
    }
}

// --- The judgement of stored candidates --------------------------------------------------------

TEST_F(ActionsTest, TheJudgeAddsApprovedCandidatesOneAtATime) {
    Hushwright::CorrectionLearningState state;
    learn(state, "Pamuri", "Pamuli", 3);
    learn(state, "Tallimar", "Tallimor", 3);
    learn(state, "Hushrite", "Hushwright", 3);
    saveLearning(state);
    // Differs from the third candidate's reading only in letter case, so that candidate must fail
    // at the dictionary even when the judge approves it.
    Hushwright::LocalStore(storePath()).putEntry(entry("hushrite", "既存"));
    stored.correctionLearningEnabled = true;
    auto c = make();
    // The judgement starts by itself at the start, as learning is enabled and candidates are
    // stored. One question is open at a time: the second comes after the first is answered.
    ASSERT_TRUE(queue.runUntil([&] { return asked.size() == 1; }, 5s));
    EXPECT_TRUE(c->learningJobRunning());

    answers.front().resolve(true);
    answers.pop_front();
    ASSERT_TRUE(queue.runUntil([&] { return asked.size() == 2; }, 5s));
    EXPECT_EQ(c->statusMessage(), "AI判定で「Pamuli」を辞書に追加しました。辞書から取り消せます");
    EXPECT_EQ(c->correctionAIStatus(), "判定できます");
    // The entry from the store plus Pamuli, which is marked as learned because the judge added it.
    ASSERT_EQ(c->dictionary().size(), 2u);
    EXPECT_EQ(c->dictionary()[1].origin, DictionaryOrigin::learned);

    answers.front().resolve(false);  // refused: stays a candidate, not asked again
    answers.pop_front();
    ASSERT_TRUE(queue.runUntil([&] { return asked.size() == 3; }, 5s));
    answers.front().resolve(true);  // approved, but its reading is in the dictionary (other case)
    answers.pop_front();
    ASSERT_TRUE(queue.runUntil([&] { return !c->learningJobRunning(); }, 5s));
    EXPECT_EQ(asked, (std::vector<std::string>{"Pamuri", "Tallimar", "Hushrite"}));
    EXPECT_EQ(c->dictionary().size(), 2u);
    // Of three candidates only Pamuli has left the list: Tallimar was refused and Hushrite met an
    // existing reading, and both stay in the list and in the store.
    EXPECT_EQ(c->learningCandidates().size(), 2u);
    EXPECT_EQ(Hushwright::LocalStore(storePath()).learningState().candidates.size(), 2u);
}

TEST_F(ActionsTest, SwitchingLearningOffDuringAJudgementAddsNothingAndOnAgainAsksAfresh) {
    Hushwright::CorrectionLearningState state;
    learn(state, "Pamuri", "Pamuli", 3);
    saveLearning(state);
    stored.correctionLearningEnabled = true;
    auto c = make();
    ASSERT_TRUE(queue.runUntil([&] { return asked.size() == 1; }, 5s));

    // Works on copies, since a change of settings takes effect only when it is passed to
    // setSettings().
    auto off = c->settings();
    off.correctionLearningEnabled = false;
    c->setSettings(off);
    auto on = off;
    on.correctionLearningEnabled = true;
    c->setSettings(on);  // the waiting job is still set: no second one yet
    // This approval belongs to the job that was started before learning was switched off, so it
    // must not add an entry.
    answers.front().resolve(true);
    answers.pop_front();
    // The stale job ends at the epoch test; its ending starts a fresh job over all candidates.
    ASSERT_TRUE(queue.runUntil([&] { return asked.size() == 2; }, 5s));
    // The approval of the old job added nothing; the entry counted at the end comes from the
    // second question.
    EXPECT_TRUE(c->dictionary().empty());
    answers.front().resolve(true);
    answers.pop_front();
    ASSERT_TRUE(queue.runUntil([&] { return !c->learningJobRunning(); }, 5s));
    EXPECT_EQ(c->dictionary().size(), 1u);
}

TEST_F(ActionsTest, RegisteringTheSelectedWordIsIgnoredWhileBusy) {
    auto c = make();
    // The queue is not run again in this test, so the controller is still busy when the
    // registration is tried.
    c->selectInstalledModel(EngineID::qwen06, "/nowhere");
    c->beginDictionaryRegistration(std::nullopt, false);
    EXPECT_EQ(c->dictionaryDraft(), std::nullopt);
    // No dictionary window is opened either; a refusal that only dropped the draft would leave the
    // user with an empty form.
    EXPECT_EQ(std::count(recorder.calls.begin(), recorder.calls.end(), "window 辞書"), 0);
}

// --- The first window of the normal start ------------------------------------------------------

TEST_F(ActionsTest, FirstWindowDecisions) {
    const auto model = folder.path() / "ggml.bin";
    ModelFixtures::writeFile(model, "model");
    struct Case {
        const char* name;
        // Empty means the flag was not written at all, as on a first launch; it counts as not
        // completed.
        std::optional<bool> setupCompleted;
        bool modelChosen;
        bool statusArea;
        bool microphone;
        // The windows opened before the first permission check has ended, and those opened once it
        // has.
        std::vector<std::string> atStart, afterFirstCheck;
        std::optional<int> tab;
    };
    // In the third row, the missing model opens the settings at once, and the refused microphone
    // opens them again after the check, with tab 3 as the final request. The last row shows that
    // an unfinished setup keeps the history window and gets no second one, although the microphone
    // is refused.
    const std::vector<Case> cases = {
        {"first launch, no model", std::nullopt, false, true, false, {"window 履歴"}, {}, std::nullopt},
        {"setup finished, no model", true, false, true, true, {"window 設定"}, {}, 2},
        {"no model, microphone refused", true, false, true, false, {"window 設定"}, {"window 設定"}, 3},
        {"ready with a status area", true, true, true, true, {}, {}, std::nullopt},
        {"ready without a status area", true, true, false, true, {"window 履歴"}, {}, std::nullopt},
        {"onboarding not finished, microphone refused", false, true, true, false, {"window 履歴"}, {}, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // The recorder is shared by all rows, so the calls of the row before are dropped first.
        recorder.calls.clear();
        Platform::MemoryUserDefaults flags;
        if (k.setupCompleted)
            flags.setBoolean(Hushwright::setupCompletedKey, *k.setupCompleted);
        stored.modelPaths = k.modelChosen ? std::map<std::string, std::string>{{"whisperTurbo", model.string()}}
                                          : std::map<std::string, std::string>{};
        probes.microphone = k.microphone;
        probes.hold = true;  // the first check ends only when the test lets it
        // Does not settle: the probes are held, so waiting for the first check here could not
        // succeed.
        auto c = make(true, false);
        openFirstWindow(*c, flags, k.statusArea);
        // Keeps only the window calls, as the recorder also notes sounds and other shell calls in
        // the same list.
        auto windows = [&] {
            std::vector<std::string> opened;
            for (const auto& call : recorder.calls)
                if (call.rfind("window ", 0) == 0)
                    opened.push_back(call);
            return opened;
        };
        EXPECT_EQ(windows(), k.atStart);
        EXPECT_EQ(c->setupPresented(), !k.setupCompleted.value_or(false));
        // Cleared before the check is released, so the next comparison sees only what the check's
        // result opened.
        recorder.calls.clear();
        probes.hold = false;
        ASSERT_TRUE(queue.runUntil([&] { return !c->permissionChecks().working(); }, 10s));
        EXPECT_EQ(windows(), k.afterFirstCheck);
        if (k.tab) {
            EXPECT_EQ(c->settingsTabRequest(), *k.tab);
        }
    }
}

} // namespace
