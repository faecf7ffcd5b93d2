/*
 * Runs manifest downloads against a test hub and checks what lands on disk, which HTTP requests
 * were made and what progress was reported. The fixture lowers the range settings so that small
 * files take the chunked path, and its fetch helper stores progress in a list shared within one
 * test. A typical test registers files on the hub, starts it, reads the listing, then fetches and
 * compares. The resume tests also prepare or inspect the staging file and its sidecar, the record
 * of finished chunks that decides which ranges a later attempt requests.
 */
#include "AudioCommon/Download/ChunkedFileWriter.h"
#include "DownloadTestSupport.h"
#include "Platform/Sha256.h"

#include <mutex>

using namespace AudioCommon;
namespace HF = AudioCommon::HuggingFaceDownloader;
using namespace DownloadTest;
using TestSupport::HubFault;

namespace {

// One progress callback, kept whole so that a test can compare the entire sequence. The byte
// counts cover the plan rather than the single file: fetching 7 and 3000 bytes together reports a
// total of 3007.
struct Report {
    double fraction;
    std::int64_t done, total;
    std::string path;
    friend bool operator==(const Report&, const Report&) = default;
};

class TransferTest : public HubTest {
protected:
    // The base set-up runs first, so nothing it sets can replace the range settings made here. A
    // test that needs a fixed chunk order sets the concurrency to 1 afterwards.
    void SetUp() override {
        HubTest::SetUp();
        // Small ranges keep the fixtures small: files of 1000 bytes and more go in
        // chunks of 256 bytes.
        env.set("HF_DOWNLOAD_RANGE_THRESHOLD", "1000");
        env.set("HF_DOWNLOAD_RANGE_CHUNK", "256");
        env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "4");
    }

    // Requests a fresh listing on each call, so the hub must already be started. The path must be
    // listed, because the lookup gives a null pointer for an unknown one and the result is
    // dereferenced. The entry is returned by value since the manifest ends with this call.
    RepoFile listed(const std::string& path) {
        const auto manifest = HF::fetchManifest(model, "main");
        return *manifest.file(path);
    }
    // Blocks until the download ends or throws. Reports from successive calls pile up in the same
    // vector, so a test that checks a second run's sequence must clear it first.
    void fetch(const std::vector<RepoFile>& files) {
        HF::downloadManifestFiles(files, model, folder(), [this](double f, std::int64_t d, std::int64_t t,
                                                                 const std::string& p) {
            std::lock_guard lock(reportsMutex);
            reports.push_back({f, d, t, p});
        });
    }
    fs::path folder() { return temp / "model"; }
    HF::StagingPaths staging(const std::string& path) { return HF::stagingPaths(folder(), path); }

    // Guards the vector while a download runs with several ranges in flight. The tests read it
    // without the lock, but only after fetch has returned.
    std::mutex reportsMutex;
    std::vector<Report> reports;
};

TEST_F(TransferTest, WholeAndRangedFilesArriveVerified) {
    hub.addFile(model, "config.json", "{\"a\":1}");
    hub.addGeneratedFile(model, "sub/model.safetensors", 3000);
    hub.start();
    const auto manifest = HF::fetchManifest(model, "main");
    fetch(manifest.files);
    EXPECT_EQ(readFile(folder() / "config.json"), "{\"a\":1}");
    EXPECT_EQ(HF::fileSHA256(folder() / "sub/model.safetensors"), hub.sha256Of(model, "sub/model.safetensors"));
    EXPECT_FALSE(fs::exists(folder() / ".incomplete"));
    // A single request with an empty Range header: 7 bytes is below the threshold of 1000, so the
    // file is fetched whole.
    EXPECT_EQ(hub.rangeHeaders(model, "config.json"), std::vector<std::string>{""});
    auto ranges = hub.rangeHeaders(model, "sub/model.safetensors");
    // Four ranges may be in flight, so their arrival order is not fixed. 3000 bytes in chunks of
    // 256 make 11 full chunks and one of 184, hence 12. The sort is by text, which still puts the
    // range starting at 0 first.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges.size(), 12u);
    EXPECT_EQ(ranges.front(), "bytes=0-255");
    EXPECT_EQ(reports.front(), (Report{0.0, 0, 3007, "config.json"}));
    EXPECT_EQ(reports.back(), (Report{1.0, 3007, 3007, "sub/model.safetensors"}));

    // Present with the listed size: left alone, not even hashed.
    writeFile(folder() / "config.json", "{\"a\":2}");
    fetch(manifest.files);
    EXPECT_EQ(readFile(folder() / "config.json"), "{\"a\":2}");
    EXPECT_EQ(hub.fileRequests(model, "config.json"), 1);
}

TEST_F(TransferTest, ResumeAfterACutConnectionFetchesOnlyMissingChunks) {
    hub.addGeneratedFile(model, "model.safetensors", 2000);
    // Three chunks arrive, the fourth is cut half way.
    hub.setFault(model, "model.safetensors", HubFault::cutConnection, 1, 3);
    // One range at a time makes the finished set predictable. With the fixture's four, the chunks
    // completed before the cut could differ from run to run.
    env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
    hub.start();
    const RepoFile file = listed("model.safetensors");
    EXPECT_THROW(fetch({file}), Platform::HttpError);
    EXPECT_TRUE(fs::exists(staging(file.path).file));
    // 2000 bytes in chunks of 256 give 8 indices, 0 to 7. The half-received chunk 3 must not be
    // recorded, or the resumed run would leave a hole there.
    EXPECT_EQ(ChunkedFileWriter::readSidecar(staging(file.path).sidecar, 8), (std::set<int>{0, 1, 2}));
    EXPECT_FALSE(fs::exists(folder() / file.path));

    fetch({file});
    EXPECT_EQ(HF::fileSHA256(folder() / file.path), hub.sha256Of(model, file.path));
    // The first attempt asks for chunks 0 to 3, the second for 3 to 7.
    EXPECT_EQ(hub.fileRequests(model, file.path), 4 + 5);
}

TEST_F(TransferTest, FinishedChunksOfAnEarlierAttemptAreNotFetchedAgain) {
    hub.addGeneratedFile(model, "model.safetensors", 2000);
    hub.start();
    const RepoFile file = listed("model.safetensors");
    const auto content = hub.contentOf(model, file.path);
    const auto paths = staging(file.path);
    fs::create_directories(paths.folder);
    {
        ChunkedFileWriter writer(paths.file, paths.sidecar, 2000, 8, 256);
        // Chunk 7 is the short last one, bytes 1792 to 1999, so a resume must cope with 208 bytes
        // as well as full chunks. The writer's block closes before the fetch opens the same files.
        for (int i : {0, 3, 7}) {
            const auto chunk = HF::makeDownloadChunks(2000, 256)[static_cast<std::size_t>(i)];
            writer.write(content.substr(static_cast<std::size_t>(chunk.start), static_cast<std::size_t>(chunk.length())),
                         chunk.start, i);
        }
    }
    fetch({file});
    EXPECT_EQ(HF::fileSHA256(folder() / file.path), hub.sha256Of(model, file.path));
    EXPECT_EQ(hub.fileRequests(model, file.path), 5);
    EXPECT_FALSE(fs::exists(paths.sidecar));
    EXPECT_FALSE(fs::exists(ChunkedFileWriter::chunkSizeRecord(paths.sidecar)));

    // A sidecar listing every chunk sends no request at all.
    fs::remove(folder() / file.path);
    fs::create_directories(paths.folder);
    {
        ChunkedFileWriter writer(paths.file, paths.sidecar, 2000, 8, 256);
        // The whole content goes in under index 0, and the empty writes then only mark indices 1
        // to 7 as finished. The request count below therefore stays at the 5 of the first part.
        writer.write(content, 0, 0);
        for (int i = 1; i < 8; ++i)
            writer.write("", 0, i);
    }
    fetch({file});
    EXPECT_EQ(hub.fileRequests(model, file.path), 5);
    EXPECT_EQ(HF::fileSHA256(folder() / file.path), hub.sha256Of(model, file.path));
}

TEST_F(TransferTest, ChangedChunkSizeDiscardsTheStagingFile) {
    // Without a listed digest no checksum can expose leftover bytes, so the test compares the
    // content itself.
    hub.addGeneratedFile(model, "model.safetensors", 2000, /*listDigest=*/false);
    hub.start();
    const RepoFile file = listed("model.safetensors");
    const auto paths = staging(file.path);
    fs::create_directories(paths.folder);
    {
        // Written under 500-byte chunks: index 1 means bytes 500-999 there.
        ChunkedFileWriter writer(paths.file, paths.sidecar, 2000, 4, 500);
        // If this index were carried over to 256-byte chunks, bytes 256 to 511 would count as
        // finished and only 7 requests would follow. The expected 8 show that nothing was reused.
        writer.write(std::string(500, 'X'), 500, 1);
    }
    fetch({file});
    EXPECT_EQ(readFile(folder() / file.path), hub.contentOf(model, file.path));
    EXPECT_EQ(hub.fileRequests(model, file.path), 8);
}

TEST_F(TransferTest, FaultyAnswersFailWithTheirTexts) {
    struct Case {
        HubFault fault;
        std::string path;
        std::int64_t size;
        std::string message;
    };
    const std::string label = model + "/";
    // Sizes 1000 and 999 sit on either side of the threshold, so the r files go by ranges and the
    // w files whole. No digest is listed, which leaves the status and length checks to produce
    // these texts.
    const Case cases[] = {
        {HubFault::ignoreRange, "r1.bin", 1000, label + "r1.bin part 0: expected HTTP 206, got 200"},
        {HubFault::shortBody, "r2.bin", 1000, label + "r2.bin part 0: got 255 bytes, expected 256"},
        {HubFault::notFound, "w1.bin", 999, label + "w1.bin: HTTP 404"},
        {HubFault::shortBody, "w2.bin", 999, label + "w2.bin: wrote 998 bytes, expected 999"},
    };
    env.set("HF_DOWNLOAD_RANGE_CONCURRENCY", "1");
    for (const auto& c : cases)
        hub.addGeneratedFile(model, c.path, c.size, false);
    hub.start();
    for (const auto& c : cases) {
        hub.setFault(model, c.path, c.fault);
        const auto e = downloadErrorOf([&] { fetch({listed(c.path)}); });
        EXPECT_EQ(e.subject(), c.message);
        EXPECT_FALSE(fs::exists(folder() / c.path)) << c.path;
        // A failed ranged transfer leaves its staging file behind for a later attempt to resume.
        if (c.size >= 1000) {
            EXPECT_TRUE(fs::exists(staging(c.path).file)) << c.path;
        }
    }
}

TEST_F(TransferTest, WrongContentIsDeletedWithAChecksumMismatch) {
    hub.addFile(model, "config.json", "{\"a\":1}");
    hub.addGeneratedFile(model, "model.safetensors", 1500);
    hub.start();
    // One file is fetched whole and the other in ranges, so both routes must verify the digest.
    // The error carries the listed digest second and the computed one third.
    for (const std::string path : {"config.json", "model.safetensors"}) {
        hub.setFault(model, path, HubFault::wrongContent);
        const RepoFile file = listed(path);
        const auto e = downloadErrorOf([&] { fetch({file}); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::checksumMismatch);
        EXPECT_EQ(e.subject(), model + "/" + path);
        EXPECT_EQ(e.second(), *file.sha256);
        EXPECT_NE(e.third(), *file.sha256);
        EXPECT_FALSE(fs::exists(folder() / path));
    }
}

TEST_F(TransferTest, EmptyFilesAndEmptyListings) {
    hub.addFile(model, "empty.txt", "");
    hub.start();
    fetch({listed("empty.txt")});
    // A listed file of size 0 is made, not assumed.
    EXPECT_TRUE(fs::is_regular_file(folder() / "empty.txt"));
    EXPECT_EQ(hub.fileRequests(model, "empty.txt"), 0);
    // With a total of 0 the fraction is reported as 1.0 instead of being divided out. The closing
    // report has an empty path, and an empty plan sends that report alone.
    EXPECT_EQ(reports, (std::vector<Report>{{1.0, 0, 0, "empty.txt"}, {1.0, 0, 0, ""}}));

    reports.clear();
    fetch({});
    EXPECT_EQ(reports, (std::vector<Report>{{1.0, 0, 0, ""}}));
}

TEST_F(TransferTest, ListedSizesBeyondTheFreeSpaceAreRefusedBeforeAnyTransfer) {
    hub.addFile(model, "config.json", "{}");
    hub.addGeneratedFile(model, "model.safetensors", 2000);
    hub.addGeneratedFile(model, "huge.safetensors", std::int64_t{1} << 50, false);  // listed only
    hub.start();
    const std::vector<RepoFile> files{listed("config.json"), listed("model.safetensors"), listed("huge.safetensors")};
    // The oversized file comes last in one plan and first in the other. Zero requests in both
    // cases show that the check covers the plan before its first transfer, not each file as its
    // turn comes.
    for (const auto& plan : {files, std::vector<RepoFile>{files[2], files[0]}}) {
        const auto e = downloadErrorOf([&] { fetch(plan); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::failedToDownload);
        EXPECT_NE(std::string(e.what()).find(model + "/huge.safetensors: 1125899906842624 bytes listed, more than the "),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(" bytes free for " + folder().string()), std::string::npos) << e.what();
    }
    EXPECT_EQ(hub.fileRequests(model, "config.json"), 0);
    EXPECT_EQ(hub.fileRequests(model, "model.safetensors"), 0);
    EXPECT_EQ(hub.fileRequests(model, "huge.safetensors"), 0);
    EXPECT_FALSE(fs::exists(folder() / "huge.safetensors"));
    EXPECT_FALSE(fs::exists(folder() / ".incomplete"));

    // What fits still comes.
    fetch({files[0], files[1]});
    EXPECT_EQ(HF::fileSHA256(folder() / "model.safetensors"), hub.sha256Of(model, "model.safetensors"));
}

TEST_F(TransferTest, UnsafeListedPathsWriteNothing) {
    hub.start();
    TempFolder outside;
    fs::create_directories(folder());
    fs::create_directory_symlink(outside.path(), folder() / "link");
    // The paths climb out, are absolute, climb out after a harmless first part, pass through a
    // link leading outside, or hold a refused character. Seen from the model folder, "../x" and
    // "a/../../x" both mean x in the temporary root, which is checked at the end.
    for (std::string path : {"../x", "/x", "a/../../x", "link/x", "a b"}) {
        const auto e = downloadErrorOf([&] { fetch({{path, 3, std::nullopt}}); });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidRemoteFileName) << path;
        EXPECT_EQ(e.subject(), path);
    }
    EXPECT_TRUE(fs::is_empty(outside.path()));
    EXPECT_FALSE(fs::exists(temp / "x"));
}

} // namespace
