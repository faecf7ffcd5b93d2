/*
 * Tests the timing log against a real file in a fresh temporary folder. Records go in through the
 * log, or whole contents are written past it, and the tests then compare the raw file with what
 * the log reports as its last line. A fixed clock makes the appended time predictable. The cases
 * cover the form of a record, the cap on kept lines, bounded reading of huge files, damaged
 * contents and absent folders.
 */
#include "Hushwright/Recognition/CloudTimingLog.h"

#include "Hushwright/Recognition/ReadCounter.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <unistd.h>

using Hushwright::CloudTimingLog;

namespace {

class CloudTimingLogTest : public ::testing::Test {
protected:
    // mkdtemp replaces the X characters in the string's own buffer, so the pattern holds the real
    // path afterwards. The inner folder is made here because the log does not create it.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "hushwright-timing-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        support = pattern;
        std::filesystem::create_directory(support / "Hushwright");
    }
    void TearDown() override { std::filesystem::remove_all(support); }

    // A file that does not exist reads as an empty string, the same as an empty one.
    std::string file() {
        std::ifstream in(support / "Hushwright" / "cloud-timing.log", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // text is written out before the log reads it.
    void writeFile(const std::string& text) {
        std::ofstream(support / "Hushwright" / "cloud-timing.log", std::ios::binary) << text;
    }

    std::filesystem::path support;
    // 2026-12-15 03:40:05.750 UTC; the fraction is dropped.
    std::chrono::system_clock::time_point at =
        std::chrono::system_clock::from_time_t(1797306005) + std::chrono::milliseconds(750);
};

TEST_F(CloudTimingLogTest, TheFirstRecordCreatesOneLineWithFallbackAndTimeLast) {
    CloudTimingLog log(support, [this] { return at; });
    EXPECT_EQ(log.url(), support / "Hushwright" / "cloud-timing.log");
    // The two extra members are put inside the object, after the caller's own, so the line stays a
    // single JSON object.
    log.recordJSON(R"({"audioSentMs":10,"outcome":"finished"})", true);
    EXPECT_EQ(file(), R"({"audioSentMs":10,"outcome":"finished","fallback":true,"at":"2026-12-15T03:40:05Z"})"
                      "\n");
    EXPECT_EQ(log.last(),
              R"({"audioSentMs":10,"outcome":"finished","fallback":true,"at":"2026-12-15T03:40:05Z"})");
}

TEST_F(CloudTimingLogTest, KeepsTheLastFiftyNonEmptyLines) {
    CloudTimingLog log(support, [this] { return at; });
    std::string existing = "\n\n";
    // Fifty records, 0 to 49, with blank lines between them. Adding number 50 makes 51, so only
    // record 0 has to go; if blank lines counted towards the cap, far more would be lost.
    for (int i = 0; i < 50; ++i)
        existing += "{\"n\":" + std::to_string(i) + "}\n\n";
    writeFile(existing);

    log.recordJSON(R"({"n":50})", false);
    const std::string text = file();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
    EXPECT_EQ(text.find("\n\n"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // file begins with record 1.
    EXPECT_EQ(text.rfind("{\"n\":1}\n", 0), 0u); // {"n":0} went
    EXPECT_EQ(log.last(), R"({"n":50,"fallback":false,"at":"2026-12-15T03:40:05Z"})");
}

TEST_F(CloudTimingLogTest, ReadsOnlyTheTailAndDropsOverLongLines) {
    CloudTimingLog log(support, [this] { return at; });
    // 32 MiB that no record wrote (not UTF-8, one endless line), then 50 records with an over-long line among
    // them: neither the size nor the junk in front may matter.
    std::string existing(32u << 20, '\xff');
    // Ends the junk line, so that record 0 starts on a line of its own.
    existing += '\n';
    for (int i = 0; i < 50; ++i) {
        existing += "{\"n\":" + std::to_string(i) + "}\n";
        // Puts the over-long line between records 48 and 49, one byte above the limit. It must
        // vanish without using up one of the fifty places.
        if (i == 48) existing += std::string(CloudTimingLog::maximumLineBytes + 1, 'x') + "\n";
    }
    writeFile(existing);
    // The most that fifty kept lines can need: each at full length with its newline, and one byte
    // more.
    const std::uint64_t window = CloudTimingLog::maximumLines * (CloudTimingLog::maximumLineBytes + 1) + 1;

    TestSupport::ReadCounter reads;
    EXPECT_EQ(log.last(), R"({"n":49})");
    // Room for one line of full length plus a fixed allowance, so finding the last line must not
    // cost more as the file grows.
    EXPECT_LE(reads.sinceLast(), CloudTimingLog::maximumLineBytes + 2 + 4096);

    log.recordJSON(R"({"n":50})", false);
    EXPECT_LE(reads.sinceLast(), window + 4096);
    const std::string text = file();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
    EXPECT_EQ(text.rfind("{\"n\":1}\n", 0), 0u);  // {"n":0} went; the over-long line and the junk too
    EXPECT_EQ(text.find('x'), std::string::npos);
    EXPECT_EQ(log.last(), R"({"n":50,"fallback":false,"at":"2026-12-15T03:40:05Z"})");
}

TEST_F(CloudTimingLogTest, AnUnreadableLogIsReplacedByTheNewLine) {
    CloudTimingLog log(support, [this] { return at; });
    // The undecodable bytes are in a short line at the end, within the part that is read. The
    // intact line before them is given up as well, and the next record starts the file afresh.
    writeFile("{\"old\":1}\n\xff\xfe broken\n");
    EXPECT_EQ(log.last(), std::nullopt);
    log.recordJSON(R"({"n":1})", false);
    EXPECT_EQ(file(), "{\"n\":1,\"fallback\":false,\"at\":\"2026-12-15T03:40:05Z\"}\n");
}

TEST_F(CloudTimingLogTest, WritesNothingWithoutTheApplicationFolder) {
    std::filesystem::remove_all(support / "Hushwright");
    CloudTimingLog log(support, [this] { return at; });
    log.recordJSON(R"({"n":1})", false);
    // Recording must not bring the removed folder back.
    EXPECT_FALSE(std::filesystem::exists(support / "Hushwright"));
    EXPECT_EQ(log.last(), std::nullopt);

    // With no support folder there is no path at all; recording and reading then do nothing and do
    // not throw.
    CloudTimingLog nowhere(std::nullopt);
    EXPECT_EQ(nowhere.url(), std::nullopt);
    nowhere.recordJSON(R"({"n":1})", false);
    EXPECT_EQ(nowhere.last(), std::nullopt);
}

TEST_F(CloudTimingLogTest, LastReadsTheFinalLine) {
    CloudTimingLog log(support, [this] { return at; });
    EXPECT_EQ(log.last(), std::nullopt);
    // A missing final newline and trailing blank lines both still give "b"; a file without a
    // non-empty line gives nothing.
    for (const auto& [text, expected] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{{"a\nb\n", "b"},
                                                                         {"a\nb", "b"},
                                                                         {"a\nb\n\n\n", "b"},
                                                                         {"", std::nullopt},
                                                                         {"\n\n", std::nullopt}}) {
        writeFile(text);
        EXPECT_EQ(log.last(), expected) << text;
    }
}

TEST(CloudTimingLogTime, IsUtcWithWholeSeconds) {
    using namespace std::chrono;
    EXPECT_EQ(CloudTimingLog::internetDateTime(system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
    // 999 ms would round up to 06, so the expected 05 shows that the fraction is cut off.
    EXPECT_EQ(CloudTimingLog::internetDateTime(system_clock::from_time_t(1797306005) + milliseconds(999)),
              "2026-12-15T03:40:05Z");
}

} // namespace

namespace {

TEST_F(CloudTimingLogTest, WritesTheTimingRecordWithItsMembersInOrder) {
    CloudTimingLog log(support, [this] { return at; });
    Hushwright::SonioxLiveSession::Timing timing;
    timing.firstResponse = 120;
    timing.released = 2500;
    timing.audioSentMs = 2400;
    timing.frames = 24;
    timing.serverFinalMs = 2300;
    timing.serverTotalMs = 2350;
    timing.serverTotalAtRelease = 2100;
    timing.outcome = "ok";
    log.record(timing, false);
    EXPECT_EQ(log.last(),
              R"({"firstResponse":120,"released":2500,"audioSentMs":2400,"frames":24,)"
              R"("serverFinalMs":2300,"serverTotalMs":2350,"serverTotalAtRelease":2100,"outcome":"ok",)"
              R"("fallback":false,"at":"2026-12-15T03:40:05Z"})");

    // The first twelve members read back as the record.
    auto line = nlohmann::ordered_json::parse(*log.last());
    // The log adds these two members itself, so they are taken out before the rest is compared
    // with the timing.
    line.erase("fallback");
    line.erase("at");
    EXPECT_EQ(line.get<Hushwright::SonioxLiveSession::Timing>(), timing);

    // An outcome that cannot be written as JSON leaves the log as it was.
    timing.outcome = "\xff";
    // A lone 0xFF is not valid UTF-8, which the JSON library refuses to write by default. The
    // count stays at the one line recorded above.
    log.record(timing, true);
    const std::string text = file();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

} // namespace
