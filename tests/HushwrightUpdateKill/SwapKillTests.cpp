// The helper killed (SIGKILL) right after each step of the swap leaves a whole,
// verifiable application at the target: the old one or the new one, never a mix.

#include "Hushwright/Update/BundleSignature.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateFixtures.h"

#include "VoiceCore/Json.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace fs = std::filesystem;
using namespace Hushwright;
using UpdateFixtures::readText;
using UpdateFixtures::runProgram;

namespace {

// The version is read from the bundle's info.json on disk, so the checks see what the swap left
// behind and not what a running process reports.
std::string versionAt(const fs::path& app) {
    return VoiceCore::json::parse(readText(app / "info.json"))["CFBundleShortVersionString"].get<std::string>();
}

// Whether any process still runs the executable of this app folder.
bool running(const fs::path& app) {
    // The exe links under /proc hold resolved paths, so the path compared with them must be
    // resolved too. This overload throws if the executable is missing.
    const fs::path exe = fs::canonical(app / "bin/Hushwright");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        // Entries of /proc that are not processes have no exe link, and some processes refuse the
        // read. In both cases read_symlink returns an empty path, which cannot equal exe, and the
        // scan goes on.
        std::error_code lec;
        if (fs::read_symlink(entry.path() / "exe", lec) == exe) return true;
    }
    return false;
}

TEST(SwapKill, EveryStepLeavesAWholeApplicationAtTheTarget) {
    struct Case {
        int step;
        std::string atTarget;
        std::string oldCopyUnder; // "candidate" or "backup"
    };
    // The target already holds 1.1 after either step. What differs is where 1.0 lies: at the
    // candidate path after step 1, at the backup path after step 2.
    const std::vector<Case> cases = {{1, "1.1", "candidate"}, {2, "1.1", "backup"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        UpdateFixtures::Workspace ws;
        auto key = ws.key("good");
        auto target = ws.app(ws.path / "install", "Hushwright.app", "1.0", "1", key);
        auto newer = ws.app(ws.path / "downloads", "Hushwright.app", "1.1", "2", key);
        // Taken from the old application before the swap, so that afterwards both versions are
        // held to the requirement of the one first installed.
        const std::string requirement = BundleSignature::requirement(target);
        ::setenv("HUSHWRIGHT_TEST_KILL_AT_STEP", std::to_string(c.step).c_str(), 1);
        std::string out;
        ASSERT_EQ(runProgram({(target / "bin/Hushwright").string(), "--prepare-and-hand-over", newer.string(), "1", "1"},
                             &out),
                  0)
            << out;
        // The first line printed is the ticket's path, and the helper's application lies in the
        // same folder.
        const fs::path ticket = out.substr(0, out.find('\n'));
        const fs::path helper = ticket.parent_path() / "Helper.app";
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // running() is also false for a helper that has not started yet, so without this pause the
        // loop below could end before the swap had begun.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        while (running(helper) && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(running(helper));

        auto t = LocalAppUpdate::readTicket(ticket);
        EXPECT_FALSE(fs::exists(ticket.parent_path() / "result.txt"));
        EXPECT_EQ(versionAt(target), c.atTarget);
        const fs::path oldCopy = c.oldCopyUnder == "candidate" ? t.candidate : t.backup;
        EXPECT_EQ(versionAt(oldCopy), "1.0");
        for (const auto& app : {target, oldCopy})
            EXPECT_EQ(runProgram({UpdateFixtures::signTool().string(), "--verify", "-R", "=" + requirement, app.string()}),
                      0)
                << app;
    }
    ::unsetenv("HUSHWRIGHT_TEST_KILL_AT_STEP");
}

} // namespace
