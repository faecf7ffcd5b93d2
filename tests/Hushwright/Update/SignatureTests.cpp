/*
 * Checks how update code runs outside tools, and how a signed application tree is verified against
 * a requirement string. Trees are built in a scratch workspace with test keys. The tampering and
 * mode tests first prove that the untouched tree passes and then make one change, so a
 * SignatureError can only come from that change. The last test drives the signing program itself
 * and compares its output and exit codes with what the library calls return for the same tree.
 */
#include "Hushwright/Update/BundleSignature.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::Workspace;
using UpdateFixtures::failureOf;

namespace {

TEST(ToolRunner, NonZeroExitKeepsTheFirstThousandCharactersAndNamesTheTool) {
    // The zero flag with width 5000 prints 5000 zeros, and a multibyte character follows them. The
    // expected tail is exactly 1000 zeros, so neither the other 4000 nor the last character may
    // reach the message.
    std::string script = "printf '%05000d' 0; printf 'あ'; exit 1";
    std::string message = failureOf([&] { LocalAppUpdate::run("/bin/sh", {"-c", script}); });
    const std::string head = "検証または更新に失敗しました (sh)。\n";
    // ASSERT, because the next line cuts the message at head.size(), and substr throws when the
    // message is shorter than that.
    ASSERT_EQ(message.substr(0, head.size()), head);
    EXPECT_EQ(message.substr(head.size()), std::string(1000, '0'));
}

TEST(ToolRunner, OutputOfBothStreamsAndNoTemporaryFileLeft) {
    Workspace ws;
    // TMPDIR points at a fresh empty folder, so whatever a run leaves behind shows up in the final
    // is_empty check. The four runs cover silent success, output, a non-zero exit and a tool that
    // cannot be started.
    fs::create_directories(ws.path / "tmp");
    ::setenv("TMPDIR", (ws.path / "tmp").c_str(), 1);
    EXPECT_EQ(LocalAppUpdate::run("/bin/sh", {"-c", "true"}), "");
    // Both streams end up in the one returned string, in the order they were written.
    EXPECT_EQ(LocalAppUpdate::run("/bin/sh", {"-c", "echo out; echo err >&2"}), "out\nerr\n");
    EXPECT_FALSE(failureOf([] { LocalAppUpdate::run("/bin/sh", {"-c", "exit 3"}); }).empty());
    // A tool that cannot be started is reported as std::system_error.
    EXPECT_THROW(LocalAppUpdate::run("/nonexistent/tool", {}), std::system_error);
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(ws.path / "tmp"));
}

// One named edit to a signed tree. The name also becomes the folder the tree is built in, so it
// has to be unique among the cases.
struct Tamper {
    const char* name;
    std::function<void(const fs::path& app)> change;
};

TEST(BundleSignature, VerifyRefusesEveryChangeToTheTree) {
    const std::vector<Tamper> cases = {
        {"changed file", [](const fs::path& a) { UpdateFixtures::writeText(a / "share/hushwright/version.txt", "9"); }},
        {"extra file", [](const fs::path& a) { UpdateFixtures::writeText(a / "lib/extra.so", "x"); }},
        {"extra folder", [](const fs::path& a) { fs::create_directory(a / "lib/plugins"); }},
        {"missing file", [](const fs::path& a) { fs::remove(a / "share/hushwright/version.txt"); }},
        {"mode change", [](const fs::path& a) { ::chmod((a / "info.json").c_str(), 0600); }},
        {"setuid bit", [](const fs::path& a) { ::chmod((a / "bin/Hushwright").c_str(), 04755); }},
        {"link retargeted", [](const fs::path& a) {
             fs::remove(a / "share/hushwright/current.txt");
             // The new target resolves to info.json at the top of the same application. The link
             // still works and stays inside the tree, so only its recorded target can give the
             // change away.
             fs::create_symlink("../../info.json", a / "share/hushwright/current.txt");
         }},
        {"signature bytes", [](const fs::path& a) {
             std::string text = UpdateFixtures::readText(a / "signature.json");
             // The searched text is 14 characters long, so the index lands on the first character
             // of the value. The hash case below does the same with 13.
             auto at = text.find("\"signature\": \"") + 14;
             // Swapping to '1' or '0' depending on the current character guarantees that the text
             // really changes.
             text[at] = text[at] == '0' ? '1' : '0';
             UpdateFixtures::writeText(a / "signature.json", text);
         }},
        {"recorded hash", [](const fs::path& a) {
             std::string text = UpdateFixtures::readText(a / "signature.json");
             auto at = text.find("\"codeHash\": \"") + 13;
             text[at] = text[at] == '0' ? '1' : '0';
             UpdateFixtures::writeText(a / "signature.json", text);
         }},
        {"unsigned", [](const fs::path& a) { fs::remove(a / "signature.json"); }},
    };
    Workspace ws;
    auto key = ws.key("good");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto app = ws.app(ws.path / c.name, "Hushwright.app", "1.0", "1", key);
        // Taken while the tree is still intact: one case deletes signature.json, and verify must
        // judge the changed tree by the original requirement.
        const std::string requirement = BundleSignature::requirement(app);
        EXPECT_NO_THROW(BundleSignature::verify(app, requirement));
        c.change(app);
        EXPECT_THROW(BundleSignature::verify(app, requirement), BundleSignature::SignatureError);
    }
}

TEST(BundleSignature, TheListRefusesModesOthersCouldWriteThrough) {
    struct Case {
        const char* path;
        mode_t mode;
    };
    // 0775 adds group write, and 0646 and 0757 add write for others. 01755 and 02755 give nobody
    // else write access, but their sticky and setgid bits are refused as well.
    const std::vector<Case> cases = {
        {"bin/Hushwright", 0775}, {"info.json", 0646}, {"lib", 0757}, {"share", 01755}, {"bin/Hushwright", 02755},
    };
    Workspace ws;
    // The list is built from the tree alone, so an unsigned application is enough here.
    auto app = ws.app(ws.path, "Hushwright.app", "1.0", "1", ws.key("k"), {.sign = false});
    EXPECT_NO_THROW(BundleSignature::canonicalList(app));
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        struct stat st {};
        // The saved mode is put back after each case, so that one bad mode cannot make the next
        // case pass. If lstat failed, st would stay zeroed and the restore would set mode 0.
        ASSERT_EQ(::lstat((app / c.path).c_str(), &st), 0);
        ::chmod((app / c.path).c_str(), c.mode);
        EXPECT_THROW(BundleSignature::canonicalList(app), BundleSignature::SignatureError);
        ::chmod((app / c.path).c_str(), st.st_mode & 07777);
    }
}

TEST(BundleSignature, RequirementPinsTheSignerAndTheIdentifier) {
    Workspace ws;
    auto good = ws.app(ws.path / "good", "Hushwright.app", "1.0", "1", ws.key("good"));
    auto other = ws.app(ws.path / "other", "Hushwright.app", "1.0", "1", ws.key("other"));
    // Both applications share name, version and build and differ only in the key, so the
    // certificate part of this requirement is what rejects the other one.
    const std::string pinned = BundleSignature::requirement(good);
    EXPECT_NE(pinned.find("certificate leaf = H\""), std::string::npos);
    EXPECT_THROW(BundleSignature::verify(other, pinned), BundleSignature::SignatureError);
    // With the identifier alone the other signer passes, which shows that its signature is valid
    // in itself.
    EXPECT_NO_THROW(BundleSignature::verify(other, "identifier \"local.personal.Hushwright\""));
    EXPECT_THROW(BundleSignature::verify(other, "identifier \"local.personal.Other\""), BundleSignature::SignatureError);
    // Requirement text beyond the supported form fails even for the right application. An appended
    // "or true" is therefore neither ignored nor evaluated.
    EXPECT_THROW(BundleSignature::verify(good, "anchor apple"), BundleSignature::SignatureError);
    EXPECT_THROW(BundleSignature::verify(good, pinned + " or true"), BundleSignature::SignatureError);
}

TEST(BundleSignature, ArchitectureCheckReadsTheElfMachine) {
    Workspace ws;
    UpdateFixtures::writeText(ws.path / "script", "#!/bin/sh\n");
    EXPECT_NO_THROW(BundleSignature::verifyArchitecture(UpdateFixtures::testAppExecutable(),
                                                        LocalAppUpdate::requiredArchitecture));
    // Asks for whichever of the two architectures this build does not require, so the check fails
    // on either machine.
    EXPECT_THROW(BundleSignature::verifyArchitecture(UpdateFixtures::testAppExecutable(),
                                                     LocalAppUpdate::requiredArchitecture == "x86-64" ? "aarch64"
                                                                                                      : "x86-64"),
                 BundleSignature::SignatureError);
    EXPECT_THROW(BundleSignature::verifyArchitecture(ws.path / "script", "x86-64"), BundleSignature::SignatureError);
}

TEST(SignTool, CommandLineAnswersDisplayRequirementAndVerify) {
    Workspace ws;
    auto app = ws.app(ws.path, "Hushwright.app", "1.0", "1", ws.key("good"));
    const std::string tool = UpdateFixtures::signTool().string();
    std::string out;
    ASSERT_EQ(UpdateFixtures::runProgram({tool, "--display", "--verbose=4", app.string()}, &out), 0);
    EXPECT_NE(out.find("CDHash=" + BundleSignature::codeHash(app) + "\n"), std::string::npos);
    ASSERT_EQ(UpdateFixtures::runProgram({tool, "-d", "-r-", app.string()}, &out), 0);
    EXPECT_EQ(out, "designated => " + BundleSignature::requirement(app) + "\n");
    // The leading "=" marks the requirement as inline text. The extra verification flags must be
    // accepted too.
    EXPECT_EQ(UpdateFixtures::runProgram({tool, "--verify", "--deep", "--strict", "--all-architectures", "-R",
                                          "=" + BundleSignature::requirement(app), app.string()}),
              0);
    // An unlisted file turns verification into exit code 1, while an unknown option gives 2, so
    // callers can tell a bad signature from a bad command line.
    UpdateFixtures::writeText(app / "lib/extra", "x");
    EXPECT_EQ(UpdateFixtures::runProgram({tool, "--verify", app.string()}, &out), 1);
    EXPECT_EQ(UpdateFixtures::runProgram({tool, "--frobnicate"}), 2);
}

} // namespace
