// The fixture controller of the user-interface test modes (its model paths
// from the bundle resource, its history's day offsets in fixed time zones,
// fresh identifiers) and the benchmark file's partial-text lookup.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <ctime>
#include <set>
#include <thread>

#include "Hushwright/Diagnostics/VisualDiagnostics.h"
#include "Hushwright/Diagnostics/VisualScenes.h"
#include "Platform/ManualMainQueue.h"
#include "support/ModelFixtures.h"

namespace {

namespace VD = Hushwright::VisualDiagnostics;
using VoiceCore::JsonValue;

// Sets TZ for one test and puts the previous value back.
class TimeZone {
public:
    explicit TimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~TimeZone() {
        if (previous_) ::setenv("TZ", previous_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// The local wall-clock time of `date` as (day of month, hour, minute).
std::tuple<int, int, int> wallClock(VoiceCore::Date date) {
    const std::time_t seconds = std::time_t(date.unixSeconds());
    std::tm local{};
    localtime_r(&seconds, &local);
    return {local.tm_mday, local.tm_hour, local.tm_min};
}

// A local time in the current zone.
VoiceCore::Date local(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return VoiceCore::Date::fromUnixSeconds(double(std::mktime(&t)));
}

struct FixtureController : ::testing::Test {
    Platform::ManualMainQueue queue;
    ModelFixtures::TemporaryFolder folder;

    std::unique_ptr<Hushwright::AppController> make(std::optional<std::filesystem::path> locations,
                                                    std::function<VoiceCore::Date()> now = {}) {
        return VD::makeController({.queue = queue, .modelLocations = std::move(locations), .now = std::move(now)});
    }
};

TEST_F(FixtureController, ModelPathsComeFromAUsableResourceOnly) {
    const struct {
        const char* name;
        std::optional<std::string> contents;  // none: no file at all
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"no resource", std::nullopt, {}},
        {"valid object replaces the map", R"({"whisperTurbo": "/m/ggml.bin", "qwen06": "/m/qwen"})",
         {{"whisperTurbo", "/m/ggml.bin"}, {"qwen06", "/m/qwen"}}},
        {"a number spoils the whole object", R"({"whisperTurbo": "/m/ggml.bin", "qwen06": 3})", {}},
        {"a nested object spoils it too", R"({"whisperTurbo": "/m/ggml.bin", "qwen17": {"path": "/q"}})", {}},
        {"not an object", R"(["/m/ggml.bin"])", {}},
        {"not JSON", "{whisperTurbo: ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / "share" / "ModelLocations.json";
        std::filesystem::remove(file);
        if (c.contents) ModelFixtures::writeFile(file, *c.contents);
        auto controller = make(file);
        EXPECT_EQ(controller->settings().modelPaths, c.expected);
        // Whatever the resource, the rest of the fixture is complete.
        EXPECT_EQ(controller->records().size(), 5u);
        EXPECT_EQ(controller->dictionary().size(), 2u);
        EXPECT_EQ(controller->correctionAIStatus(), "診断用表示 · 手動で確認");
    }
    EXPECT_TRUE(make(std::nullopt)->settings().modelPaths.empty());
}

TEST_F(FixtureController, ContentIsTheFixedJapaneseWorkDayAndNothingOfTheUser) {
    auto controller = make(std::nullopt);
    EXPECT_TRUE(controller->diagnostic());
    EXPECT_EQ(controller->store(), nullptr) << "no local store is opened";
    EXPECT_EQ(controller->correctionAIStatus().size(), 34u);
    EXPECT_TRUE(controller->learningCandidates().empty());

    const auto& dictionary = controller->dictionary();
    ASSERT_EQ(dictionary.size(), 2u);
    EXPECT_EQ(dictionary[0].reading, "ネクストジェイエス");
    EXPECT_EQ(dictionary[0].replacement, "Next.js");
    EXPECT_EQ(dictionary[1].reading, "クラウドフレア");
    EXPECT_EQ(dictionary[1].replacement, "Cloudflare");
    for (const auto& e : dictionary) {
        EXPECT_EQ(e.category, "General");
        EXPECT_TRUE(e.enabled);
        EXPECT_EQ(e.origin, VoiceCore::DictionaryOrigin::manual);
    }

    const auto& records = controller->records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].finalText.size(), 150u);
    EXPECT_NE(records[0].finalText.find("\n\n"), std::string::npos);
    EXPECT_EQ(records[1].finalText, "明日の定例は15時からでお願いします。");
    EXPECT_EQ(records[2].finalText, "Cloudflare Workersで認証処理を追加してください。");
    EXPECT_EQ(records[3].finalText, "確認ありがとうございます。この方向で進めましょう。");
    EXPECT_EQ(records[4].finalText, "議事録を共有しました。気になる点があればコメントをお願いします。");
    for (const auto& r : records) {
        EXPECT_EQ(r.startedAt, r.finishedAt);
        EXPECT_EQ(r.rawText, r.finalText);
        EXPECT_EQ(r.normalizedText, r.finalText);
        EXPECT_EQ(r.initialFinalText, r.finalText);
        EXPECT_EQ(r.engine, VoiceCore::EngineID::whisperTurbo);
        EXPECT_EQ(r.modelPath, "");
        EXPECT_EQ(r.processingMilliseconds, 500);
        EXPECT_FALSE(r.sourceAppBundleID || r.sourceAppName || r.errorMessage);
        EXPECT_TRUE(r.appliedDictionaryEntries.empty());
        EXPECT_EQ(r.insertionResult, VoiceCore::InsertionResult::notAttempted);
    }
    // The first record is the recent text the menu and the features group rely on.
    EXPECT_EQ(controller->recentText(), records[0].finalText);
}

TEST_F(FixtureController, EveryCallMakesFreshIdentifiers) {
    auto first = make(std::nullopt);
    auto second = make(std::nullopt);
    std::set<std::string> ids;
    for (auto* c : {first.get(), second.get()}) {
        for (const auto& r : c->records()) ids.insert(r.id.uuidString());
        for (const auto& e : c->dictionary()) ids.insert(e.id.uuidString());
    }
    EXPECT_EQ(ids.size(), 14u);
}

// Today's three rows lie before the moment of drawing, newest first, whatever the
// hour; the day before's two at fixed hours.
TEST_F(FixtureController, HistoryLiesBeforeTheMomentOfDrawing) {
    const struct {
        const char* zone;
        int year, month, day, hour, minute;
        // Expected (day, hour, minute) of the five records.
        std::vector<std::tuple<int, int, int>> clock;
    } cases[] = {
        {"Asia/Tokyo", 2026, 12, 15, 9, 0, {{15, 8, 40}, {15, 7, 40}, {15, 6, 40}, {14, 18, 0}, {14, 17, 0}}},
        {"Asia/Tokyo", 2026, 12, 15, 23, 0, {{15, 22, 40}, {15, 21, 40}, {15, 20, 40}, {14, 18, 0}, {14, 17, 0}}},
        // Early in the day the rows are spread since midnight.
        {"America/New_York", 2027, 1, 1, 0, 40, {{1, 0, 30}, {1, 0, 20}, {1, 0, 10}, {31, 18, 0}, {31, 17, 0}}},
        // Summer time starts at 02:00: the rows count back in real hours.
        {"Europe/Berlin", 2026, 3, 29, 12, 0, {{29, 11, 40}, {29, 10, 40}, {29, 9, 40}, {28, 18, 0}, {28, 17, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.day) + " " + std::to_string(c.hour) + ":" +
                     std::to_string(c.minute));
        TimeZone zone(c.zone);
        const VoiceCore::Date now = local(c.year, c.month, c.day, c.hour, c.minute);
        auto controller = make(std::nullopt, [now] { return now; });
        const auto& records = controller->records();
        ASSERT_EQ(records.size(), 5u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(wallClock(records[i].finishedAt), c.clock[i]) << i;
            EXPECT_LT(records[i].finishedAt.unixSeconds(), now.unixSeconds()) << i;
        }
    }
}

TEST_F(FixtureController, WithoutAClockTheFixtureLiesOnItsOwnFixedDay) {
    TimeZone zone("Asia/Tokyo");
    const VoiceCore::Date fixed = local(2026, 6, 10, 16, 30);
    auto first = make(std::nullopt), second = make(std::nullopt);
    for (auto* controller : {first.get(), second.get()}) {
        const auto& records = controller->records();
        ASSERT_EQ(records.size(), 5u);
        // Placed from the fixture's running clock, which starts at its fixed moment.
        EXPECT_NEAR(records[0].finishedAt.unixSeconds(), local(2026, 6, 10, 16, 10).unixSeconds(), 60);
        EXPECT_DOUBLE_EQ(records[3].finishedAt.unixSeconds(), local(2026, 6, 9, 18, 0).unixSeconds());
        // The three records of the day lie before the fixture's present moment.
        for (int i = 0; i < 3; ++i) EXPECT_LT(records[i].finishedAt.unixSeconds(), fixed.unixSeconds()) << i;
    }
    // The clock the views read starts there and runs on.
    auto clock = VD::fixtureClock();
    const double start = clock().unixSeconds();
    EXPECT_NEAR(start, fixed.unixSeconds(), 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(clock().unixSeconds(), start);
}

TEST(BenchmarkPartial, TheLastMatchingEntryDecides) {
    auto parse = [](const char* text) {
        std::vector<JsonValue> entries;
        for (auto& e : JsonValue::parse(text)) entries.push_back(e);
        return entries;
    };
    const struct {
        const char* name;
        const char* entries;
        std::string ja, en;
    } cases[] = {
        {"none", "[]", "", ""},
        {"no partial phase", R"([{"phase": "final", "fixture": "ja", "text": "最終"}])", "", ""},
        {"two matching: the later", R"([{"phase": "partial", "fixture": "ja", "text": "前"},
                                       {"phase": "partial", "fixture": "en", "text": "hello"},
                                       {"phase": "partial", "fixture": "ja", "text": "後"}])",
         "後", "hello"},
        {"a later one without text", R"([{"phase": "partial", "fixture": "ja", "text": "前"},
                                        {"phase": "partial", "fixture": "ja"}])",
         "", ""},
        {"a later one with a numeric text", R"([{"phase": "partial", "fixture": "en", "text": "hi"},
                                              {"phase": "partial", "fixture": "en", "text": 5}])",
         "", ""},
        {"numeric phase and fixture never match", R"([{"phase": "partial", "fixture": "ja", "text": "前"},
                                                     {"phase": 1, "fixture": "ja", "text": "x"},
                                                     {"phase": "partial", "fixture": 2, "text": "y"}])",
         "前", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = parse(c.entries);
        EXPECT_EQ(VD::partial(entries, "ja"), c.ja);
        EXPECT_EQ(VD::partial(entries, "en"), c.en);
    }
}

TEST(BenchmarkPartial, AnUnusableFileCountsAsEmpty) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "model-benchmark.json";
    EXPECT_TRUE(VD::loadBenchmark(file).empty()) << "missing";
    const struct {
        const char* name;
        const char* contents;
        std::size_t count;
    } cases[] = {
        {"an array of objects", R"([{"phase": "partial"}, {"fixture": "ja"}])", 2},
        {"malformed JSON", R"([{"phase": "partial")", 0},
        {"an object, not an array", R"({"phase": "partial"})", 0},
        {"one element is not an object", R"([{"phase": "partial", "fixture": "ja", "text": "t"}, 3])", 0},
        {"empty file", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelFixtures::writeFile(file, c.contents);
        EXPECT_EQ(VD::loadBenchmark(file).size(), c.count);
    }
}

// Only a regular file of bounded size is read: a FIFO in its place would hang
// the render run, a link to an endless device would fill the memory.
TEST(BenchmarkPartial, OnlyABoundedRegularFileIsRead) {
    ModelFixtures::TemporaryFolder folder;
    const auto file = folder.path() / "model-benchmark.json";
    const std::string entry = R"([{"phase": "partial", "fixture": "ja", "text": "前"}])";

    // At the cap still read, one byte beyond it not.
    for (const std::size_t size : {VD::largestBenchmarkBytes, VD::largestBenchmarkBytes + 1}) {
        SCOPED_TRACE(size);
        ModelFixtures::writeFile(file, entry + std::string(size - entry.size(), ' '));
        EXPECT_EQ(VD::loadBenchmark(file).size(), size <= VD::largestBenchmarkBytes ? 1u : 0u);
    }
    std::filesystem::remove(file);
    std::filesystem::create_symlink("/dev/zero", file);
    EXPECT_TRUE(VD::loadBenchmark(file).empty()) << "a link to /dev/zero";
    std::filesystem::remove(file);

    // A FIFO nobody writes to: the read comes back at once. The writer is opened
    // only to free a read that hangs, so a hang fails instead of blocking the test.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto reading = std::async(std::launch::async, [&] { return VD::loadBenchmark(file).size(); });
    const bool returned = reading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!returned) {
        const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
    }
    EXPECT_TRUE(returned) << "a FIFO hung the read";
    EXPECT_EQ(reading.get(), 0u);
}

}  // namespace
