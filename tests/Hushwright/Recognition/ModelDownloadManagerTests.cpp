/*
 * Runs the model download manager against a local HTTPS server or fake HTTP clients. An attempt
 * checks a file that is already installed, or else downloads into a stage whose name starts with
 * ".download-", verifies size and SHA-256 and moves the result to the destination. Reports arrive
 * through the manual main queue, so a test starts an attempt, runs the queue until the manager is
 * at rest and then looks at the phase, the failure text, the ready callbacks and the files on
 * disk. An attempt that fails or is cancelled must leave no stage behind.
 */
#include "Hushwright/Recognition/ModelDownloadManager.h"

#include "Hushwright/Recognition/ReadCounter.h"

#include "Platform/Cancellation.h"
#include "Platform/HttpClient.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/Sha256.h"
#include "support/LoopbackHttpsServer.h"
#include "support/ModelFixtures.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/resource.h>

namespace fs = std::filesystem;
using Hushwright::ModelDownloadManager;
using Hushwright::ModelDownloadSettings;
using Phase = VoiceCore::ModelDownloadProgress::Phase;

namespace {

// The served model: a valid GGML header followed by zeros, just above the 64 MiB
// the Whisper check demands.
constexpr std::int64_t modelSize = 64 * 1024 * 1024 + 123;

// Built once on first use, because modelBytes asks for it again for each header byte it copies.
const std::string& ggmlHeader() {
    static const std::string header = ModelFixtures::ggmlHeaderBytes({});
    return header;
}

// Byte `offset` onwards of the served model, at most `length` bytes.
std::string modelBytes(std::size_t offset, std::size_t length) {
    // Starts as zeros, so only the overlap with the header has to be copied. With offset 10,
    // bytes[0] becomes header byte 10; with an offset past the header the loop doesn't run and the
    // block stays zero.
    std::string bytes(length, '\0');
    for (std::size_t i = offset; i < ggmlHeader().size() && i < offset + length; ++i) bytes[i - offset] = ggmlHeader()[i];
    return bytes;
}

// Hashes the model in 1 MiB blocks, so it is never in memory as a whole, and keeps the digest for
// the later tests. The size of 64 MiB + 123 gives 64 full blocks and a last one of 123 bytes,
// which is why the length is capped by what remains.
const std::string& modelDigest() {
    static const std::string digest = [] {
        Platform::Sha256 hash;
        constexpr std::size_t block = 1 << 20;
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(modelSize); offset += block) {
            hash.update(modelBytes(offset, std::min<std::size_t>(block, modelSize - offset)));
        }
        return Platform::Sha256::hex(hash.finalize());
    }();
    return digest;
}

// The file has to equal modelBytes byte for byte, or modelDigest wouldn't match it.
void writeModel(const fs::path& file) {
    ModelFixtures::writeGGMLFile(file, {}, static_cast<std::uint64_t>(modelSize));
}

// Serves `size` bytes of the model (more than announced when size > modelSize).
void serveModel(httplib::Server& routes, const std::string& path, std::size_t size) {
    // The handler runs after this function has returned, so size is captured by value.
    routes.Get(path, [size](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // Sends at most 256 KiB per call; httplib calls again
                                          // with the next offset until the announced size is
                                          // reached.
                                          const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
                                          const std::string bytes = modelBytes(offset, n);
                                          return sink.write(bytes.data(), bytes.size());
                                      });
    });
}

// Looks at direct children only. The root must exist, since directory_iterator throws otherwise;
// callers rely on the test or the manager having created it.
std::vector<fs::path> entriesStartingWith(const fs::path& root, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(root)) {
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    }
    return found;
}

// A client that must never be asked: the installed-file paths use no network.
class UnreachableClient : public Platform::HttpClient {
public:
    Platform::HttpResponse perform(const Platform::HttpRequest&, std::stop_token) override {
        // ADD_FAILURE only records the failure and doesn't leave the function, so the throw is
        // still needed to end the request as a transfer error.
        ADD_FAILURE() << "no request was expected";
        throw Platform::HttpError(Platform::HttpError::Kind::connectionFailed, "unexpected request");
    }
};

// Writes part of the body, then reports what a full disk reports.
class FullDiskClient : public Platform::HttpClient {
public:
    Platform::HttpResponse perform(const Platform::HttpRequest& request, std::stop_token) override {
        // Leaves 4096 bytes in the stage, so there is something to clean up. The temporary stream
        // is closed at the end of this statement, before the throw. The request must name a body
        // file.
        std::ofstream(*request.bodyFile, std::ios::binary) << modelBytes(0, 4096);
        throw Platform::HttpError(Platform::HttpError::Kind::file, "No space left on device");
    }
};

class ModelDownloadTest : public ::testing::Test {
protected:
    ModelFixtures::TemporaryFolder folder;
    // Not created here: tests that need files in it create it first, the others leave that to the
    // manager.
    fs::path root = folder.path() / "pamuli" / "Models";
    fs::path destination = root / ModelDownloadManager::modelFileName;
    Platform::ManualMainQueue queue;
    TestSupport::LoopbackHttpsServer server;
    std::vector<Phase> phases;
    std::vector<fs::path> ready;

    std::unique_ptr<ModelDownloadManager> makeManager(std::shared_ptr<Platform::HttpClient> client = {},
                                                      const std::string& path = "/model.bin") {
        // A test that passes no client gets a real one that accepts the loopback server's
        // certificate.
        if (!client) client = Platform::makeHttpClient({.caBundle = server.caBundle()});
        ModelDownloadSettings settings{server.url(path), modelSize, modelDigest()};
        auto manager = std::make_unique<ModelDownloadManager>(queue, root, client, settings);
        // Progress is reported many times within one phase, so just the changes are recorded. The
        // raw pointer stays valid when the unique_ptr is returned, because the manager itself
        // doesn't move.
        manager->addObserver([this, m = manager.get()] {
            if (phases.empty() || phases.back() != m->progress().phase) phases.push_back(m->progress().phase);
        });
        return manager;
    }

    void start(ModelDownloadManager& manager) {
        manager.start([this](const fs::path& file) { ready.push_back(file); });
    }

    void runToRest(ModelDownloadManager& manager) {
        // On a timeout ASSERT_TRUE leaves this helper but not the calling test, whose own checks
        // then still run.
        ASSERT_TRUE(queue.runUntil([&] { return !manager.isActive(); }));
        // Delivers what is still queued once the manager is inactive, so that the checks see the
        // final state.
        queue.runReady();
    }

    void expectNoStage() { EXPECT_TRUE(entriesStartingWith(root, ".download-").empty()); }
};

TEST_F(ModelDownloadTest, DownloadsVerifiesAndInstalls) {
    serveModel(server.routes(), "/model.bin", modelSize);
    server.start();
    fs::create_directories(root);
    // A file moved aside by an earlier attempt; a successful download has to remove it.
    ModelFixtures::writeFile(root / "ggml-large-v3-turbo-q5_0.invalid-OLD.bin", "old");
    auto manager = makeManager();

    start(*manager);
    runToRest(*manager);

    EXPECT_EQ(manager->progress().phase, Phase::available) << manager->failure().value_or("");
    EXPECT_EQ(phases, (std::vector<Phase>{Phase::downloading, Phase::verifying, Phase::available}));
    EXPECT_EQ(ready, std::vector<fs::path>{destination});
    EXPECT_EQ(manager->completedPath(), destination.string());
    EXPECT_EQ(manager->progress().received(), modelSize);
    EXPECT_EQ(manager->progress().total, modelSize);
    EXPECT_EQ(manager->statusLabel(), "利用可能 · SHA256確認済み");
    // The installed file is checked afresh from disk; the address may stay empty, as verify works
    // on the file alone.
    EXPECT_NO_THROW(ModelDownloadManager::verify(destination, {"", modelSize, modelDigest()}));
    EXPECT_TRUE(entriesStartingWith(root, "ggml-large-v3-turbo-q5_0.invalid-").empty());
    expectNoStage();
}

TEST_F(ModelDownloadTest, InstalledFileIsVerifiedInPlaceWithoutNetwork) {
    fs::create_directories(root);
    writeModel(destination);
    ModelFixtures::writeFile(root / "ggml-large-v3-turbo-q5_0.invalid-OLD.bin", "old");
    auto manager = makeManager(std::make_shared<UnreachableClient>());

    start(*manager);
    EXPECT_EQ(manager->progress().phase, Phase::verifying);  // at once, within start
    // The total is still unknown when the check begins; once it has finished, received and total
    // both equal the file size.
    EXPECT_FALSE(manager->progress().total.has_value());
    runToRest(*manager);

    EXPECT_EQ(manager->progress().phase, Phase::available);
    EXPECT_EQ(ready, std::vector<fs::path>{destination});
    EXPECT_EQ(manager->progress().received(), modelSize);
    EXPECT_EQ(manager->progress().total, modelSize);
    // Moved-aside files stay after a check of an installed file.
    EXPECT_EQ(entriesStartingWith(root, "ggml-large-v3-turbo-q5_0.invalid-").size(), 1u);
    expectNoStage();
}

TEST_F(ModelDownloadTest, ChangedInstalledFileIsMovedAsideAndTheRetryDownloads) {
    serveModel(server.routes(), "/model.bin", modelSize);
    server.start();
    fs::create_directories(root);
    writeModel(destination);
    {
        // Opening with both in and out keeps the content. One zero byte in the middle becomes 1
        // while the size stays right, so only the digest can reveal the change.
        std::fstream file(destination, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(modelSize / 2);
        file.put('\x01');
    }
    auto manager = makeManager();

    start(*manager);
    runToRest(*manager);

    EXPECT_EQ(manager->progress().phase, Phase::failed);
    EXPECT_EQ(manager->failure(), "既存ファイルの整合性を確認できないため退避しました。再試行するとダウンロードします");
    EXPECT_TRUE(manager->canRetry());
    // A failed check doesn't fall through to a download by itself; the user has to retry, as done
    // further down.
    EXPECT_TRUE(ready.empty());
    EXPECT_FALSE(fs::exists(destination));
    const auto aside = entriesStartingWith(root, "ggml-large-v3-turbo-q5_0.invalid-");
    ASSERT_EQ(aside.size(), 1u);
    const std::string name = aside[0].filename().string();
    // The prefix has 33 characters, the UUID 36 and ".bin" 4, together 73. The UUID therefore
    // starts at position 33, which the substr calls below use.
    EXPECT_EQ(name.size(), std::string("ggml-large-v3-turbo-q5_0.invalid-").size() + 36 + 4);
    EXPECT_TRUE(name.ends_with(".bin"));
    EXPECT_TRUE(VoiceCore::UUID::fromString(name.substr(33, 36)).has_value());
    EXPECT_EQ(name.substr(33, 36), VoiceCore::UUID::fromString(name.substr(33, 36))->uuidString());  // upper case
    expectNoStage();

    phases.clear();
    // The same call now finds nothing at the destination and so goes straight to downloading.
    start(*manager);
    EXPECT_EQ(manager->progress().phase, Phase::downloading);
    runToRest(*manager);
    EXPECT_EQ(manager->progress().phase, Phase::available);
    EXPECT_EQ(ready, std::vector<fs::path>{destination});
    EXPECT_TRUE(entriesStartingWith(root, "ggml-large-v3-turbo-q5_0.invalid-").empty());
}

TEST_F(ModelDownloadTest, VerifyRefusesWrongKindSizeAndDigest) {
    fs::create_directories(root);
    writeModel(destination);
    const fs::path link = root / "link.bin";
    fs::create_symlink(destination, link);
    const ModelDownloadSettings good{"", modelSize, modelDigest()};

    EXPECT_NO_THROW(ModelDownloadManager::verify(destination, good));
    // The link leads to the valid file, so it is refused for being a link and not for its content.
    EXPECT_THROW(ModelDownloadManager::verify(link, good), Hushwright::ModelFileCorrupt);
    EXPECT_THROW(ModelDownloadManager::verify(root, good), Hushwright::ModelFileCorrupt);
    EXPECT_THROW(ModelDownloadManager::verify(destination, {"", modelSize, std::string(64, '0')}),
                 Hushwright::ModelFileCorrupt);
    std::stop_source stop;
    stop.request_stop();
    // A stopped check ends with its own exception. Reported as corrupt, a good file could be moved
    // aside merely because the user cancelled.
    EXPECT_THROW(ModelDownloadManager::verify(destination, good, stop.get_token()), Platform::CancellationError);
}

TEST_F(ModelDownloadTest, WrongSizeIsRejectedWithoutReadingTheFile) {
    fs::create_directories(root);
    // One byte short and one byte over, the closest sizes that have to be refused.
    for (std::int64_t size : {modelSize - 1, modelSize + 1}) {
        ModelFixtures::writeGGMLFile(destination, {}, static_cast<std::uint64_t>(size));
        TestSupport::ReadCounter reads;
        EXPECT_THROW(ModelDownloadManager::verify(destination, {"", modelSize, modelDigest()}),
                     Hushwright::ModelFileCorrupt);
        // Zero bytes read means the size is compared before hashing starts, which spares reading
        // 64 MiB for a file that can't match.
        EXPECT_EQ(reads.sinceLast(), 0u) << size;
    }
}

TEST_F(ModelDownloadTest, TransferFailuresEndTheAttemptAndRemoveTheStage) {
    // 206 is in the success range but stands for a part of the body, so accepting it would leave a
    // 1000-byte model.
    server.routes().Get("/partial", [](const httplib::Request&, httplib::Response& r) {
        r.status = 206;
        r.set_content(modelBytes(0, 1000), "application/octet-stream");
    });
    server.routes().Get("/not-modified", [](const httplib::Request&, httplib::Response& r) { r.status = 304; });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
    // An error page as large as a model: it must be neither kept nor counted.
    server.routes().Get("/missing-large", [](const httplib::Request&, httplib::Response& r) {
        r.status = 404;
        r.set_content_provider(4 * static_cast<std::size_t>(modelSize), "text/html",
                               [](std::size_t, std::size_t length, httplib::DataSink& sink) {
                                   const std::string block(std::min<std::size_t>(length, 256 * 1024), 'e');
                                   return sink.write(block.data(), block.size());
                               });
    });
    // The redirect leads from HTTPS to plain HTTP and has to end the attempt. The port is read
    // when the request arrives, which is after the server has started.
    server.routes().Get("/to-http", [&](const httplib::Request&, httplib::Response& r) {
        r.set_redirect("http://127.0.0.1:" + std::to_string(server.port()) + "/model.bin", 302);
    });
    serveModel(server.routes(), "/model.bin", modelSize);
    server.start();

    for (const std::string path : {"/partial", "/not-modified", "/missing", "/missing-large", "/to-http"}) {
        auto manager = makeManager({}, path);
        start(*manager);
        runToRest(*manager);
        EXPECT_EQ(manager->progress().phase, Phase::failed) << path;
        EXPECT_EQ(manager->failure(), "通信または保存に失敗しました") << path;
        EXPECT_EQ(manager->statusLabel(), "失敗 · 通信または保存に失敗しました") << path;
        EXPECT_TRUE(ready.empty()) << path;
        // Bodies of refused responses must not show up as progress, least of all the large error
        // page.
        EXPECT_EQ(manager->progress().received(), 0) << path;
        EXPECT_FALSE(fs::exists(destination)) << path;
        expectNoStage();
    }
}

TEST_F(ModelDownloadTest, FullDiskFailsCleanly) {
    auto manager = makeManager(std::make_shared<FullDiskClient>());
    start(*manager);
    runToRest(*manager);
    EXPECT_EQ(manager->failure(), "通信または保存に失敗しました");
    EXPECT_FALSE(fs::exists(destination));
    // Also shows that the manager created the root, as the directory scan would throw without it.
    expectNoStage();
}

// While alive, no file of this process may grow past `bytes`: writes beyond fail
// with EFBIG, as they would on a full disk.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        // By default SIGXFSZ ends the process. Once it is ignored, the write returns EFBIG and the
        // code under test can handle it.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without special rights.
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Lifts the limit before the signal handler is restored; the other way round, a write past the
    // limit in between could end the process.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Not copyable, because a second destructor would restore the old limit and handler too early.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};

TEST_F(ModelDownloadTest, AWriteThatFailsOnDiskFailsTheTransferCleanly) {
    serveModel(server.routes(), "/model.bin", modelSize);
    server.start();
    auto manager = makeManager();
    {
        // 1 MiB, far below the 64 MiB model, so the transfer fails partway. The limit holds for
        // the whole process, hence the block that ends it before the checks.
        FileSizeLimit limit(1 << 20);
        start(*manager);
        runToRest(*manager);
    }
    EXPECT_EQ(manager->progress().phase, Phase::failed);
    EXPECT_EQ(manager->failure(), "通信または保存に失敗しました");
    EXPECT_LE(manager->progress().received(), 1 << 20);
    EXPECT_FALSE(fs::exists(destination));
    expectNoStage();
}

TEST_F(ModelDownloadTest, InstallNeverReplacesAFileThatAppearedDuringTheDownload) {
    server.routes().Get("/model.bin", [&](const httplib::Request&, httplib::Response& response) {
        // Written while the request is being served: the manager found no file at the start and
        // chose to download, so the clash shows only when it installs.
        ModelFixtures::writeFile(destination, "placed by someone else");
        response.set_content_provider(static_cast<std::size_t>(modelSize), "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          const std::string bytes =
                                              modelBytes(offset, std::min<std::size_t>(length, 256 * 1024));
                                          return sink.write(bytes.data(), bytes.size());
                                      });
    });
    server.start();
    auto manager = makeManager();
    start(*manager);
    runToRest(*manager);
    EXPECT_EQ(manager->progress().phase, Phase::failed);
    // The transfer itself succeeded, so the text is the one for verification and installation, not
    // the one for transfer failures.
    EXPECT_EQ(manager->failure(), "整合性確認または確定に失敗しました");
    EXPECT_TRUE(ready.empty());
    std::ifstream in(destination, std::ios::binary);
    // The foreign content is unchanged, so the install step must refuse an existing target; a
    // plain rename would replace it on POSIX systems.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "placed by someone else");
    expectNoStage();
}

TEST_F(ModelDownloadTest, OversizedDownloadStopsAtTheLimitAndIsRefused) {
    serveModel(server.routes(), "/model.bin", 4 * static_cast<std::size_t>(modelSize));
    server.start();
    auto manager = makeManager();
    start(*manager);
    runToRest(*manager);
    EXPECT_EQ(manager->progress().phase, Phase::failed);
    EXPECT_EQ(manager->failure(), "整合性確認または確定に失敗しました");
    // One byte beyond the expected size is enough to know that the file is too large, so reception
    // may reach modelSize + 1 but not the fourfold size on offer.
    EXPECT_LE(manager->progress().received(), modelSize + 1);
    EXPECT_FALSE(fs::exists(destination));
    expectNoStage();
}

TEST_F(ModelDownloadTest, CancelMidTransferIgnoresLateReportsAndRepeatedStarts) {
    server.routes().Get("/model.bin", [&](const httplib::Request&, httplib::Response& response) {
        // Chunked, so the length is never announced; after the first block the
        // transfer stalls until the server stops.
        response.set_chunked_content_provider("application/octet-stream",
                                              [&](std::size_t offset, httplib::DataSink& sink) {
                                                  // Only the first call sends data, 64 KiB; it then
                                                  // waits, so the client stays in mid-transfer.
                                                  if (offset == 0) {
                                                      const std::string bytes = modelBytes(0, 64 * 1024);
                                                      sink.write(bytes.data(), bytes.size());
                                                  }
                                                  // Holds the handler until the server stops, for 20 s
                                                  // at most; returning false then breaks the transfer
                                                  // off.
                                                  server.waitForStop(std::chrono::seconds(20));
                                                  return false;
                                              });
    });
    server.start();
    auto manager = makeManager();
    start(*manager);
    ASSERT_TRUE(queue.runUntil([&] { return manager->progress().received() > 0; }));
    EXPECT_FALSE(manager->progress().total.has_value());
    // Without a total no fraction can be given.
    EXPECT_FALSE(manager->progress().fraction().has_value());

    int secondReady = 0;
    // Has a callback of its own, so a second attempt started by mistake would show in secondReady.
    manager->start([&](const fs::path&) { ++secondReady; });  // ignored while active
    EXPECT_EQ(manager->progress().phase, Phase::downloading);

    manager->cancel();
    // The queue isn't run between cancel and these checks, so the phase change and the removal of
    // the stage must both happen within cancel().
    EXPECT_EQ(manager->progress().phase, Phase::cancelled);
    EXPECT_EQ(manager->statusLabel(), "取消済み");
    EXPECT_TRUE(manager->canRetry());
    expectNoStage();
    // Releases the stalled handler, so that the client's request can end and send its late
    // reports.
    server.stop();
    // The condition never becomes true, so the queue runs for the full 200 ms.
    queue.runUntil([] { return false; }, std::chrono::milliseconds(200));  // late reports arrive and are dropped
    EXPECT_EQ(manager->progress().phase, Phase::cancelled);
    EXPECT_FALSE(manager->failure().has_value());
    EXPECT_TRUE(ready.empty());
    EXPECT_EQ(secondReady, 0);
}

TEST_F(ModelDownloadTest, CancelOutsideAnAttemptChangesNothing) {
    auto manager = makeManager(std::make_shared<FullDiskClient>());
    // Before a first start, cancel must not turn notDownloaded into cancelled.
    manager->cancel();
    EXPECT_EQ(manager->progress().phase, Phase::notDownloaded);
    EXPECT_FALSE(manager->statusLabel().has_value());

    start(*manager);
    runToRest(*manager);
    manager->cancel();
    EXPECT_EQ(manager->progress().phase, Phase::failed);
    EXPECT_EQ(manager->failure(), "通信または保存に失敗しました");

    fs::create_directories(root);
    writeModel(destination);
    // The installed file now leads to a check in place, so this attempt succeeds although the
    // client fails each request.
    start(*manager);
    runToRest(*manager);
    manager->cancel();
    EXPECT_EQ(manager->progress().phase, Phase::available);
}

TEST_F(ModelDownloadTest, StaleStagesAreRemovedAtTheNextStart) {
    // Leftovers come as a folder with content and as a plain file; the name prefix alone marks
    // them for removal, and keep.txt shows that other files stay.
    fs::create_directories(root / ".download-OLD-FOLDER" / "inner");
    ModelFixtures::writeFile(root / ".download-OLD-FOLDER" / "model.partial", "partial");
    ModelFixtures::writeFile(root / ".download-old-file", "x");
    ModelFixtures::writeFile(root / "keep.txt", "x");
    auto manager = makeManager(std::make_shared<FullDiskClient>());
    // The cleaning doesn't depend on success: this attempt fails on its full disk, and the old
    // stages are still gone.
    start(*manager);
    runToRest(*manager);
    expectNoStage();
    EXPECT_TRUE(fs::exists(root / "keep.txt"));
}

TEST_F(ModelDownloadTest, UnusableRootFailsBeforeAnyTransfer) {
    // A plain file takes the place of a parent folder of root, so root can't be created.
    ModelFixtures::writeFile(folder.path() / "pamuli", "a file where the folder should be");
    auto manager = makeManager(std::make_shared<UnreachableClient>());
    start(*manager);
    // Checked without running the queue: the failure is set within start itself, before a request
    // could be made.
    EXPECT_EQ(manager->progress().phase, Phase::failed);
    EXPECT_EQ(manager->failure(), "保存先を準備できません");
}

} // namespace
