/*
 * Exercises a resumable chunked download from plan to progress report: splitting a size into byte
 * ranges, naming the partial file, writing chunks into it and turning byte counts into callbacks.
 * The writer tests share a staging path and its sidecar, a JSON list of finished chunk indices
 * that a later writer reads to decide whether to resume. Inner scopes end one writer before the
 * next opens the same paths.
 */
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "DownloadTestSupport.h"

#include <sys/stat.h>

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;

namespace {

TEST(StagingTest, ChunkPlan) {
    struct Case {
        std::int64_t size, chunk;
        std::vector<DownloadChunk> plan;
    };
    // Each plan entry is index, first byte, last byte, both ends inclusive, so one byte over a
    // chunk gives a second range from 8388608 to 8388608. The INT64_MAX row guards the chunk
    // count: rounding up with size + chunk - 1 would overflow.
    const Case cases[] = {
        {0, 8'388'608, {}},
        {10, 0, {}},
        {-5, 4, {}},
        {8'388'608, 8'388'608, {{0, 0, 8'388'607}}},
        {8'388'609, 8'388'608, {{0, 0, 8'388'607}, {1, 8'388'608, 8'388'608}}},
        {20'000'000, 8'388'608, {{0, 0, 8'388'607}, {1, 8'388'608, 16'777'215}, {2, 16'777'216, 19'999'999}}},
        {3, INT64_MAX, {{0, 0, 2}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HF::makeDownloadChunks(c.size, c.chunk), c.plan) << c.size << " / " << c.chunk;
}

TEST(StagingTest, Names) {
    const auto paths = HF::stagingPaths("/m", "model.safetensors");
    EXPECT_EQ(paths.folder, "/m/.incomplete");
    // The expected prefixes are spelled out because a later run finds its partial file only if the
    // name comes out the same again.
    EXPECT_EQ(paths.file, "/m/.incomplete/3eb0edb1-model.safetensors");
    EXPECT_EQ(paths.sidecar, "/m/.incomplete/3eb0edb1-model.safetensors.chunks");
    // The slash becomes an underscore, so a nested name still yields one file directly inside the
    // staging folder.
    EXPECT_EQ(HF::stagingPaths("/m", "a/b.bin").file.filename(), "9296cf46-a_b.bin");
    EXPECT_EQ(HF::stableDiscriminator(""), "84222325");
}

class WriterTest : public ::testing::Test {
protected:
    TempFolder temp;
    fs::path staging = temp / "s.bin";
    fs::path sidecar = temp / "s.bin.chunks";
};

TEST_F(WriterTest, SidecarListsFinishedChunksAndResumes) {
    {
        ChunkedFileWriter writer(staging, sidecar, 9, 3, 3);
        EXPECT_FALSE(writer.resumedExistingFile());
        EXPECT_EQ(HF::localFileSize(staging), 9); // full size before the first chunk
        // Chunks finish out of order here, yet the sidecar is updated after every write and stays
        // in ascending order.
        const std::vector<std::pair<int, std::string>> order{{2, "[2]"}, {0, "[0,2]"}, {1, "[0,1,2]"}};
        for (const auto& [index, expected] : order) {
            writer.write(std::string(3, static_cast<char>('a' + index)), index * 3, index);
            EXPECT_EQ(readFile(sidecar), expected);
        }
        // Closing twice is allowed, while a write afterwards throws and names its chunk.
        writer.close();
        writer.close();
        EXPECT_EQ(downloadErrorOf([&] { writer.write("x", 0, 3); }).subject(), "write after close on chunk 3");
    }
    EXPECT_EQ(readFile(staging), "aaabbbccc");
    struct stat info{};
    ASSERT_EQ(::stat(sidecar.c_str(), &info), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    ChunkedFileWriter resumed(staging, sidecar, 9, 3, 3);
    EXPECT_TRUE(resumed.resumedExistingFile());
    EXPECT_EQ(resumed.completed(), (std::set<int>{0, 1, 2}));
}

TEST_F(WriterTest, StagingFileOfAnotherSizeOrChunkSizeStartsAfresh) {
    {
        ChunkedFileWriter writer(staging, sidecar, 8, 2, 4);
        writer.write("abcd", 0, 0);
    }
    struct Case {
        const char* name;
        std::int64_t size;
        int chunks;
        std::int64_t chunkBytes;
        bool resumed;
    };
    // The sidecar's indices only mean byte ranges under the chunk size that wrote them.
    const Case cases[] = {
        {"same plan", 8, 2, 4, true},
        {"other chunk size", 8, 4, 2, false},
        {"other size", 9, 3, 4, false},
    };
    for (const auto& c : cases) {
        // Both files go first, so no case inherits what an earlier one left behind.
        fs::remove(staging);
        fs::remove(sidecar);
        {
            ChunkedFileWriter writer(staging, sidecar, 8, 2, 4);
            writer.write("abcd", 0, 0);
        }
        ChunkedFileWriter writer(staging, sidecar, c.size, c.chunks, c.chunkBytes);
        EXPECT_EQ(writer.resumedExistingFile(), c.resumed) << c.name;
        EXPECT_EQ(writer.completed().size(), c.resumed ? 1u : 0u) << c.name;
        // A rejected sidecar is deleted during construction. Left in place, its index 0, written
        // for bytes 0 to 3, would vouch for bytes 0 to 1 of a file that has just been started
        // afresh.
        EXPECT_EQ(fs::exists(sidecar), c.resumed) << c.name;
        EXPECT_EQ(HF::localFileSize(staging), c.size) << c.name;
    }
}

TEST_F(WriterTest, UnreadableSidecarsCountAsEmpty) {
    // With 10 chunks the valid indices are 0 to 9, so -1 and 99 are dropped singly. One element of
    // the wrong type voids the whole list.
    const std::pair<std::string, std::set<int>> cases[] = {
        {"[0,7,-1,99]", {0, 7}},
        {R"({"chunks":[1]})", {}},
        {"not json", {}},
        {"[1,\"2\"]", {}},
        {"[]", {}},
    };
    for (const auto& [text, expected] : cases) {
        writeFile(sidecar, text);
        EXPECT_EQ(ChunkedFileWriter::readSidecar(sidecar, 10), expected) << text;
    }
    EXPECT_TRUE(ChunkedFileWriter::readSidecar(temp / "missing", 10).empty());
}

TEST_F(WriterTest, UncreatableStagingFileFails) {
    const auto e = downloadErrorOf([&] { ChunkedFileWriter(temp / "no/such/folder/s", sidecar, 4, 1, 4); });
    EXPECT_EQ(e.subject(), "could not create staging file at " + (temp / "no/such/folder/s").string());
}

TEST(RangedProgressTest, ReportsOncePerRoundedMegabyteAndAlwaysAtTheEnd) {
    std::vector<std::pair<double, std::int64_t>> reports;
    RangedDownloadProgress progress(0, 10'000'000, "f", [&](double f, std::int64_t done, std::int64_t, const std::string&) {
        reports.emplace_back(f, done);
    });
    progress.addCompletedBytes(1'499'999); // rounds to 1: first report
    progress.addCompletedBytes(0);         // still 1: none
    progress.addCompletedBytes(1);         // 1,500,000 rounds to 2
    progress.addCompletedBytes(9'000'000); // past the end: clamped
    progress.addCompletedBytes(0);         // at the end every call reports
    const std::vector<std::pair<double, std::int64_t>> expected{
        {0.1499999, 1'499'999}, {0.15, 1'500'000}, {1.0, 10'000'000}, {1.0, 10'000'000}};
    ASSERT_EQ(reports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(reports[i].first, expected[i].first) << i;
        EXPECT_EQ(reports[i].second, expected[i].second) << i;
    }
}

TEST(RangedProgressTest, SlotsCountOnceAndInFlightNeverShrinks) {
    std::vector<std::int64_t> done;
    RangedDownloadProgress progress(0, 100'000'000, "f",
                                    [&](double, std::int64_t d, std::int64_t, const std::string&) { done.push_back(d); });
    progress.updateInFlightBytes(3'000'000, 1, 8'000'000);
    progress.updateInFlightBytes(2'000'000, 1, 8'000'000); // lower: ignored
    progress.updateInFlightBytes(20'000'000, 2, 5'000'000); // capped at the slot's size
    progress.addCompletedBytes(8'000'000, 1);
    progress.addCompletedBytes(8'000'000, 1); // a slot counts once
    progress.updateInFlightBytes(9'000'000, 1, 8'000'000); // finished slot: ignored
    // Slot 1 has 3,000,000 in flight and slot 2 adds its cap of 5,000,000, making 8,000,000.
    // Finishing slot 1 replaces its 3,000,000 with 8,000,000, making 13,000,000. Ignored calls
    // leave the total as it was and add no entry.
    EXPECT_EQ(done, (std::vector<std::int64_t>{3'000'000, 8'000'000, 13'000'000}));
}

} // namespace
