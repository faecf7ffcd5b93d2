/*
 * Checks the model catalogue from two sides. The first fixture gives it a recording inspector and
 * moves the queue's clock, to see when an answer is reused and when it is made anew; answers are
 * kept for 30 seconds under engine and path. The second fixture runs the real inspection on files
 * and folders written to a temporary directory and compares availability, status text and byte
 * count. The last test joins the two with a real catalogue that must answer from its cache without
 * reading files.
 */
#include "Hushwright/Recognition/ModelCatalog.h"

#include "Hushwright/Recognition/QwenBundleFixture.h"
#include "Hushwright/Recognition/ReadCounter.h"
#include "Platform/ManualMainQueue.h"
#include "support/AwaitFuture.h"
#include "support/ModelFixtures.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using Hushwright::ModelCatalog;
using TestSupport::ReadCounter;
using VoiceCore::EngineID;
using namespace std::chrono_literals;

namespace {

constexpr const char* availableStatus = "取得済み · ファイル構成確認済み";
constexpr const char* generalSentence = "モデルを確認できません。対応するモデル一式と読み取り権限を確認してください。";

class ModelCatalogCache : public ::testing::Test {
protected:
    Platform::ManualMainQueue queue;
    std::vector<std::pair<EngineID, std::string>> inspected;
    int generation = 0;  // lets a test see which inspection an item came from
    // The inspector writes to inspected and reads generation through this, and the constructor
    // takes queue, so catalog has to stay declared after those three.
    ModelCatalog catalog{queue, [this](EngineID id, const std::string& path) {
                             inspected.emplace_back(id, path);
                             return ModelCatalog::Item{id, path, false, std::to_string(generation), std::nullopt};
                         }};

    std::vector<ModelCatalog::Item> snapshot(const std::map<std::string, std::string>& paths, bool force = false) {
        // Emptied first, so afterwards inspected holds just the inspections this snapshot caused;
        // an empty list means the cache answered.
        inspected.clear();
        return TestSupport::awaitOutcome(queue, catalog.snapshot(paths, force)).value();
    }
};

TEST_F(ModelCatalogCache, AlwaysThreeLocalEnginesInOrder) {
    // Ids other than the three local engines are dropped, and qwen06, which is absent here, still
    // gets an item with an empty path. The order of the result doesn't follow the map.
    const auto items = snapshot({{"soniox", "/x"}, {"qwen17", "/b"}, {"gemini", "/y"}, {"whisperTurbo", "/a"}});
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, EngineID::whisperTurbo);
    EXPECT_EQ(items[0].path, "/a");
    EXPECT_EQ(items[1].id, EngineID::qwen06);
    EXPECT_EQ(items[1].path, "");
    EXPECT_EQ(items[2].id, EngineID::qwen17);
    EXPECT_EQ(items[2].path, "/b");
    EXPECT_EQ(inspected.size(), 3u);
}

TEST_F(ModelCatalogCache, AnswersAreReusedForThirtySeconds) {
    const std::map<std::string, std::string> paths{{"whisperTurbo", "/w"}, {"qwen06", "/q"}, {"qwen17", ""}};
    snapshot(paths);
    EXPECT_EQ(inspected.size(), 3u);

    queue.advance(29s);
    snapshot(paths);
    EXPECT_TRUE(inspected.empty()) << "29 s old answers are reused";

    // 29 s + 1 s gives an age of exactly 30 s, which already counts as expired.
    queue.advance(1s);
    generation = 1;
    EXPECT_EQ(snapshot(paths)[0].status, "1");
    EXPECT_EQ(inspected.size(), 3u) << "30 s old answers are renewed";

    generation = 2;
    EXPECT_EQ(snapshot(paths, /*force=*/true)[1].status, "2");
    EXPECT_EQ(inspected.size(), 3u) << "a forced snapshot inspects again";
    // Ten seconds after the forced inspection its answer is still fresh. Status "2" rather than
    // "3" shows that the forced answer was stored, not only returned.
    queue.advance(10s);
    generation = 3;
    EXPECT_EQ(snapshot(paths)[1].status, "2") << "the forced answer replaced the entry";
    EXPECT_TRUE(inspected.empty());

    // A new path is a new key; the old path's answer is still there within 30 s.
    auto changed = paths;
    changed["qwen06"] = "/other";
    snapshot(changed);
    // Just the changed key is inspected; the other two entries are 10 s old and still hold.
    EXPECT_EQ(inspected, (std::vector<std::pair<EngineID, std::string>>{{EngineID::qwen06, "/other"}}));
    EXPECT_EQ(snapshot(paths)[1].status, "2");
    EXPECT_TRUE(inspected.empty());
}

class ModelCatalogInspect : public ::testing::Test {
protected:
    ModelFixtures::TemporaryFolder dir;
    // Initialised from dir, so dir has to be declared before both paths.
    fs::path whisper = dir.path() / "ggml.bin";
    fs::path qwen = dir.path() / "qwen06";

    void SetUp() override {
        // Exactly the smallest accepted size, so the lower limit itself is tested as valid.
        ModelFixtures::writeGGMLFile(whisper, {}, ModelFixtures::kMinimumModelBytes);
        QwenBundleFixture::write(qwen, EngineID::qwen06);
    }
};

TEST_F(ModelCatalogInspect, StatusOfEachSituation) {
    ModelFixtures::writeGGMLFile(dir.path() / "small.bin", {}, 1024);
    // Would load, then stop the recogniser at its first transcription.
    const fs::path reshaped = dir.path() / "reshaped";
    // The bundle is complete except that one tensor is given the shape {1023}, so the refusal can
    // only come from comparing shapes.
    QwenBundleFixture::write(reshaped, EngineID::qwen06, QwenBundleFixture::Layout::single, {},
                             {{"model.layers.3.input_layernorm.weight", {1023}}});
    struct Case {
        const char* name;
        EngineID engine;
        std::string path;
        bool available;
        std::string status;
    };
    // The last two cases have readable files that don't fit the engine, and share the general
    // sentence; the others have a message of their own.
    const Case cases[] = {
        {"empty path", EngineID::whisperTurbo, "", false, "未取得"},
        {"nothing there", EngineID::qwen06, (dir.path() / "absent").string(), false, "ファイルが見つかりません"},
        {"valid Whisper file", EngineID::whisperTurbo, whisper.string(), true, availableStatus},
        {"valid Qwen folder", EngineID::qwen06, qwen.string(), true, availableStatus},
        {"folder for Whisper", EngineID::whisperTurbo, qwen.string(), false,
         "必要なファイルが不足しています。モデル一式を取得し直してください。"},
        {"file for Qwen", EngineID::qwen06, whisper.string(), false,
         "モデルの場所を読み取れません。保存先を指定し直してください。"},
        {"Whisper file too small", EngineID::whisperTurbo, (dir.path() / "small.bin").string(), false,
         "モデルの取得が完了していないか、ファイルが不完全です。取得し直してください。"},
        {"0.6B folder for the 1.7B engine", EngineID::qwen17, qwen.string(), false, generalSentence},
        {"one tensor of another shape", EngineID::qwen06, reshaped.string(), false, generalSentence},
    };
    for (const auto& c : cases) {
        const auto item = ModelCatalog::inspect(c.engine, c.path);
        EXPECT_EQ(item.id, c.engine) << c.name;
        EXPECT_EQ(item.path, c.path) << c.name;
        EXPECT_EQ(item.isAvailable, c.available) << c.name;
        EXPECT_EQ(item.status, c.status) << c.name;
        // A byte count is present just when the model is available, so a refused model shows no
        // size.
        EXPECT_EQ(item.byteCount.has_value(), c.available) << c.name;
    }
}

TEST_F(ModelCatalogInspect, AnEmptyPathTouchesNoFile) {
    // Run from inside a valid bundle: an empty path read as "here" would find it.
    const fs::path previous = fs::current_path();
    fs::current_path(qwen);
    ReadCounter reads;
    const auto qwenItem = ModelCatalog::inspect(EngineID::qwen06, "");
    const auto whisperItem = ModelCatalog::inspect(EngineID::whisperTurbo, "");
    // Read before the working directory is restored and before the checks, so the figure covers
    // the two inspections alone.
    const auto bytesRead = reads.sinceLast();
    // Restored before the checks, since the working directory belongs to the whole process and
    // would otherwise carry over into later tests.
    fs::current_path(previous);
    for (const auto& item : {qwenItem, whisperItem}) {
        EXPECT_FALSE(item.isAvailable);
        EXPECT_EQ(item.status, "未取得");
        EXPECT_FALSE(item.byteCount.has_value());
    }
    EXPECT_EQ(bytesRead, 0u);
}

TEST_F(ModelCatalogInspect, SizeOfAFolderCountsHiddenAndNestedFilesButNotLinks) {
    const auto before = ModelCatalog::inspect(EngineID::qwen06, qwen.string());
    ASSERT_TRUE(before.isAvailable) << before.status;
    ModelFixtures::writeFile(qwen / ".hidden", std::string(100, 'x'));
    ModelFixtures::writeFile(qwen / "notes" / "deep" / "readme.txt", std::string(20, 'x'));
    // The target lies beside the qwen folder, not in it.
    fs::create_symlink(whisper, qwen / "link-to-outside-file");
    // The link leads outside the folder, which validation refuses; drop it for the count.
    EXPECT_FALSE(ModelCatalog::inspect(EngineID::qwen06, qwen.string()).isAvailable);
    fs::remove(qwen / "link-to-outside-file");
    fs::create_symlink(qwen / "notes" / "deep" / "readme.txt", qwen / "link-inside");

    const auto after = ModelCatalog::inspect(EngineID::qwen06, qwen.string());
    ASSERT_TRUE(after.isAvailable) << after.status;
    // 100 bytes from the hidden file and 20 from the nested one. The link inside the folder adds
    // nothing; counted as a file, it would make the difference 140.
    EXPECT_EQ(*after.byteCount, *before.byteCount + 120);

    EXPECT_EQ(ModelCatalog::inspect(EngineID::whisperTurbo, whisper.string()).byteCount,
              static_cast<std::int64_t>(ModelFixtures::kMinimumModelBytes));
}

TEST_F(ModelCatalogInspect, CachedSnapshotReadsNoFileAndKeepsAnAnswerUntilItExpires) {
    Platform::ManualMainQueue queue;
    // Without an inspector argument the catalogue inspects real files.
    ModelCatalog catalog(queue);
    const fs::path later = dir.path() / "later.bin";
    const std::map<std::string, std::string> paths{
        {"whisperTurbo", later.string()}, {"qwen06", qwen.string()}, {"qwen17", ""}};

    auto items = TestSupport::awaitOutcome(queue, catalog.snapshot(paths, false)).value();
    EXPECT_EQ(items[0].status, "ファイルが見つかりません");
    EXPECT_TRUE(items[1].isAvailable) << items[1].status;

    // The file appears after "not found" has been cached, so only a renewed inspection can notice
    // it; 29 s later the old answer still has to stand.
    ModelFixtures::writeGGMLFile(later, {}, ModelFixtures::kMinimumModelBytes);
    queue.advance(29s);
    // Created after the model was written, so that the fixture's own work can't enter the count.
    ReadCounter reads;
    items = TestSupport::awaitOutcome(queue, catalog.snapshot(paths, false)).value();
    EXPECT_EQ(reads.sinceLast(), 0u) << "a cached snapshot reads no file";
    EXPECT_EQ(items[0].status, "ファイルが見つかりません");

    items = TestSupport::awaitOutcome(queue, catalog.snapshot(paths, true)).value();
    EXPECT_TRUE(items[0].isAvailable) << items[0].status;
    EXPECT_GT(reads.sinceLast(), 0u) << "a forced snapshot reads the files again";
}

} // namespace
