/*
 * Checks how an app folder on disk is judged as an update: the shape of its tree, the identity
 * read from info.json, and the signature that ties it to the running app. Tests build throwaway
 * app folders in a Workspace, signed with named keys, and compare the text from failureOf, where
 * an empty string means the call did not throw. The signer tests first take a requirement string
 * from one signed app with designatedRequirement, then hand it to validate or newestCandidate to
 * judge other copies. The signature tool is a process-wide setting, so the test that swaps it puts
 * it back before going on.
 */
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/UpdateFixtures.h"
#include "support/HostileFiles.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::Workspace;
using UpdateFixtures::failureOf;

namespace {

const std::string leavesMessage = "アプリ外を参照するリンクがあるため更新できません。";
const std::string notRealMessage = "シンボリックリンクではない実体のアプリフォルダを選んでください。";

TEST(CheckTree, LinksMustStayInsideTheBundle) {
    struct Case {
        const char* target;
        std::string expected;
    };
    // Targets resolve from share/hushwright, where the link sits. So ../../info.json lands on the
    // app's own info.json and passes, ../.. is the app folder itself and is refused, and
    // ../../../outside lands next to the app.
    const std::vector<Case> cases = {
        {"version.txt", ""},
        {"../../info.json", ""},
        {"../..", leavesMessage},
        {"../../../outside", leavesMessage},
        {"/etc/passwd", leavesMessage},
    };
    Workspace ws;
    auto key = ws.key("k");
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A numbered parent folder per case lets the app keep the same name without meeting the
        // link made for the case before. Signing is left out because checkTree passes unsigned
        // folders too, as the first two cases show.
        auto app = ws.app(ws.path / std::to_string(index++), "Hushwright.app", "1.0", "1", key, {.sign = false});
        fs::create_symlink(c.target, app / "share/hushwright/link");
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::checkTree(app); }), c.expected);
    }
}

TEST(CheckTree, TheRootMustBeARealAppFolder) {
    Workspace ws;
    auto key = ws.key("k");
    auto upper = ws.app(ws.path, "Upper.APP", "1.0", "1", key, {.sign = false});
    // The .app ending is matched without regard to case.
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::checkTree(upper); }), "");
    fs::create_directory_symlink(upper, ws.path / "Linked.app");
    // The link points at the folder that has just passed, so the refusal comes from the root being
    // a link.
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::checkTree(ws.path / "Linked.app"); }), notRealMessage);
    UpdateFixtures::writeText(ws.path / "File.app", "x");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::checkTree(ws.path / "File.app"); }), notRealMessage);
    fs::create_directory(ws.path / "Plain");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::checkTree(ws.path / "Plain"); }), notRealMessage);
    // A path that does not exist surfaces as a filesystem error instead of the message about
    // choosing a real folder.
    EXPECT_THROW(LocalAppUpdate::checkTree(ws.path / "Missing.app"), fs::filesystem_error);
}

TEST(Identity, ReadsInfoExecutableDigestAndSignatureHash) {
    Workspace ws;
    auto key = ws.key("k");
    auto app = ws.app(ws.path, "Hushwright.app", "1.1", "2", key);
    auto id = LocalAppUpdate::identity(app);
    EXPECT_EQ(id.version, "1.1");
    EXPECT_EQ(id.build, "2");
    EXPECT_EQ(id.executableSHA256, UpdateFixtures::sha256OfFile(app / "bin/Hushwright"));
    // 64 characters is the length of a SHA-256 digest written in hex.
    EXPECT_EQ(id.signatureHash.size(), 64u);
    EXPECT_EQ(LocalAppUpdate::summary(id), "1.1 (2) · " + id.executableSHA256.substr(0, 12));

    // The new text keeps the identifier and executable name but drops both version fields.
    // Identity must still answer, with a placeholder for each, because only the first two decide
    // whether the folder is ours.
    UpdateFixtures::writeText(app / "info.json",
                              R"({"CFBundleIdentifier":"local.personal.Hushwright","CFBundleExecutable":"Hushwright"})");
    auto unknown = LocalAppUpdate::identity(app);
    EXPECT_EQ(unknown.version, "不明");
    EXPECT_EQ(unknown.build, "不明");

    const std::string foreign = "Hushwright と同じ識別子・実行ファイルを持つアプリフォルダを選んでください。";
    // Identifier and executable name must both match. Each of the two folders gets one of them
    // wrong and keeps the other.
    auto other = ws.app(ws.path / "o", "Other.app", "1.0", "1", key, {.identifier = "local.personal.Other"});
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::identity(other); }), foreign);
    auto renamed = ws.app(ws.path / "r", "Renamed.app", "1.0", "1", key, {.executable = "Other"});
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::identity(renamed); }), foreign);
}

TEST(DesignatedRequirement, ToolFailuresAndUnusableAnswers) {
    Workspace ws;
    auto key = ws.key("k");
    auto signedApp = ws.app(ws.path / "s", "Hushwright.app", "1.0", "1", key);
    EXPECT_NE(LocalAppUpdate::designatedRequirement(signedApp).find("certificate leaf"), std::string::npos);
    auto unsignedApp = ws.app(ws.path / "u", "Hushwright.app", "1.0", "1", key, {.sign = false});
    // rfind with position 0 returns 0 only when the text starts with the prefix. What follows the
    // prefix is left unchecked.
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::designatedRequirement(unsignedApp); })
                  .rfind("検証または更新に失敗しました (hushwright-sign)。\n", 0),
              0u);

    struct Case {
        const char* output;
        std::string expected;
    };
    // The answers are, in turn, one without a designated line, one naming the identifier but no
    // certificate, and one naming a certificate but no identifier. The last two show that a usable
    // requirement needs both parts. The escapes are doubled for the shell: \\\" here becomes \" in
    // the script, and echo prints a plain quote.
    const std::vector<Case> cases = {
        {"Executable=x", "現在のアプリの署名を確認できないため、更新できません。"},
        {"designated => identifier \\\"local.personal.Hushwright\\\"",
         "現在のアプリの署名が更新の確認に使えない形式です。ファイルマネージャーで手動更新してください。"},
        {"designated => certificate leaf = H\\\"00\\\"",
         "現在のアプリの署名が更新の確認に使えない形式です。ファイルマネージャーで手動更新してください。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        fs::path tool = ws.path / "fake-sign";
        UpdateFixtures::writeText(tool, std::string("#!/bin/sh\necho \"") + c.output + "\"\n");
        // The script is run as a program, so it needs the execute bit.
        fs::permissions(tool, fs::perms::owner_all);
        LocalAppUpdate::setSignatureTool(tool);
        EXPECT_EQ(failureOf([&] { LocalAppUpdate::designatedRequirement(signedApp); }), c.expected);
        // A failed EXPECT does not leave the loop, so the real tool is restored after a mismatch
        // as well.
        LocalAppUpdate::setSignatureTool(UpdateFixtures::signTool());
    }
}

TEST(Validate, PinnedToTheRunningSignerRefusesAnotherSigner) {
    Workspace ws;
    auto good = ws.app(ws.path / "g", "Hushwright.app", "1.0", "1", ws.key("good"));
    auto other = ws.app(ws.path / "o", "Hushwright.app", "1.1", "2", ws.key("other"));
    const auto requirement = LocalAppUpdate::designatedRequirement(good);
    EXPECT_EQ(LocalAppUpdate::validate(good, requirement), LocalAppUpdate::identity(good));
    // Without a requirement the second signer passes, which shows that the refusal below comes
    // from the pinned signer and not from a faulty app.
    EXPECT_EQ(LocalAppUpdate::validate(other, std::nullopt).version, "1.1");
    EXPECT_EQ(failureOf([&] { LocalAppUpdate::validate(other, requirement); })
                  .rfind("検証または更新に失敗しました (hushwright-sign)。", 0),
              0u);
}

TEST(CurrentIdentity, ABuildTreeRunHasNoAppIdentity) {
    // The test binary does not run from inside an app folder, so a fixed text is returned instead
    // of a version summary.
    EXPECT_EQ(LocalAppUpdate::currentIdentity(), "開発実行（アプリフォルダの識別情報なし）");
}

TEST(NewestCandidate, OffersTheNewestCopySignedLikeTheRunningOne) {
    Workspace ws;
    auto key = ws.key("k");
    const fs::path folder = ws.path / "updates";
    fs::create_directories(folder);
    // The running copy lives outside the scanned folder, so it cannot turn up as a candidate
    // itself.
    const std::string signer = LocalAppUpdate::designatedRequirement(ws.app(ws.path / "running", "Hushwright.app", "1.0", "1", key));
    // Build 9 is above Newer.app's 3, but version 0.9 is below 1.2: the version outranks the
    // build.
    ws.app(folder, "Older.app", "0.9", "9", key);
    ws.app(folder, "Newer.app", "1.2", "3", key);
    // Newest of all, our identifier, but another key: anyone able to write here could have made it.
    ws.app(folder, "OtherSigner.app", "5.0", "1", ws.key("other"));
    // From here on come copies that must neither win nor stop the scan. Several claim a version
    // above 1.2, one lacks its build, and the last two hold broken or empty JSON, which has to be
    // passed over instead of ending the search with an error.
    ws.app(folder, "Unsigned.app", "4.0", "1", key, {.sign = false});
    ws.app(folder, "Upper.APP", "9.0", "1", key, {.sign = false});
    ws.app(folder, ".Hidden.app", "9.0", "1", key, {.sign = false});
    ws.app(folder, "Foreign.app", "9.0", "1", key, {.identifier = "local.personal.Other", .sign = false});
    fs::create_directories(folder / "NoBuild.app");
    UpdateFixtures::writeText(folder / "NoBuild.app/info.json",
                              R"({"CFBundleIdentifier":"local.personal.Hushwright","CFBundleShortVersionString":"9.0"})");
    fs::create_directories(folder / "Broken.app");
    UpdateFixtures::writeText(folder / "Broken.app/info.json", "{");
    fs::create_directories(folder / "Empty.app");
    UpdateFixtures::writeText(folder / "Empty.app/info.json", "{}");

    auto best = LocalAppUpdate::newestCandidate(folder, "1.0", "1", signer);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->url, UpdateFiles::fileURL(folder / "Newer.app"));
    EXPECT_EQ(best->version, "1.2");
    EXPECT_EQ(best->build, "3");
    // A copy found on disk has no manifest behind it.
    EXPECT_FALSE(best->manifest.has_value());
    // The same version and build is not newer, so nothing is offered. A missing folder likewise
    // gives no candidate instead of an error.
    EXPECT_FALSE(LocalAppUpdate::newestCandidate(folder, "1.2", "3", signer).has_value());
    EXPECT_FALSE(LocalAppUpdate::newestCandidate(ws.path / "missing", "0", "0", signer).has_value());
}

// Anyone able to write to the update folder can put these where a candidate's
// information file belongs: the check at every launch must neither block nor fill memory.
TEST(NewestCandidate, APlacedInformationFileNeitherBlocksNorIsRead) {
    Workspace ws;
    auto key = ws.key("k");
    const fs::path folder = ws.path / "updates";
    fs::create_directories(folder / "Placed.app");
    const std::string signer =
        LocalAppUpdate::designatedRequirement(ws.app(ws.path / "running", "Hushwright.app", "1.0", "1", key));
    ws.app(folder, "Newer.app", "1.2", "3", key);
    // Claims 9.0, above Newer.app's 1.2, so the text would rank first if version alone decided.
    const std::string newest =
        R"({"CFBundleIdentifier":"local.personal.Hushwright","CFBundleShortVersionString":"9.0","CFBundleVersion":"1"})";
    const fs::path info = folder / "Placed.app/info.json";
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        HostileFiles::place(info, c.kind, newest, UpdateFiles::largestInfoFile);
        // Opening a FIFO for reading normally waits until a writer appears, so the scan goes
        // through a helper that knows the path.
        auto best = HostileFiles::runFreeingFifo(info, [&] { return LocalAppUpdate::newestCandidate(folder, "1.0", "1", signer); });
        // ASSERT ends the test here, since the next line reads through best.
        ASSERT_TRUE(best.has_value());
        EXPECT_EQ(best->url, UpdateFiles::fileURL(folder / "Newer.app"));
    }
}

TEST(Identity, RefusesAPlacedInformationFile) {
    Workspace ws;
    auto app = ws.app(ws.path, "Hushwright.app", "1.1", "2", ws.key("k"));
    const fs::path info = app / "info.json";
    // The text handed to place is the app's own valid information. Where newestCandidate passes
    // over such a file, identity, asked about one given app, throws.
    const std::string good = UpdateFixtures::readText(info);
    for (const auto& c : HostileFiles::cases) {
        SCOPED_TRACE(c.name);
        HostileFiles::place(info, c.kind, good, UpdateFiles::largestInfoFile);
        EXPECT_THROW(HostileFiles::runFreeingFifo(info, [&] { return LocalAppUpdate::identity(app); }),
                     fs::filesystem_error);
    }
}

TEST(FileURLs, RoundTripAndRefuseOtherForms) {
    // The space, the # and the two UTF-8 bytes of ü are percent-encoded, while slashes stay. A
    // bare # would start a URL fragment and cut the path short.
    EXPECT_EQ(UpdateFiles::fileURL("/a b/ü#.app"), "file:///a%20b/%C3%BC%23.app");
    EXPECT_EQ(UpdateFiles::fromFileURL("file:///a%20b/%C3%BC%23.app"), fs::path("/a b/ü#.app"));
    // In order: another scheme, a host name, an escape cut short, an encoded NUL that would end a
    // C path early, and a path without a scheme.
    for (const char* bad : {"https://x/y", "file://host/x", "file:///a%2", "file:///a%00b", "/plain"})
        EXPECT_FALSE(UpdateFiles::fromFileURL(bad).has_value()) << bad;
}

} // namespace
