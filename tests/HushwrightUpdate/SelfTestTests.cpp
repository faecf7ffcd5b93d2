// The self-test run by a signed copy of the test application, against fixtures
// made here and a loopback update server.

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include "support/LoopbackHttpsServer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::readText;
using UpdateFixtures::runProgram;

namespace {

// Runs the signed application with its self-test switch and checks the JSON it prints. The two
// fixture apps have the same version and build and differ only in their key, so a different
// outcome between them comes from the signer.
class SelfTest : public ::testing::Test {
protected:
    // The order matters: the archives must exist before their hashes are taken, and the server
    // must be running before its port goes into the base address that both manifest files contain.
    void SetUp() override {
        auto good = ws.key("good");
        app = ws.app(ws.path / "install", "Hushwright.app", "1.0", "1", good);
        fixtures = ws.path / "fixtures";
        fs::create_directories(fixtures);
        auto goodApp = ws.app(ws.path / "good", "Hushwright.app", "1.1", "2", good);
        auto otherApp = ws.app(ws.path / "other", "Hushwright.app", "1.1", "2", ws.key("other"));
        ws.zip(goodApp, fixtures / "good.zip");
        ws.zip(otherApp, fixtures / "adhoc.zip");
        // The manifest is built for each request, by which time the base address has been filled
        // in.
        server.routes().Get("/api/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(AppUpdateFetcher::encodeManifest(manifestFor(fixtures / "good.zip", "/releases/good.zip")),
                            "application/json");
        });
        server.routes().Get("/releases/good.zip", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(readText(fixtures / "good.zip"), "application/zip");
        });
        server.start();
        base = "https://localhost:" + std::to_string(server.port());
        UpdateFixtures::writeText(fixtures / "manifest-good.json",
                                  AppUpdateFetcher::encodeManifest(manifestFor(fixtures / "good.zip", "/releases/good.zip")));
        UpdateFixtures::writeText(fixtures / "manifest-adhoc.json",
                                  AppUpdateFetcher::encodeManifest(manifestFor(fixtures / "adhoc.zip", "/releases/adhoc.zip")));
        ::setenv("HUSHWRIGHT_TEST_UPDATE_BASE", base.c_str(), 1);
        ::setenv("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE", server.caBundle().c_str(), 1);
        // A temporary folder of its own, empty at the start, lets run() notice files that the
        // self-test leaves behind.
        fs::create_directories(ws.path / "tmp");
        ::setenv("TMPDIR", (ws.path / "tmp").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("TMPDIR"); }

    // Hash and size are measured from the archive, so each manifest truly describes its file. The
    // base address must already be set.
    AppUpdateFetcher::Manifest manifestFor(const fs::path& zip, const std::string& path) {
        return {"1.1", "2", base + path, UpdateFixtures::sha256OfFile(zip), static_cast<std::int64_t>(fs::file_size(zip)),
                std::nullopt};
    }
    nlohmann::json run(const std::vector<std::string>& extra, int expectedStatus = 0) {
        std::vector<std::string> argv{(app / "bin/Hushwright").string(), "--update-selftest"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string out;
        EXPECT_EQ(runProgram(argv, &out), expectedStatus) << out;
        // Checked after every run, failed ones included: the self-test has to remove its temporary
        // files.
        EXPECT_TRUE(fs::is_empty(ws.path / "tmp"));
        if (expectedStatus != 0) {
            EXPECT_EQ(out, "usage: --update-selftest <dir> [version build]\n");
            // On an expected failure there is no JSON to parse, so the caller gets a null value.
            return {};
        }
        return nlohmann::json::parse(out);
    }
    // Tells a check that could not run, reported as text, from one that ran and gave true or
    // false. The type is tested first because reading a boolean as a string would throw.
    static bool isError(const nlohmann::json& v) {
        return v.is_string() && v.get<std::string>().rfind("error: ", 0) == 0;
    }

    UpdateFixtures::Workspace ws;
    TestSupport::LoopbackHttpsServer server;
    std::string base;
    fs::path app, fixtures;
};

TEST_F(SelfTest, CorrectFixturesReportTrueEverywhere) {
    // Given as the running version and build, the zeros make the offered 1.1 (2) count as newer,
    // so the live download is tried too.
    auto r = run({fixtures.string(), "0", "0"});
    EXPECT_EQ(r["liveManifest"], "1.1 (2)");
    EXPECT_EQ(r["liveIsNewerThanThisBuild"], true);
    EXPECT_EQ(r["liveDownloadSignerAccepted"], true);
    EXPECT_EQ(r["liveDownloadedIdentity"].get<std::string>().rfind("1.1 (2) · ", 0), 0u);
    EXPECT_NE(r["designatedRequirement"].get<std::string>().find("certificate leaf"), std::string::npos);
    for (const char* key : {"goodSignerAccepted", "otherSignerRefused", "otherSignerPassesIDOnlyCheck",
                            "tamperedHashRefused", "wrongSizeRefused", "foreignHostRefused", "sameBuildNotNewer"})
        EXPECT_EQ(r[key], true) << key << ": " << r.dump();
}

TEST_F(SelfTest, TheRunningVersionIsComparedWithoutArguments) {
    auto r = run({fixtures.string()});
    EXPECT_EQ(r["liveIsNewerThanThisBuild"], true); // 1.1 (2) over the running 1.0 (1)
    // With the same version and build as the offer nothing is newer, so the download is skipped
    // and its key is missing from the report.
    r = run({fixtures.string(), "1.1", "2"});
    EXPECT_EQ(r["liveIsNewerThanThisBuild"], false);
    EXPECT_FALSE(r.contains("liveDownloadSignerAccepted"));
}

TEST_F(SelfTest, OfflineStillRunsTheFixtureGroups) {
    ::setenv("HUSHWRIGHT_TEST_UPDATE_BASE", "https://localhost:1", 1);
    // The fixture checks need only the local files, so they still give results while the live part
    // reports an error and leaves out the comparison.
    auto r = run({fixtures.string(), "0", "0"});
    EXPECT_TRUE(isError(r["liveManifest"])) << r.dump();
    EXPECT_FALSE(r.contains("liveIsNewerThanThisBuild"));
    EXPECT_EQ(r["goodSignerAccepted"], true);
    EXPECT_EQ(r["tamperedHashRefused"], true);
}

TEST_F(SelfTest, MissingFixturesAreErrorsNotRefusals) {
    // If a missing archive counted as a refusal, the refusal checks would pass without testing
    // anything. Those that need good.zip must report errors, while the other signer's check, which
    // uses its own archive, still works.
    fs::remove(fixtures / "good.zip");
    auto r = run({fixtures.string(), "0", "0"});
    EXPECT_TRUE(isError(r["goodSignerAccepted"])) << r.dump();
    EXPECT_TRUE(isError(r["tamperedHashRefused"])) << r.dump();
    EXPECT_TRUE(isError(r["wrongSizeRefused"])) << r.dump();
    EXPECT_EQ(r["otherSignerRefused"], true);

    r = run({(ws.path / "missing").string(), "0", "0"});
    for (const char* key : {"goodSignerAccepted", "otherSignerRefused", "tamperedHashRefused"})
        EXPECT_TRUE(isError(r[key])) << key;
    EXPECT_FALSE(r.contains("otherSignerPassesIDOnlyCheck"));
    // This comparison needs no fixture file, so it holds even when the whole folder is missing.
    EXPECT_EQ(r["sameBuildNotNewer"], true);
}

TEST_F(SelfTest, AnUnsignedRunningCopyHasNoRequirementToPinTo) {
    // Without its signature the running copy has no signer to compare with, so both signer checks
    // become errors. The hash check does not depend on a signer and still passes.
    fs::remove(app / "signature.json");
    auto r = run({fixtures.string(), "0", "0"});
    EXPECT_FALSE(r.contains("designatedRequirement"));
    EXPECT_TRUE(isError(r["goodSignerAccepted"])) << r.dump();
    EXPECT_TRUE(isError(r["otherSignerRefused"])) << r.dump();
    EXPECT_EQ(r["tamperedHashRefused"], true);
}

TEST_F(SelfTest, WrongArgumentCountsPrintTheUsage) {
    run({}, 2);
    // A version without a build is refused just like a missing folder; run() checks the usage text
    // for both.
    run({fixtures.string(), "1.0"}, 2);
}

} // namespace
