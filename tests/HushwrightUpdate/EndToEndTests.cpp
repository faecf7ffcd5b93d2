// A temporary install of version 1.0 prepares 1.1, hands over to its helper and
// quits; the helper swaps the folders, launches 1.1 and watches it. Every process
// here is a real copy of the test application inside a signed app folder.

#include "Hushwright/App/LoginItem.h"
#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/BundleSignature.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFiles.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include "VoiceCore/Json.h"
#include "support/LoopbackHttpsServer.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Runs real signed copies of the application through an update and checks what is left on disk,
// what is reported and which processes started. Most tests start the installed 1.0 with a switch,
// take the ticket path from its first output line, and then either wait for result.txt beside the
// ticket or rewrite the ticket and run the staged helper themselves. Environment variables carry
// test settings to the child processes, so they must be set before the run that needs them.
// Started copies leave a file named after their process number in one shared folder, which the
// fixture uses for counting and for ending them. The last tests install from the build folder
// instead of using a made-up app.
extern char** environ;
namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::readText;
using UpdateFixtures::runProgram;
using UpdateFixtures::Workspace;

namespace {

// Reads only the short version, so the tests can tell 1.0 from 1.1 under a path whose contents a
// swap has exchanged. The build number is not looked at.
std::string versionAt(const fs::path& app) {
    return VoiceCore::json::parse(readText(app / "info.json"))["CFBundleShortVersionString"].get<std::string>();
}

// Returns silently when the limit passes, so a caller must still read or check the file to notice
// that it never came. The steady clock keeps the limit right if the system time is changed
// meanwhile.
void waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Ends a process this test's chain started and waits until it is gone.
void endProcess(pid_t pid) {
    // The descriptor is opened before the kill and stays tied to this one process, even if its
    // number is used again later. It also works for processes that are not children of this test,
    // which waitpid cannot wait for.
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    // The open fails when the process has already gone; then there is nothing to signal or wait
    // for.
    if (fd < 0) return;
    ::kill(pid, SIGKILL);
    // A process descriptor becomes readable when the process ends, so this waits for the actual
    // end, for five seconds at most.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(fd);
}

// A loopback update server whose manifest offers `zip` as the release
// `version` (`build`) at /releases/app.zip.
class ReleaseServer {
public:
    // The order matters: the routes are registered before the start, the port is known only after
    // it, and the manifest needs the port for its download address. The manifest handler therefore
    // reads the member when a request comes in rather than copying it here.
    ReleaseServer(const fs::path& zip, const std::string& version, const std::string& build) {
        server_.routes().Get("/api/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest_, "application/json");
        });
        // The path is captured by value because the constructor's argument is gone by the time a
        // request arrives. The archive is read afresh for each download.
        server_.routes().Get("/releases/app.zip", [zip](const httplib::Request&, httplib::Response& res) {
            res.set_content(readText(zip), "application/zip");
        });
        server_.start();
        base_ = "https://localhost:" + std::to_string(server_.port());
        // Set before anything asks: the update starts only after this returns.
        manifest_ = AppUpdateFetcher::encodeManifest({version, build, base_ + "/releases/app.zip",
                                                      UpdateFixtures::sha256OfFile(zip),
                                                      static_cast<std::int64_t>(fs::file_size(zip)), std::nullopt});
    }
    const std::string& base() const { return base_; }
    std::string caBundle() const { return server_.caBundle().string(); }

private:
    // The manifest route holds a pointer to this object, so the object must stay at one address
    // while the server runs.
    TestSupport::LoopbackHttpsServer server_;
    std::string base_, manifest_;
};

// Gives each test an installed 1.0, a downloaded 1.1 signed with the same key, and a folder where
// launched copies leave their marks. Tests change these through child processes and then look at
// the folders again.
class EndToEnd : public ::testing::Test {
protected:
    // Variables set by a test last for the whole test process and are inherited by its children,
    // so settings an earlier test left behind are cleared before anything starts.
    void SetUp() override {
        ::unsetenv("HUSHWRIGHT_TEST_LAUNCH");
        ::unsetenv("HUSHWRIGHT_TEST_KILL_AT_STEP");
        ::unsetenv("HUSHWRIGHT_TEST_PARENT_WAIT_PAUSES");
        good = ws.key("good");
        install = ws.path / "install";
        target = ws.app(install, "Hushwright.app", "1.0", "1", good);
        newer = ws.app(ws.path / "downloads", "Hushwright.app", "1.1", "2", good);
        // Taken from 1.0 before any update, so later checks measure whatever lies at a path
        // against the original signer, not against the signer it claims for itself.
        requirement = BundleSignature::requirement(target);
        marks = ws.path / "marks";
        fs::create_directories(marks);
        ::setenv("HUSHWRIGHT_TEST_MARK_DIR", marks.c_str(), 1);
    }
    // The helper and the copies it launches outlive runOld, so they must be ended here. A mark is
    // named like "launched-4321"; dropping the first nine characters leaves "4321", the process
    // number.
    void TearDown() override {
        for (const auto& e : fs::directory_iterator(marks))
            endProcess(static_cast<pid_t>(std::stol(e.path().filename().string().substr(9))));
        ::unsetenv("HUSHWRIGHT_TEST_MARK_DIR");
    }
    // Runs 1.0 with the given switches and returns its ticket path (first output line).
    fs::path runOld(const std::vector<std::string>& switches, int expectedStatus = 0, std::string* output = nullptr) {
        std::vector<std::string> argv{(target / "bin/Hushwright").string()};
        argv.insert(argv.end(), switches.begin(), switches.end());
        std::string out;
        // A non-fatal check, because the fatal kind cannot be used in a function that returns a
        // value. On a wrong status the output is shown and the test goes on.
        EXPECT_EQ(runProgram(argv, &out), expectedStatus) << out;
        if (output) *output = out;
        // With no line break in the output, find returns npos and the whole output becomes the
        // path.
        return out.substr(0, out.find('\n'));
    }
    // The helper works on after the old application has quit, so its result may not exist yet when
    // runOld returns. The ticket's folder is the stage, and the result is looked for there.
    std::string resultOf(const fs::path& ticket) {
        waitForFile(ticket.parent_path() / "result.txt");
        return readText(ticket.parent_path() / "result.txt");
    }
    // Judges the folder by the signer of the installed 1.0, so a correctly signed app from another
    // key does not pass.
    bool passesVerify(const fs::path& app) {
        return runProgram({UpdateFixtures::signTool().string(), "--verify", "-R", "=" + requirement, app.string()}) == 0;
    }
    // The size of this list tells how many copies started, and its entries let a test look at each
    // process. Names are cut as in TearDown.
    std::vector<pid_t> launchedPIDs() {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator(marks))
            out.push_back(static_cast<pid_t>(std::stol(e.path().filename().string().substr(9))));
        return out;
    }

    Workspace ws;
    // `target` is a fixed place, not a fixed version: after a successful swap it holds 1.1, and
    // 1.0 is found at the ticket's backup path.
    fs::path good, install, target, newer, marks;
    std::string requirement;
};

TEST_F(EndToEnd, TheHelperSwapsLaunchesAndReports) {
    // runOld returns once the old application has quit; the swap and the launch follow in the
    // helper.
    fs::path ticket = runOld({"--prepare-and-hand-over", newer.string(), "1", "1"});
    const std::string result = resultOf(ticket);
    auto t = LocalAppUpdate::readTicket(ticket);
    // rfind with position 0 can match only at the very start, so this is a prefix test. It stops
    // the test on failure because the rest makes no sense without a successful swap.
    ASSERT_EQ(result.rfind("更新を配置しました。指定パスの新版プロセスを2秒間確認しました。PID: ", 0), 0u) << result;
    // The process number differs from run to run, so the text after it is searched for separately,
    // starting with the path.
    EXPECT_NE(result.find("、パス: " + target.string() + "。 実際の操作・権限は新版で確認してください。\n旧版: " +
                          t.backup.string() + "\n新版: " + LocalAppUpdate::summary(t.replacement) + "\n"),
              std::string::npos)
        << result;
    EXPECT_EQ(versionAt(target), "1.1");
    EXPECT_EQ(versionAt(t.backup), "1.0");
    EXPECT_TRUE(passesVerify(target));
    EXPECT_TRUE(passesVerify(t.backup));
    // The candidate was moved into place, not copied, so its staged path must be empty afterwards.
    EXPECT_FALSE(fs::exists(t.candidate));
    EXPECT_TRUE(fs::exists(ticket.parent_path() / "apply-started"));
    EXPECT_EQ(launchedPIDs().size(), 1u);
}

TEST_F(EndToEnd, ANewVersionThatQuitsAtOnceIsRolledBack) {
    ::setenv("HUSHWRIGHT_TEST_LAUNCH", "exit", 1);
    // The launch setting passes down by inheritance from this test to 1.0, to the helper and to
    // the new copy, so it has to be set before this call.
    fs::path ticket = runOld({"--prepare-and-hand-over", newer.string(), "1", "1"});
    EXPECT_EQ(resultOf(ticket),
              "更新失敗: 新版が起動直後に終了しました。\n旧版を元の場所へ復元しました。再度開いてください。\n");
    auto t = LocalAppUpdate::readTicket(ticket);
    EXPECT_EQ(versionAt(target), "1.0");
    // A rollback is an exchange back: 1.1 returns to the candidate path, 1.0 to the target, and
    // the backup path is empty again.
    EXPECT_EQ(versionAt(t.candidate), "1.1");
    EXPECT_FALSE(fs::exists(t.backup));
    EXPECT_TRUE(passesVerify(target));
}

TEST_F(EndToEnd, ALaunchThatTurnsIntoAnotherProgramIsNotConfirmed) {
    ::setenv("HUSHWRIGHT_TEST_LAUNCH", "exec", 1);
    // Unlike a new version that quits at once, a process running some other program is neither
    // killed nor followed by a rollback. Both versions therefore stay: 1.1 at the target and 1.0
    // at the backup path.
    fs::path ticket = runOld({"--prepare-and-hand-over", newer.string(), "1", "1"});
    const std::string result = resultOf(ticket);
    EXPECT_EQ(result.rfind("更新失敗: 指定先と異なる、またはパス未確認のアプリが返されました。", 0), 0u) << result;
    EXPECT_NE(result.find("起動先を強制終了せず、新版と旧版の控えを保持します。"), std::string::npos);
    auto t = LocalAppUpdate::readTicket(ticket);
    EXPECT_EQ(versionAt(target), "1.1");
    EXPECT_EQ(versionAt(t.backup), "1.0");
}

TEST_F(EndToEnd, HandOverRefusals) {
    std::string out;
    // A ticket from an earlier run of the application.
    fs::path earlier = runOld({"--prepare", newer.string(), "1", "1"});
    // This run is a new process with its own number, while the ticket was written by the run
    // before it. Handing over must fail for a ticket that the same process did not prepare.
    runOld({"--hand-over", earlier.string()}, 1, &out);
    EXPECT_NE(out.find("現在のアプリと更新準備が一致しません。候補を選び直してください。"), std::string::npos) << out;
    // The refusal has to come before the stage is marked as started.
    EXPECT_FALSE(fs::exists(earlier.parent_path() / "apply-started"));

    // A stage already being applied.
    fs::path marked = runOld({"--prepare-and-hand-over", newer.string(), "1", "1", "marked"}, 1, &out);
    EXPECT_NE(out.find("error: この更新は既に開始済み、または書き込みできません。"), std::string::npos) << out;
    // Without a helper log, the refusal is known to have come before a helper was started.
    EXPECT_FALSE(fs::exists(marked.parent_path() / "helper.log"));
}

TEST_F(EndToEnd, ASecondHandOverInOneProcessIsRefused) {
    std::string out;
    // The status is still 0 because the first hand-over holds; only the second request is turned
    // down. The result checked below shows that the first update runs to its end undisturbed.
    fs::path ticket = runOld({"--prepare-and-hand-over", newer.string(), "1", "1", "twice"}, 0, &out);
    EXPECT_NE(out.find("second: 更新は既に開始されています。終了をお待ちください。"), std::string::npos) << out;
    EXPECT_EQ(resultOf(ticket).rfind("更新を配置しました。", 0), 0u);
}

// Each case breaks one condition the helper sets on its ticket or its own location, and each must
// end with the same message and an untouched installation.
TEST_F(EndToEnd, TheHelperRefusesTicketsThatDoNotMatchItsStage) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    const fs::path stage = ticket.parent_path();
    auto original = LocalAppUpdate::readTicket(ticket);
    struct Case {
        const char* name;
        std::function<void(LocalAppUpdate::Ticket&)> change;
        fs::path helper;
    };
    // The first case leaves the ticket as it was and runs the installed program as the helper
    // instead of the staged one. The third leaves the ticket alone too, but creates the folder at
    // the backup path.
    const std::vector<Case> cases = {
        {"helper outside the stage", [](LocalAppUpdate::Ticket&) {}, target / "bin/Hushwright"},
        {"backup elsewhere", [&](LocalAppUpdate::Ticket& t) { t.backup = ws.path / "pamuli-backup-X.app"; },
         stage / "Helper.app/bin/Hushwright"},
        {"backup present", [&](LocalAppUpdate::Ticket& t) { fs::create_directories(t.backup); },
         stage / "Helper.app/bin/Hushwright"},
        {"parent 1", [](LocalAppUpdate::Ticket& t) { t.parentPID = 1; }, stage / "Helper.app/bin/Hushwright"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting from the original ticket each time keeps the changes of one case out of the
        // next.
        auto t = original;
        c.change(t);
        UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
        std::string out;
        EXPECT_EQ(runProgram({c.helper.string(), "--apply-local-update", ticket.string()}, &out), 1);
        EXPECT_EQ(out, "更新失敗: 更新チケットの保存先が一致しません。\n");
        // The refusal is only printed: with a ticket that does not match its stage, no result file
        // is written beside it.
        EXPECT_FALSE(fs::exists(stage / "result.txt"));
        std::error_code ec;
        // Clears the folder that the "backup present" case made, so the next case fails for its
        // own reason. Where no such folder exists this does nothing.
        fs::remove_all(t.backup, ec);
    }
    EXPECT_EQ(versionAt(target), "1.0");
}

// Runs the staged helper twice on one ticket: first the recorded parent is still alive, then the
// parent is changed and another copy with the same identifier is running. Neither run may move
// anything.
TEST_F(EndToEnd, TheHelperStopsWhileTheApplicationOrAnotherCopyRuns) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    const fs::path stage = ticket.parent_path();
    const fs::path helper = stage / "Helper.app/bin/Hushwright";

    // A parent that never exits (a waiting child of this test).
    pid_t sleeper = 0;
    // The spawn call takes pointers to non-const characters, so the arguments are writable arrays
    // rather than literals.
    char sleep[] = "sleep", seconds[] = "30";
    char* argv[] = {sleep, seconds, nullptr};
    ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
    auto t = LocalAppUpdate::readTicket(ticket);
    // The ticket now names the sleeping process as the application to wait for, and that process
    // outlasts the helper's wait.
    t.parentPID = sleeper;
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    ::setenv("HUSHWRIGHT_TEST_PARENT_WAIT_PAUSES", "2", 1);
    EXPECT_EQ(runProgram({helper.string(), "--apply-local-update", ticket.string()}), 1);
    EXPECT_EQ(readText(stage / "result.txt"), "更新失敗: Hushwright の終了を確認できなかったため更新を中止しました。\n");
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
    // Otherwise the second check could read the first run's message and hide a helper that wrote
    // nothing.
    fs::remove(stage / "result.txt");

    // Another copy of the application, in another folder, still running.
    auto copy = ws.app(ws.path / "elsewhere", "Hushwright.app", "1.0", "1", good);
    pid_t other = 0;
    std::string exe = (copy / "bin/Hushwright").string();
    char* copyArgv[] = {exe.data(), nullptr};
    ASSERT_EQ(::posix_spawn(&other, exe.c_str(), nullptr, nullptr, copyArgv, environ), 0);
    // The copy must be up before the helper looks for running copies; its mark shows that it has
    // started.
    waitForFile(marks / ("launched-" + std::to_string(other)));
    // Replaces the sleeper's number so that the helper gets past its wait for the parent and is
    // stopped by the other copy instead.
    t.parentPID = 999999;
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    EXPECT_EQ(runProgram({helper.string(), "--apply-local-update", ticket.string()}), 1);
    EXPECT_EQ(readText(stage / "result.txt"),
              "更新失敗: 同じ識別子の Hushwright が起動中のため更新を中止しました。"
              "別コピーも含めて本人が終了してから更新してください。\n");
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
    EXPECT_EQ(versionAt(target), "1.0");
    EXPECT_FALSE(fs::exists(t.backup));
}

TEST_F(EndToEnd, AChangedFolderStopsTheSwapBeforeAnythingMoves) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    const fs::path stage = ticket.parent_path();
    auto t = LocalAppUpdate::readTicket(ticket);
    t.parentPID = 999999;
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    UpdateFixtures::writeText(stage / "Candidate.app/share/hushwright/version.txt", "changed");
    // Signing again with the same key makes the altered candidate valid in itself and from the
    // right signer. What gives it away is that it no longer matches the identity recorded in the
    // ticket when the update was prepared.
    UpdateFixtures::signApp(stage / "Candidate.app", good);
    EXPECT_EQ(runProgram({(stage / "Helper.app/bin/Hushwright").string(), "--apply-local-update", ticket.string()}), 1);
    EXPECT_EQ(readText(stage / "result.txt"),
              "更新失敗: 確認後にアプリが変更されたか、控えが既に存在するため更新を中止しました。\n");
    EXPECT_EQ(versionAt(target), "1.0");
}

// An application folder of someone else's that starts like ours and marks its start.
fs::path decoyApp(const fs::path& folder, const fs::path& mark) {
    // The folder has the same name and program path as a real installation, so a launch that went
    // by path alone after a swap would start it.
    const fs::path app = folder / "Hushwright.app";
    fs::create_directories(app / "bin");
    // Running the script creates the mark file, so a missing mark shows that the decoy did not
    // run.
    UpdateFixtures::writeText(app / "bin/Hushwright", "#!/bin/sh\necho started > " + mark.string() + "\n");
    fs::permissions(app / "bin/Hushwright", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return app;
}

// The new copy checked in place, the installation folder becomes a link to another
// folder before the launch: what starts is still the file that was checked.
TEST_F(EndToEnd, AFolderSwappedForALinkAfterTheChecksRedirectsNothing) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    auto t = LocalAppUpdate::readTicket(ticket);
    t.parentPID = 999999;
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    const fs::path mark = ws.path / "decoy-started";
    decoyApp(ws.path / "decoy", mark);
    ::setenv("HUSHWRIGHT_TEST_SWAP_FOLDER", install.c_str(), 1);
    ::setenv("HUSHWRIGHT_TEST_SWAP_LINK", (ws.path / "decoy").c_str(), 1);
    std::string out;
    // The status is left unchecked because the launch may go unconfirmed here; what counts is
    // which files ran and where the new version ended up.
    runProgram({(ticket.parent_path() / "Helper.app/bin/Hushwright").string(), "--apply-local-update", ticket.string()},
               &out);
    ::unsetenv("HUSHWRIGHT_TEST_SWAP_FOLDER");
    ::unsetenv("HUSHWRIGHT_TEST_SWAP_LINK");
    // The launch is not confirmed (the path now leads elsewhere), but nothing of the other folder ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(mark)) << out;
    // The real installation folder is expected under its old name with ".moved" added, since the
    // link has taken that name.
    const fs::path moved = install.string() + ".moved";
    EXPECT_EQ(versionAt(moved / "Hushwright.app"), "1.1") << out;
    EXPECT_TRUE(passesVerify(moved / "Hushwright.app"));
    for (pid_t pid : launchedPIDs()) {
        std::error_code ec;
        // The exe link follows the running file itself, even after its folder is renamed, so it
        // must point into the moved folder and not into the decoy.
        EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec),
                  moved / "Hushwright.app/bin/Hushwright");
    }
}

// Another user may rename the entries of a folder above the installation and swaps
// the installation with a folder of its own, over and over: the helper refuses,
// naming that folder, and nothing of the other user's starts.
TEST_F(EndToEnd, AFolderAboveThatOthersCanWriteStopsTheHelperWhateverIsSwapped) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    auto t = LocalAppUpdate::readTicket(ticket);
    t.parentPID = 999999;
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    const fs::path mark = ws.path / "decoy-started";
    const fs::path decoy = ws.path / "decoy";
    decoyApp(decoy, mark);
    // The decoy also gets a copy of the stage under the same folder name, so the ticket and helper
    // paths still resolve while the folders are exchanged.
    fs::copy(ticket.parent_path(), decoy / ticket.parent_path().filename(), fs::copy_options::recursive);
    // lchown changes a link itself instead of the file it points to, so nothing outside the decoy
    // changes owner.
    for (const auto& e : fs::recursive_directory_iterator(decoy)) ::lchown(e.path().c_str(), 65534, 65534);
    ::chown(decoy.c_str(), 65534, 65534);
    ::chmod(ws.path.c_str(), 0777);

    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        // The group is given up first, because after the user is changed the process may no longer
        // change its group. If either step fails the child leaves at once through _exit, without
        // running the test program's cleanup.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        // The exchange is atomic, so both names exist at every moment and only what lies behind
        // them changes. The loop has no end of its own; the parent kills this process.
        for (;;) ::renameat2(AT_FDCWD, install.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE);
    }
    const std::string refused = "更新失敗: 「" + ws.path.string() +
                                "」は他のユーザーが所有しているか、他のユーザーも書き込めるため、更新できません。\n";
    // Each run meets the exchanges at different moments, so several runs give the refusal a chance
    // to fail if it depended on which folder was in place.
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        std::string out;
        const fs::path helper = ticket.parent_path() / "Helper.app/bin/Hushwright";
        EXPECT_EQ(runProgram({helper.string(), "--apply-local-update", ticket.string()}, &out), 1);
        EXPECT_EQ(out, refused);
    }
    // This waits for the end of the process; the waitpid after it then collects the child, so no
    // further exchange can happen during the checks.
    endProcess(swapper);
    ::waitpid(swapper, nullptr, 0);
    ::chmod(ws.path.c_str(), 0755);
    // An odd number of exchanges leaves the other user's folder under our name.
    if (!fs::exists(install / "Hushwright.app/info.json")) {
        // The decoy has no info.json, which tells the two apart. After 7 exchanges, for example,
        // the decoy lies at the install path, and this eighth one puts the real folder back for
        // the checks below.
        ASSERT_EQ(::renameat2(AT_FDCWD, install.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
    }
    EXPECT_FALSE(fs::exists(mark));
    EXPECT_EQ(versionAt(target), "1.0");
    EXPECT_TRUE(passesVerify(target));
    EXPECT_FALSE(fs::exists(t.backup));
}

TEST_F(EndToEnd, AnInstalledCopyUpdatesItselfFromTheUpdateServer) {
    // Offers 1.1 as a zip with its real hash and size, so the installed 1.0 goes through checking,
    // downloading and unpacking before the usual hand-over.
    ReleaseServer server(ws.zip(newer, ws.path / "release.zip"), "1.1", "2");
    ::setenv("HUSHWRIGHT_TEST_UPDATE_BASE", server.base().c_str(), 1);
    ::setenv("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE", server.caBundle().c_str(), 1);
    fs::path ticket = runOld({"--update-from-server"});
    ::unsetenv("HUSHWRIGHT_TEST_UPDATE_BASE");
    ::unsetenv("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE");
    const std::string result = resultOf(ticket);
    EXPECT_EQ(result.rfind("更新を配置しました。", 0), 0u) << result;
    EXPECT_EQ(versionAt(target), "1.1");
    EXPECT_TRUE(passesVerify(target));
    // Only the read, write and execute bits are compared. They must come out right although the
    // new folder was unpacked from an archive.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_EQ(launchedPIDs().size(), 1u);
}

TEST_F(EndToEnd, TheHelperRefusesACandidateFromAnotherSignerWhateverTheTicketSays) {
    fs::path ticket = runOld({"--prepare", newer.string(), "1", "1"});
    const fs::path stage = ticket.parent_path();
    // Someone swapped in a copy signed by a key of their own and wrote its identity into the ticket.
    fs::remove_all(stage / "Candidate.app");
    // Name, version and build equal those of the real candidate; only the signing key differs.
    auto foreign = ws.app(stage, "Candidate.app", "1.1", "2", ws.key("other"));
    auto t = LocalAppUpdate::readTicket(ticket);
    t.parentPID = 999999;
    // With the foreign copy's own identity in the ticket, comparing candidate and ticket finds
    // nothing wrong, so the refusal has to come from checking the signer.
    t.replacement = LocalAppUpdate::identity(foreign);
    UpdateFiles::writeAtomically(ticket, LocalAppUpdate::encodeTicket(t));
    EXPECT_EQ(runProgram({(stage / "Helper.app/bin/Hushwright").string(), "--apply-local-update", ticket.string()}), 1);
    const std::string result = readText(stage / "result.txt");
    EXPECT_EQ(result.rfind("更新失敗: 検証または更新に失敗しました (hushwright-sign)。", 0), 0u) << result;
    EXPECT_EQ(versionAt(target), "1.0");
    // No mark means that the foreign copy was not started, even for a moment.
    EXPECT_TRUE(launchedPIDs().empty());
}

// Installs from the build folder with a signing key taken from the environment, then puts the
// result through the same validation the updater uses.
TEST(Install, MakesASignedApplicationFolderTheUpdateAccepts) {
    Workspace ws;
    const fs::path key = ws.key("release");
    const fs::path prefix = ws.path / "prefix";
    ::setenv("HUSHWRIGHT_SIGNING_KEY", key.c_str(), 1);
    std::string out;
    const int status = runProgram({HUSHWRIGHT_CMAKE_COMMAND, "--install", HUSHWRIGHT_BUILD_DIR, "--prefix", prefix.string()}, &out);
    ::unsetenv("HUSHWRIGHT_SIGNING_KEY");
    ASSERT_EQ(status, 0) << out;
    const fs::path app = prefix / "Hushwright.app";
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms(0755));
    const std::string signer = LocalAppUpdate::designatedRequirement(app);
    const auto identity = LocalAppUpdate::validate(app, signer);
    EXPECT_NO_THROW(LocalAppUpdate::requireOwnerOnly(app));
    // Together with the next check this demands a non-empty build of digits only: "42" passes, an
    // empty text fails here and "4a" fails there.
    EXPECT_NE(identity.build.find_first_of("0123456789"), std::string::npos) << identity.build;
    EXPECT_EQ(identity.build.find_first_not_of("0123456789"), std::string::npos) << identity.build;
    // The recording-key sender the settings name beside the program, under the signature.
    EXPECT_EQ(fs::status(app / "bin/hushwright-key").permissions() & fs::perms::all, fs::perms(0755));
    // The tab before and the line break after the path make this match a whole list entry, not
    // part of a longer path.
    EXPECT_NE(BundleSignature::canonicalList(app).find("\tbin/hushwright-key\n"), std::string::npos);

    // The menu entry and its icon, valid for the desktop, naming the installed program, under the signature.
    const fs::path entry = app / "share/applications/hushwright.desktop";
    const fs::path icon = app / "share/icons/hicolor/scalable/apps/hushwright.svg";
    ASSERT_TRUE(fs::is_regular_file(entry));
    ASSERT_TRUE(fs::is_regular_file(icon));
    EXPECT_EQ(runProgram({"/usr/bin/desktop-file-validate", entry.string()}, &out), 0) << out;
    EXPECT_EQ(out, "") << "no warnings either";
    const std::string text = readText(entry);
    // The expected value goes through the same quoting function the application uses, so the check
    // holds for paths that need escaping too.
    EXPECT_NE(text.find("\nExec=" + XdgLoginItem::execValue(app / "bin/Hushwright") + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=" + icon.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nName=Hushwright\n"), std::string::npos) << text;
    EXPECT_NE(readText(icon).find("<svg"), std::string::npos);
    for (const char* file : {"\tshare/applications/hushwright.desktop\n", "\tshare/icons/hicolor/scalable/apps/hushwright.svg\n"})
        EXPECT_NE(BundleSignature::canonicalList(app).find(file), std::string::npos) << file;
}

// Environment variables set for one test and put back at its end.
class ScopedVariables {
public:
    ScopedVariables(std::initializer_list<std::pair<std::string, std::string>> variables) {
        for (const auto& [name, value] : variables) {
            // The old value is copied into a string before setenv runs, because the pointer getenv
            // returns may not stay valid after a change. A missing variable is stored as no value,
            // which differs from one set to an empty text.
            const char* old = std::getenv(name.c_str());
            saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Variables that had a value get it back, and those that did not exist are removed again.
    ~ScopedVariables() {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    // A copy would restore the same variables a second time, at a moment of its own.
    ScopedVariables(const ScopedVariables&) = delete;
    ScopedVariables& operator=(const ScopedVariables&) = delete;

private:
    // The map keeps the first entry for a name, so a variable listed twice still goes back to the
    // value it had before this object.
    std::map<std::string, std::optional<std::string>> saved_;
};

// The folder the README's install makes finds a signed newer release on a
// loopback server, downloads, verifies and stages it beside itself; its own
// program, as the update helper, checks the stage against the installed
// folder's signer, swaps the folders and starts the new version, which runs.
// The check, download and staging run in the test application with the same
// library code as the installed program: the installed program has no switch
// or variable that could point it at another server or certificate authority.
TEST(Install, TheInstalledApplicationUpdatesItselfFromTheUpdateServer) {
    Workspace ws;
    const fs::path key = ws.key("release");
    const fs::path prefix = ws.path / "prefix";
    std::string out;
    {
        // The key variable exists only inside this block, so neither the helper nor the new
        // version inherits it.
        ScopedVariables signing{{"HUSHWRIGHT_SIGNING_KEY", key.string()}};
        ASSERT_EQ(runProgram({HUSHWRIGHT_CMAKE_COMMAND, "--install", HUSHWRIGHT_BUILD_DIR, "--prefix", prefix.string()},
                             &out),
                  0)
            << out;
    }
    const fs::path installed = prefix / "Hushwright.app";
    const std::string signer = LocalAppUpdate::designatedRequirement(installed);
    // Kept for the end of the test, where the backup must have exactly this identity.
    const auto before = LocalAppUpdate::validate(installed, signer);

    // The release: the installed folder with a higher build and a file of its own, signed with the same key.
    const fs::path release = ws.path / "release" / "Hushwright.app";
    fs::create_directories(release.parent_path());
    ASSERT_EQ(runProgram({"/usr/bin/cp", "-a", installed.string(), release.string()}, &out), 0) << out;
    auto info = VoiceCore::json::parse(readText(release / "info.json"));
    // The version stays the same and only the build rises, for example from "41" to "42", so the
    // update must be recognised by its build alone.
    const std::string newerBuild = std::to_string(std::stoll(before.build) + 1);
    info["CFBundleVersion"] = newerBuild;
    UpdateFixtures::writeText(release / "info.json", info.dump(2));
    UpdateFixtures::writeText(release / "share/hushwright/release.txt", "the newer release\n");
    // The edits above no longer match the copied signature, so the folder is signed again, with
    // the tool from the installation itself.
    ASSERT_EQ(runProgram({(installed / "bin/hushwright-sign").string(), "--sign", "--key", key.string(),
                          release.string()},
                         &out),
              0)
        << out;
    ReleaseServer server(ws.zip(release, ws.path / "release.zip"), before.version, newerBuild);

    // The new version starts on a display of its own, with folders of its own.
    TestSupport::VirtualDisplay display;
    ASSERT_TRUE(display.running()) << display.error();
    const fs::path home = ws.path / "home";
    for (const char* folder : {"config", "data", "cache", "runtime"})
        fs::create_directories(home / folder);
    // The desktop base directory rules require the runtime folder to be accessible to its owner
    // alone.
    fs::permissions(home / "runtime", fs::perms::owner_all);
    // Declared after the server and the display, so it is destroyed first and the variables are
    // restored while both still exist.
    ScopedVariables session{{"DISPLAY", display.name()},
                            {"HOME", home.string()},
                            {"XDG_CONFIG_HOME", (home / "config").string()},
                            {"XDG_DATA_HOME", (home / "data").string()},
                            {"XDG_CACHE_HOME", (home / "cache").string()},
                            {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                            {"QT_QPA_PLATFORM", "xcb"},
                            {"HUSHWRIGHT_TEST_UPDATE_BASE", server.base()},
                            {"HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE", server.caBundle()}};
    ASSERT_EQ(runProgram({UpdateFixtures::testAppExecutable().string(), "--update-from-server", installed.string()},
                         &out),
              0)
        << out;
    const fs::path ticket = out.substr(0, out.find('\n'));
    const fs::path result = ticket.parent_path() / "result.txt";
    // Allows twice the usual time for the real installed program to be checked, swapped and
    // started.
    waitForFile(result, std::chrono::seconds(60));
    const std::string report = readText(result);
    ASSERT_EQ(report.rfind("更新を配置しました。", 0), 0u) << report;

    const auto after = LocalAppUpdate::validate(installed, signer);
    EXPECT_EQ(after.build, newerBuild);
    EXPECT_EQ(readText(installed / "share/hushwright/release.txt"), "the newer release\n");
    EXPECT_TRUE(fs::is_regular_file(installed / "bin/hushwright-key")) << "the update carries the key sender";
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_NO_THROW(LocalAppUpdate::requireOwnerOnly(installed));
    EXPECT_EQ(LocalAppUpdate::validate(LocalAppUpdate::readTicket(ticket).backup, signer), before);

    // The new version is the installed program, still running once the helper let go.
    const auto at = report.find("PID: ");
    ASSERT_NE(at, std::string::npos) << report;
    // The number starts five characters after the match, behind "PID: ", and reading stops at the
    // first character that is not a digit.
    const pid_t launched = static_cast<pid_t>(std::stol(report.substr(at + 5)));
    std::error_code error;
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launched) + "/exe", error), installed / "bin/Hushwright");
    // This test has no fixture to clean up after it, so it ends the new version itself, before the
    // display is taken down.
    endProcess(launched);
}

} // namespace
