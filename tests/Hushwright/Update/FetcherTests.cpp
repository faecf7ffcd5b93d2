/*
 * Runs the download side of the updater against an HTTPS server on localhost, from reading the
 * manifest to unpacking the archive. The fixture sends requests to one replaceable handler, counts
 * them, and points TMPDIR at its own folder so that tests can see what a fetch leaves behind.
 * fetchArchive is tested as a chain of download, size check, digest check and unpacking, with a
 * different message for the step that fails. The Unpack tests need no server: they build zip files
 * with Python and give them straight to unpackArchive. Results are compared through failureOf,
 * where an empty string means the call succeeded.
 */
#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include "Platform/HttpClient.h"
#include "VoiceCore/Json.h"
#include "support/LoopbackHttpsServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <set>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace Hushwright;
using AppUpdateFetcher::Manifest;
using UpdateFixtures::failureOf;
using UpdateFixtures::Workspace;

namespace {

// A loopback update server; every test sets what its routes answer.
class UpdateServer : public ::testing::Test {
protected:
    void SetUp() override {
        // One catch-all route is registered before the server starts. Tests change the answer by
        // swapping the handler behind it, not by adding routes.
        server.routes().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            std::function<void(const httplib::Request&, httplib::Response&)> h;
            {
                std::lock_guard lock(mutex);
                // The handler is copied under the lock and called after the lock is released. A
                // handler may block for a long time, as the stalled download does, and answer()
                // would otherwise wait for it.
                h = handler;
            }
            if (h) h(req, res);
            else res.status = 404;
        });
        server.start();
        base = "https://localhost:" + std::to_string(server.port());
        AppUpdateFetcher::setUpdateServer(base, server.caBundle());
        // The folder has to exist before TMPDIR names it, because workspaces are created inside
        // it.
        fs::create_directories(ws.path / "tmp");
        ::setenv("TMPDIR", (ws.path / "tmp").c_str(), 1);
    }
    // The server address and TMPDIR belong to the whole process. Left in place, they would point
    // later tests at a stopped server and at this test's folder.
    void TearDown() override {
        server.stop();
        AppUpdateFetcher::setUpdateServer("", "");
        ::unsetenv("TMPDIR");
    }
    // Takes the same lock as the route, so a swap never meets a half-made copy. A request already
    // being answered keeps the handler it copied.
    void answer(std::function<void(const httplib::Request&, httplib::Response&)> h) {
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }
    void serve(std::string path, std::string body, int status = 200) {
        // Path, body and status are captured by value because the handler outlives this call.
        // Other paths give 404, so a request to the wrong address shows up as a failure.
        answer([path, body, status](const httplib::Request& req, httplib::Response& res) {
            if (req.path != path) {
                res.status = 404;
                return;
            }
            res.status = status;
            res.set_content(body, "application/octet-stream");
        });
    }
    // Digest and size come from the file given here, while the URL is fixed. A test can therefore
    // serve other bytes under /releases/app.zip and have them measured against the original
    // archive.
    Manifest manifestFor(const fs::path& archive, const std::string& version = "1.1", const std::string& build = "2") {
        return Manifest{version, build, base + "/releases/app.zip", UpdateFixtures::sha256OfFile(archive),
                        static_cast<std::int64_t>(fs::file_size(archive)), std::nullopt};
    }
    // The tests call this after a failed fetch to prove that its workspace was removed.
    bool temporaryFolderEmpty() { return fs::is_empty(ws.path / "tmp"); }

    Workspace ws;
    TestSupport::LoopbackHttpsServer server;
    std::string base;
    // Atomic because server threads raise it while the test reads or resets it.
    std::atomic<int> requests{0};
    std::mutex mutex;
    // Guarded by mutex. While it is empty, requests get 404.
    std::function<void(const httplib::Request&, httplib::Response&)> handler;
};

const std::string malformed(AppUpdateFetcher::malformedMessage);

TEST_F(UpdateServer, ValidateChecksEveryFieldInOrder) {
    // The starting point for the cases. Each changes at most one field of a copy, so a refusal can
    // be traced to that field.
    const Manifest good{"1.1", "2", base + "/releases/a.zip", std::string(64, 'a'), 10, std::nullopt};
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        bool accepted;
    };
    // The host is compared literally, so LOCALHOST is refused. A digest is exactly 64 hex digits
    // in either case, and the size runs from 1 to 1,000,000,000 inclusive. The build is a whole
    // number that fits in 64 signed bits: -9223372036854775808 is the smallest and passes, while
    // 9223372036854775808 is one above the largest and fails.
    const std::vector<Case> cases = {
        {"good", [](Manifest&) {}, true},
        {"plain http", [&](Manifest& m) { m.url = "http://localhost:" + std::to_string(server.port()) + "/releases/a.zip"; }, false},
        {"other host", [&](Manifest& m) { m.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/releases/a.zip"; }, false},
        {"other port", [&](Manifest& m) { m.url = "https://localhost:1/releases/a.zip"; }, false},
        {"host case", [&](Manifest& m) { m.url = "https://LOCALHOST:" + std::to_string(server.port()) + "/releases/a.zip"; }, false},
        {"outside releases", [&](Manifest& m) { m.url = base + "/other/a.zip"; }, false},
        {"63 digits", [](Manifest& m) { m.sha256 = std::string(63, 'a'); }, false},
        {"65 digits", [](Manifest& m) { m.sha256 = std::string(65, 'a'); }, false},
        {"letter beyond f", [](Manifest& m) { m.sha256 = std::string(63, 'a') + "g"; }, false},
        {"upper case digest", [](Manifest& m) { m.sha256 = std::string(64, 'A'); }, true},
        {"size 0", [](Manifest& m) { m.size = 0; }, false},
        {"size 1", [](Manifest& m) { m.size = 1; }, true},
        {"size 1e9", [](Manifest& m) { m.size = 1'000'000'000; }, true},
        {"size 1e9+1", [](Manifest& m) { m.size = 1'000'000'001; }, false},
        {"empty version", [](Manifest& m) { m.version = ""; }, false},
        {"build 42", [](Manifest& m) { m.build = "42"; }, true},
        {"build +42", [](Manifest& m) { m.build = "+42"; }, true},
        {"build -9223372036854775808", [](Manifest& m) { m.build = "-9223372036854775808"; }, true},
        {"build empty", [](Manifest& m) { m.build = ""; }, false},
        {"build 4.2", [](Manifest& m) { m.build = "4.2"; }, false},
        {"build 42a", [](Manifest& m) { m.build = "42a"; }, false},
        {"build +", [](Manifest& m) { m.build = "+"; }, false},
        {"build above int64", [](Manifest& m) { m.build = "9223372036854775808"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m = good;
        c.change(m);
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::validate(m); }), c.accepted ? "" : malformed);
    }
}

TEST(ManifestJson, DecodesStrictlyAndEncodesWithoutAbsentNotes) {
    // The braces are left off so that cases can append more fields. The two-digit digest decodes
    // without complaint: decoding checks types and the URL's form, and the length is left to
    // validate.
    const std::string fields = R"("version":"1.1","build":"2","url":"https://h/releases/a.zip","sha256":"ab","size":5)";
    EXPECT_EQ(AppUpdateFetcher::decodeManifest("{" + fields + "}").notes, std::nullopt);
    // A null note counts as no note, and unknown keys are ignored.
    EXPECT_EQ(AppUpdateFetcher::decodeManifest("{" + fields + R"(,"notes":null,"extra":1})").notes, std::nullopt);
    EXPECT_EQ(AppUpdateFetcher::decodeManifest("{" + fields + R"(,"notes":"n"})").notes, "n");
    // In order: size is missing, build is a number instead of a string, the URL is not one, and
    // the top level is an array.
    for (const std::string& bad : {
             std::string(R"({"version":"1.1","build":"2","url":"https://h/releases/a.zip","sha256":"ab"})"),
             std::string(R"({"version":"1.1","build":2,"url":"https://h/releases/a.zip","sha256":"ab","size":5})"),
             std::string(R"({"version":"1.1","build":"2","url":"not a url","sha256":"ab","size":5})"),
             std::string("[]")})
        EXPECT_THROW(AppUpdateFetcher::decodeManifest(bad), VoiceCore::JsonDecodingError) << bad;
    Manifest m = AppUpdateFetcher::decodeManifest("{" + fields + "}");
    // Absent notes are left out of the text instead of being written as null. The round trip below
    // must give back an equal manifest.
    EXPECT_EQ(AppUpdateFetcher::encodeManifest(m).find("notes"), std::string::npos);
    EXPECT_EQ(AppUpdateFetcher::decodeManifest(AppUpdateFetcher::encodeManifest(m)), m);
}

TEST_F(UpdateServer, ManifestAnswersThatAreRefused) {
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::function<void(const httplib::Request&, httplib::Response&)> answer;
        std::string expected;
    };
    // The 201 and 206 answers carry a small body, so it is the status that gets them refused and
    // not an empty reply.
    auto status = [](int code) {
        return [code](const httplib::Request&, httplib::Response& res) {
            res.status = code;
            res.set_content("{}", "application/json");
        };
    };
    // Redirects just the first path. Anything else gets 404, so a redirect cannot loop.
    auto redirect = [](std::string to) {
        return [to](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/api/latest.json") res.set_redirect(to, 302);
            else res.status = 404;
        };
    };
    const std::string noResponse(AppUpdateFetcher::noResponseMessage), badSize(AppUpdateFetcher::badSizeMessage);
    // 65537 is one byte above 64 KiB, and an empty body shares its message. The redirects each
    // change one part of the address: scheme, host or port.
    const std::vector<Case> cases = {
        {"65537 bytes", [](const httplib::Request&, httplib::Response& r) { r.set_content(std::string(65537, ' '), "application/json"); }, badSize},
        {"empty body", [](const httplib::Request&, httplib::Response& r) { r.set_content("", "application/json"); }, badSize},
        {"201", status(201), noResponse},
        {"206", status(206), noResponse},
        {"304", status(304), noResponse},
        {"redirect to http", redirect("http://localhost:" + port + "/api/other.json"), noResponse},
        {"redirect to 127.0.0.1", redirect("https://127.0.0.1:" + port + "/api/other.json"), noResponse},
        {"redirect to another port", redirect("https://localhost:1/api/other.json"), noResponse},
        {"malformed manifest", [&](const httplib::Request&, httplib::Response& r) {
             // The JSON itself decodes, but its URL names another host. This shows that
             // fetchManifest also validates what it has decoded.
             r.set_content(R"({"version":"1","build":"1","url":"https://elsewhere/releases/a.zip","sha256":")" +
                               std::string(64, '0') + R"(","size":1})", "application/json");
         }, malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(c.answer);
        EXPECT_EQ(failureOf([] { AppUpdateFetcher::fetchManifest(); }), c.expected);
    }
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(UpdateServer, ManifestFollowsARedirectWithinTheUpdateServer) {
    // Built at run time because the URL must carry the port the server was given.
    const std::string body = R"({"version":"1.1","build":"2","url":")" + base + R"(/releases/a.zip","sha256":")" +
                             std::string(64, 'a') + R"(","size":10})";
    // The redirect target is a bare path, so scheme, host and port stay the same. That is the one
    // kind of redirect these tests expect to be followed.
    answer([body](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/api/latest.json") res.set_redirect("/api/moved.json", 302);
        else res.set_content(body, "application/json");
    });
    EXPECT_EQ(AppUpdateFetcher::fetchManifest().version, "1.1");
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(UpdateServer, NewerManifestRetriesOnceAfterAFailure) {
    const std::string body = R"({"version":"1.1","build":"2","url":")" + base + R"(/releases/a.zip","sha256":")" +
                             std::string(64, 'a') + R"(","size":10})";
    // The route raises the counter before it calls the handler, so the first request sees 1 and
    // fails, and the second sees 2 and gets the manifest.
    answer([&, body](const httplib::Request&, httplib::Response& res) {
        if (requests == 1) res.status = 500;
        else res.set_content(body, "application/json");
    });
    // The last argument is kept at 20 ms so that the retry does not slow the test.
    EXPECT_EQ(AppUpdateFetcher::newerManifest("1.0", "1", std::chrono::milliseconds(20))->build, "2");
    EXPECT_EQ(requests, 2);

    // Two failures are a failed check, not "nothing newer".
    requests = 0;
    answer([](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    EXPECT_EQ(failureOf([] { AppUpdateFetcher::newerManifest("1.0", "1", std::chrono::milliseconds(20)); }),
              std::string(AppUpdateFetcher::noResponseMessage));
    // Exactly two: the retry happens once and is not repeated.
    EXPECT_EQ(requests, 2);

    requests = 0;
    serve("/api/latest.json", body);
    // The answer was good and simply held nothing newer than 1.1 (2), so there is no second
    // request.
    EXPECT_FALSE(AppUpdateFetcher::newerManifest("1.1", "2", std::chrono::milliseconds(20)).has_value());
    EXPECT_EQ(requests, 1);
}

TEST_F(UpdateServer, ArchiveIsSizedDigestedAndUnpacked) {
    auto app = ws.app(ws.path / "src", "Hushwright.app", "1.1", "2", ws.key("k"));
    auto zip = ws.zip(app, ws.path / "app.zip");
    const std::string bytes = UpdateFixtures::readText(zip);
    serve("/releases/app.zip", bytes);
    Manifest m = manifestFor(zip);
    // The digest in the manifest may be upper case, so the comparison has to ignore case. toupper
    // is undefined for negative values, hence the cast through unsigned char.
    for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::vector<double> fractions;
    auto fetched = AppUpdateFetcher::fetchArchive(m, [&](double f) { fractions.push_back(f); });
    EXPECT_EQ(fetched.app, fetched.workspace / "unpacked" / "Hushwright.app");
    EXPECT_TRUE(fs::exists(fetched.workspace / "pamuli.zip"));
    EXPECT_EQ(UpdateFixtures::readText(fetched.app / "share/hushwright/version.txt"), "1.1 (2)\n");
    EXPECT_EQ(fs::read_symlink(fetched.app / "share/hushwright/current.txt"), "version.txt");
    // The owner has full access and nobody else has any, so other users cannot read or change
    // files between unpacking and installing.
    EXPECT_EQ(fs::status(fetched.workspace).permissions() & fs::perms::all, fs::perms::owner_all);
    ASSERT_FALSE(fractions.empty());
    // The last progress report must be the full amount, so that a progress display ends at its
    // full mark.
    EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    // After a success the workspace belongs to the caller, who has to remove it. The checks for an
    // empty folder below would fail if it stayed.
    fs::remove_all(fetched.workspace);

    struct Case {
        const char* name;
        std::string served;
        std::string expected;
    };
    std::string changed = bytes;
    // Flipping one bit keeps the length the same, so the size check passes and the digest has to
    // catch the change.
    changed[changed.size() / 2] ^= 1;
    // The download stops once it passes the manifest's size by more than 1024 bytes. With 1024
    // extra bytes the file arrives whole and then fails the comparison with the manifest; with
    // 1025 it crosses the cap and gives the other message.
    const std::vector<Case> cases = {
        {"size plus 1024", bytes + std::string(1024, 'x'), std::string(AppUpdateFetcher::sizeMismatchMessage)},
        {"size plus 1025", bytes + std::string(1025, 'x'), std::string(AppUpdateFetcher::badSizeMessage)},
        {"one byte changed", changed, std::string(AppUpdateFetcher::digestMismatchMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve("/releases/app.zip", c.served);
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::fetchArchive(manifestFor(zip)); }), c.expected);
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(UpdateServer, ANeverEndingBodyStopsAtTheCap) {
    answer([](const httplib::Request&, httplib::Response& res) {
        // A chunked answer has no Content-Length, so the client cannot refuse it from the headers
        // and has to count what arrives. The provider goes on sending blocks until a write fails.
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            static const std::string block(65536, 'z');
            return sink.write(block.data(), block.size());
        });
    });
    EXPECT_EQ(failureOf([&] {
                  // With a size of 100000 the cap is 101024 bytes. The second block brings the
                  // total to 131072 and crosses it, so the digest is never compared.
                  AppUpdateFetcher::fetchArchive(Manifest{"1.1", "2", base + "/releases/app.zip", std::string(64, '0'),
                                                          100000, std::nullopt});
              }),
              std::string(AppUpdateFetcher::badSizeMessage));
    EXPECT_TRUE(temporaryFolderEmpty());
}

TEST_F(UpdateServer, ABodyCutShortIsAFileOfTheWrongSize) {
    const std::string bytes(100000, 'a');
    answer([&](const httplib::Request&, httplib::Response& res) {
        // The header promises 100000 bytes. The first call sends 50000, and the next one, at
        // offset 50000, returns false and ends the answer early. A short body gives the same
        // message as one that is too long.
        res.set_content_provider(bytes.size(), "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= bytes.size() / 2) return false; // the connection drops
                                     return sink.write(bytes.data(), bytes.size() / 2);
                                 });
    });
    EXPECT_EQ(failureOf([&] {
                  AppUpdateFetcher::fetchArchive(Manifest{"1.1", "2", base + "/releases/app.zip", std::string(64, '0'),
                                                          static_cast<std::int64_t>(bytes.size()), std::nullopt});
              }),
              std::string(AppUpdateFetcher::badSizeMessage));
    EXPECT_TRUE(temporaryFolderEmpty());
}

// A fetch ended by a signal cannot clean up; the next fetch removes what it left,
// and only that.
TEST_F(UpdateServer, AWorkspaceLeftByAKilledFetchGoesAtTheNextFetch) {
    auto key = ws.key("k");
    const fs::path zip = ws.zip(ws.app(ws.path / "new", "Hushwright.app", "1.1", "2", key), ws.path / "new.zip");
    const std::string bytes = UpdateFixtures::readText(zip);
    // Set by a server thread and read by the test. It tells the test that the child process is in
    // the middle of its download.
    std::atomic<bool> stalled{false};
    answer([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/releases/stall.zip") {
            res.set_content_provider(bytes.size(), "application/octet-stream",
                                     [&](size_t, size_t, httplib::DataSink& sink) {
                                         // A few bytes go out first so that the download has
                                         // really begun. The handler then waits, so the child
                                         // cannot finish before it is killed.
                                         sink.write(bytes.data(), 10);
                                         stalled = true;
                                         server.waitForStop();
                                         return false;
                                     });
            return;
        }
        res.set_content(bytes, "application/octet-stream");
    });
    const fs::path temporary = ws.path / "tmp";
    // Held by this process: a successful fetch whose owner has not finished with it.
    const auto held = AppUpdateFetcher::fetchArchive(manifestFor(zip));

    const std::string sha = UpdateFixtures::sha256OfFile(zip);
    // The child is the test app, told to fetch the stalling URL with the real digest and size. It
    // has to be a separate process because SIGKILL would end the test as well.
    const std::vector<std::string> argv = {UpdateFixtures::testAppExecutable().string(), "--fetch",
                                           base + "/releases/stall.zip", sha, std::to_string(bytes.size())};
    std::vector<char*> args;
    // posix_spawn asks for non-const pointers but does not change the strings. They point into
    // argv, which must stay alive and unchanged until the call returns.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::setenv("HUSHWRIGHT_TEST_UPDATE_BASE", base.c_str(), 1);
    ::setenv("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE", server.caBundle().c_str(), 1);
    pid_t child = 0;
    // The child gets the server address through environ, so the variables are set before this call
    // and removed straight after it.
    ASSERT_EQ(::posix_spawn(&child, args[0], nullptr, nullptr, args.data(), environ), 0);
    ::unsetenv("HUSHWRIGHT_TEST_UPDATE_BASE");
    ::unsetenv("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE");
    // A limit on the wait, so that a child that fails early makes the test fail instead of hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stalled && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(stalled) << "the fetch never started its download";
    ::kill(child, SIGKILL);
    // Waiting until the child is gone matters: by then the system has closed its files and
    // released locks held through them, so the next fetch can tell that the workspace has no
    // owner.
    int status = 0;
    ::waitpid(child, &status, 0);
    // Lists workspaces by name prefix, ignoring whatever else may be in the temporary folder.
    auto workspaces = [&] {
        std::set<fs::path> out;
        for (const auto& e : fs::directory_iterator(temporary))
            if (UpdateFiles::startsWith(e.path().filename().string(), AppUpdateFetcher::workspacePrefix))
                out.insert(e.path());
        return out;
    };
    // The two are the one held by this process and the one the killed child left.
    ASSERT_EQ(workspaces().size(), 2u) << "the killed fetch left its workspace";
    // A folder that is not a fetch's workspace (no lock file) is not ours to remove.
    fs::create_directory(temporary / (std::string(AppUpdateFetcher::workspacePrefix) + "other"));

    // A 404 makes this fetch fail, so it leaves no workspace of its own. The clean-up must have
    // happened even though the fetch did not succeed.
    serve("/releases/app.zip", "", 404);
    EXPECT_EQ(failureOf([&] { AppUpdateFetcher::fetchArchive(manifestFor(zip)); }),
              std::string(AppUpdateFetcher::noResponseMessage));
    // The abandoned workspace is gone. The held one stays because its owner is still alive, and
    // the folder without a lock file stays although its name matches.
    EXPECT_EQ(workspaces(), (std::set<fs::path>{held.workspace,
                                                temporary / (std::string(AppUpdateFetcher::workspacePrefix) + "other")}));
    fs::remove_all(held.workspace);
}

TEST_F(UpdateServer, ArchiveMustHoldExactlyOneTopLevelApp) {
    auto key = ws.key("k");
    struct Case {
        const char* name;
        std::vector<std::string> apps; // relative to the zip root
    };
    // The third case holds one valid app, but a level too deep. Apps are looked for at the top of
    // the archive and not below it.
    const std::vector<Case> cases = {{"two apps", {"A.app", "B.app"}}, {"none", {}}, {"only in a subfolder", {"sub/A.app"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path root = ws.path / c.name;
        // Gives the archive an entry even when the case has no apps, and puts a folder that is not
        // an app beside them.
        fs::create_directories(root / "other");
        // For sub/A.app the app is created in root/sub under the name A.app, since the fixture
        // takes folder and name separately.
        for (const auto& a : c.apps) ws.app((root / a).parent_path(), fs::path(a).filename(), "1.1", "2", key);
        std::string log;
        fs::path zip = ws.path / (std::string(c.name) + ".zip");
        // -C with "." packs the contents of root and not root itself, which keeps the apps at the
        // top level.
        ASSERT_EQ(UpdateFixtures::runProgram({"bsdtar", "--format", "zip", "-cf", zip.string(), "-C", root.string(), "."}, &log), 0) << log;
        serve("/releases/app.zip", UpdateFixtures::readText(zip));
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::fetchArchive(manifestFor(zip)); }),
                  std::string(AppUpdateFetcher::badContentMessage));
        EXPECT_TRUE(temporaryFolderEmpty());
    }
}

TEST_F(UpdateServer, DownloadRefusesAnotherServerBeforeSending) {
    EXPECT_EQ(failureOf([&] { AppUpdateFetcher::download("https://127.0.0.1:" + std::to_string(server.port()) + "/releases/a", ws.path / "x", 10); }),
              std::string(AppUpdateFetcher::wrongServerMessage));
    EXPECT_EQ(failureOf([&] { AppUpdateFetcher::download("http://localhost:" + std::to_string(server.port()) + "/releases/a", ws.path / "x", 10); }),
              std::string(AppUpdateFetcher::wrongServerMessage));
    // Both addresses lead to this very server, so a request would have been counted. Zero means
    // the refusal came before one was sent.
    EXPECT_EQ(requests, 0);
}

TEST_F(UpdateServer, AFullDiskFailsTheDownloadAndLeavesNoPartialFile) {
    serve("/releases/big.zip", std::string(200000, 'b'));
    fs::create_directories(ws.path / "dest");
    // The file size limit stands in for a full disk; the ignored signal makes writes fail instead.
    const std::string script = "trap '' XFSZ; ulimit -f 16; exec \"$0\" --download \"$1\" \"$2\" 300000";
    std::string out;
    // The shell puts the app's path in $0, the URL in $1 and the destination in $2. Both the limit
    // and the ignored signal survive exec. Sixteen blocks are at most 16 KiB, far below the 200000
    // bytes served, while the download's own cap of 300000 is above them, so the write fails and
    // not the size check. Exit code 1 shows that the app reported the error itself instead of
    // being ended by the signal.
    EXPECT_EQ(UpdateFixtures::runProgram({"/bin/sh", "-c", script, UpdateFixtures::testAppExecutable().string(),
                                          base + "/releases/big.zip", (ws.path / "dest" / "big.zip").string()},
                                         &out),
              1);
    EXPECT_EQ(out.rfind("error: ", 0), 0u) << out;
    // Looks at the whole folder, so a partial file under a temporary name would be noticed too.
    EXPECT_TRUE(fs::is_empty(ws.path / "dest"));
}

// Zip archives with hand-made entries: [name, kind, mode, data-or-target].
fs::path craftZip(const fs::path& out, const std::string& entriesJson) {
    // create_system 3 marks the entry as made on Unix, so readers take the upper 16 bits of
    // external_attr as file type and mode. A file with mode "644" becomes octal 100644 shifted
    // left by 16. The 0x10 bit is the DOS folder flag.
    const std::string script = R"(
import json, sys, zipfile, stat
entries = json.loads(sys.argv[2])
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, kind, mode, data in entries:
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        kinds = {'file': stat.S_IFREG, 'dir': stat.S_IFDIR, 'link': stat.S_IFLNK, 'fifo': stat.S_IFIFO,
                 'chr': stat.S_IFCHR, 'sock': stat.S_IFSOCK}
        info.external_attr = (kinds[kind] | int(mode, 8)) << 16
        if kind == 'dir': info.external_attr |= 0x10
        z.writestr(info, data)
)";
    std::string log;
    // A script that fails stops the test with Python's own output. Otherwise a missing zip could
    // pass for a refused one.
    if (UpdateFixtures::runProgram({"/usr/bin/python3", "-c", script, out.string(), entriesJson}, &log) != 0)
        throw std::runtime_error(log);
    return out;
}

TEST(Unpack, RefusesUnsafeEntries) {
    struct Case {
        const char* name;
        std::string entries;
        bool accepted;
    };
    // JSON entries without the outer brackets, so that a case can add its own entry to a valid
    // app.
    const std::string app = R"(["A.app/", "dir", "755", ""], ["A.app/info.json", "file", "644", "{}"])";
    // Link targets count from the link's own folder: from A.app/l, ../B.app/x lands beside the app
    // and .. on the folder that holds it. Writing through a link is refused even when the link
    // itself stays inside, as "." does. The last case repeats info.json, which the common part
    // already holds.
    const std::vector<Case> cases = {
        {"plain app", app, true},
        {"link inside", app + R"(, ["A.app/l", "link", "777", "info.json"])", true},
        {"absolute path", app + R"(, ["/tmp/evil", "file", "644", "x"])", false},
        {"dot dot", app + R"(, ["A.app/../../evil", "file", "644", "x"])", false},
        {"character device", app + R"(, ["A.app/dev", "chr", "644", ""])", false},
        // The zip reader turns a FIFO entry into a plain file; it must never become a FIFO.
        {"fifo", app + R"(, ["A.app/fifo", "fifo", "644", ""])", true},
        {"socket", app + R"(, ["A.app/sock", "sock", "644", ""])", false},
        {"setuid", app + R"(, ["A.app/bin", "file", "4755", "x"])", false},
        {"setgid", app + R"(, ["A.app/bin", "file", "2755", "x"])", false},
        {"link out of the app", app + R"(, ["A.app/l", "link", "777", "../B.app/x"])", false},
        {"link to the app itself", app + R"(, ["A.app/l", "link", "777", ".."])", false},
        {"absolute link", app + R"(, ["A.app/l", "link", "777", "/etc/passwd"])", false},
        {"link outside any app", app + R"(, ["l", "link", "777", "A.app/info.json"])", false},
        {"write through a link", app + R"(, ["A.app/l", "link", "777", "."], ["A.app/l/x", "file", "644", "x"])", false},
        {"same name twice", app + R"(, ["A.app/info.json", "file", "644", "{}"])", false},
    };
    Workspace ws;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path zip = craftZip(ws.path / (std::to_string(index) + ".zip"), "[" + c.entries + "]");
        // The index goes up here, after the zip has used it, so the archive and its output folder
        // share a number.
        fs::path out = ws.path / ("out" + std::to_string(index++));
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, out); }),
                  c.accepted ? "" : std::string(AppUpdateFetcher::badContentMessage));
        // Checks the disk as well as the message: the entry with the absolute path must not have
        // been written before the refusal.
        EXPECT_FALSE(fs::exists("/tmp/evil"));
        std::error_code ec;
        // Walks whatever was unpacked, after refusals too. The error code form ends the loop
        // quietly when the output folder was never created.
        for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            // symlink_status looks at the link itself. Following it would report the type of the
            // target and fail on a dangling link.
            auto type = it->symlink_status().type();
            EXPECT_TRUE(type == fs::file_type::regular || type == fs::file_type::directory ||
                        type == fs::file_type::symlink)
                << it->path();
        }
    }
}

TEST(Unpack, RefusesWritableAndSpecialModesAndFixesTheUnsignedOnes) {
    struct Case {
        const char* name;
        std::string entries;
        bool accepted;
    };
    const std::string info = R"(["A.app/info.json", "file", "644", "{}"])";
    // In octal, 664 and 775 let the group write, 602 lets others write, and 1755 adds the sticky
    // bit. The stricter modes 700 and 600 pass. In the last case no entry names A.app, so the
    // folder exists just because info.json lies in it.
    const std::vector<Case> cases = {
        {"top folder 0777", R"(["A.app/", "dir", "777", ""], )" + info, false},
        {"signature 0666", R"(["A.app/", "dir", "755", ""], ["A.app/signature.json", "file", "666", "{}"], )" + info, false},
        {"group-writable file", R"(["A.app/", "dir", "755", ""], ["A.app/bin", "file", "664", "x"], )" + info, false},
        {"other-writable file", R"(["A.app/", "dir", "755", ""], ["A.app/bin", "file", "602", "x"], )" + info, false},
        {"group-writable folder", R"(["A.app/", "dir", "755", ""], ["A.app/lib/", "dir", "775", ""], )" + info, false},
        {"sticky folder", R"(["A.app/", "dir", "755", ""], ["A.app/lib/", "dir", "1755", ""], )" + info, false},
        {"private top folder and signature", R"(["A.app/", "dir", "700", ""], ["A.app/signature.json", "file", "600", "{}"], )" + info, true},
        {"implied top folder", info, true},
    };
    Workspace ws;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path zip = craftZip(ws.path / (std::to_string(index) + ".zip"), "[" + c.entries + "]");
        fs::path out = ws.path / ("out" + std::to_string(index++));
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, out); }),
                  c.accepted ? "" : std::string(AppUpdateFetcher::badContentMessage));
        // The mode checks below make sense for a complete app, and a refused archive need not
        // leave one.
        if (!c.accepted) continue;
        // The top folder ends up as 0755 whatever the archive said: 700 is widened, and a folder
        // without an entry gets the same mode. signature.json is likewise brought from 600 to
        // 0644.
        EXPECT_EQ(fs::status(out / "A.app").permissions() & fs::perms::all, fs::perms(0755));
        if (fs::exists(out / "A.app/signature.json")) {
            EXPECT_EQ(fs::status(out / "A.app/signature.json").permissions() & fs::perms::all, fs::perms(0644));
        }
    }
}

TEST(Unpack, RefusesLinksThatPassThroughOtherLinks) {
    struct Case {
        const char* name;
        std::string entries;
        bool accepted;
    };
    const std::string app = R"(["A.app/", "dir", "755", ""], ["A.app/d1/d2/d3/", "dir", "755", ""])";
    // s2 points two levels up, still inside; s3 climbs from where s2 points, out of the bundle.
    const std::string up = R"(["A.app/d1/d2/d3/s2", "link", "777", "../.."])";
    // Read as plain text, the four .. steps go from d3/s2 to d3, d2, d1 and A.app, so x seems to
    // stay inside. On disk s2 leads to A.app/d1, so the first .. already gives A.app and the
    // second leaves it.
    const std::string out = R"(["A.app/d1/d2/d3/s3", "link", "777", "s2/../../../../x"])";
    // The chain is refused in both orders, so the outcome must not depend on which link has been
    // unpacked first. The third target really ends at A.app/d1/d2, inside the app, but is refused
    // for passing through a link on the way. A link whose target is itself a link is fine, as is
    // usual for versioned libraries.
    const std::vector<Case> cases = {
        {"a chain that climbs out", app + ", " + up + ", " + out, false},
        {"the same chain, later link first", app + ", " + out + ", " + up, false},
        {"into a folder through a link", app + ", " + up + R"(, ["A.app/l", "link", "777", "d1/d2/d3/s2/d2"])", false},
        {"a link to a link", app + R"(, ["A.app/lib/libx.so.1.0", "file", "644", "x"], ["A.app/lib/libx.so.1", "link", "777", "libx.so.1.0"], ["A.app/lib/libx.so", "link", "777", "libx.so.1"])", true},
    };
    Workspace ws;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path zip = craftZip(ws.path / (std::to_string(index) + ".zip"), "[" + c.entries + "]");
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, ws.path / ("out" + std::to_string(index++))); }),
                  c.accepted ? "" : std::string(AppUpdateFetcher::badContentMessage));
    }
}

TEST(Unpack, ImpliedFoldersCountAndPathsAreCapped) {
    Workspace ws;
    // "folders" gives each file a folder of its own, "deep" nests one-letter folders, and the
    // remaining kind nests names of 200 bytes. None of them writes folder entries, so the folders
    // are implied by the file paths.
    const std::string script = R"(
import sys, zipfile
kind, count = sys.argv[2], int(sys.argv[3])
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    if kind == 'folders':
        for i in range(count):
            z.writestr('A.app/%d/f' % i, '')
    elif kind == 'deep':
        z.writestr('A.app/' + '/'.join(['d'] * count) + '/f', '')
    else:
        z.writestr('A.app/' + '/'.join(['n' * 200] * count) + '/f', '')
)";
    struct Case {
        const char* kind;
        std::size_t count;
        bool accepted;
    };
    // With maxEntries / 2 + 1 files and as many folders, the sum passes maxEntries though the
    // files alone do not. A deep path has count + 2 parts, adding A.app and f, so maxPathDepth is
    // two too many and maxPathDepth - 3 leaves one to spare. Three long names make 610 bytes: 6
    // for "A.app/", 602 for the names with their separators, and 2 for "/f".
    const std::vector<Case> cases = {
        // Each entry brings a folder of its own: the folders reach the cap before the entries do.
        {"folders", AppUpdateFetcher::maxEntries / 2 + 1, false},
        {"folders", 1000, true},
        {"deep", AppUpdateFetcher::maxPathDepth, false},
        {"deep", AppUpdateFetcher::maxPathDepth - 3, true},
        {"long", AppUpdateFetcher::maxPathBytes / 200 + 1, false},
        {"long", 3, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.count));
        fs::path zip = ws.path / (std::to_string(index) + ".zip");
        // ASSERT, because without the archive a refusal below would prove nothing.
        ASSERT_EQ(UpdateFixtures::runProgram({"/usr/bin/python3", "-c", script, zip.string(), c.kind, std::to_string(c.count)}), 0);
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, ws.path / ("out" + std::to_string(index++))); }),
                  c.accepted ? "" : std::string(AppUpdateFetcher::badContentMessage));
    }
}

TEST(Unpack, WhatCannotBeReadAsAZipIsBadContent) {
    Workspace ws;
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The binary cases pass an explicit length because they contain zero bytes, at which a plain C
    // string would end. The gzip case shows that another compressed format is turned away, not
    // just text.
    const std::vector<Case> cases = {
        // One valid local header for "A.app/garbage", then bytes that are no zip signature.
        {"a read error without text",
         std::string("PK\x03\x04\x14\0\0\0\0\0\0\0!\0\0\0\0\0\0\0\0\0\0\0\0\0\x06\0\0\0A.app/garbage!", 44)},
        {"plain text", "this release is not an archive\n"},
        {"a gzip stream", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path zip = ws.path / (std::to_string(index) + ".zip");
        // The bytes go to disk as they are, with no zip library in between that might reject or
        // repair them.
        UpdateFixtures::writeText(zip, c.bytes);
        EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, ws.path / ("out" + std::to_string(index++))); }),
                  std::string(AppUpdateFetcher::badContentMessage));
    }
}

TEST(Unpack, RefusesMoreThanTheEntryLimit) {
    Workspace ws;
    const std::string script = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(int(sys.argv[2])):
        z.writestr('A.app/%d' % i, '')
)";
    fs::path zip = ws.path / "many.zip";
    // One file more than maxEntries, and they all lie directly in A.app, so here the files pass
    // the limit without help from implied subfolders.
    ASSERT_EQ(UpdateFixtures::runProgram({"/usr/bin/python3", "-c", script, zip.string(),
                                          std::to_string(AppUpdateFetcher::maxEntries + 1)}),
              0);
    EXPECT_EQ(failureOf([&] { AppUpdateFetcher::unpackArchive(zip, ws.path / "out"); }),
              std::string(AppUpdateFetcher::badContentMessage));
}

} // namespace
