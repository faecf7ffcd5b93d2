// A tiny stand-in application for the update tests. In helper mode it is the real
// update helper; with no arguments it is a "launched new version" whose behaviour
// HUSHWRIGHT_TEST_LAUNCH chooses: "stay" (5 s, the default), "exit" (at once) or
// "exec" (turns into /bin/sleep). Other switches drive the preparation and hand-over.
// HUSHWRIGHT_TEST_UPDATE_BASE and HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE point it at a loopback server.

#include "Hushwright/Update/AppUpdateFetcher.h"
#include "Hushwright/Update/LocalAppUpdate.h"
#include "Hushwright/Update/UpdateSelfTest.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <string>
#include <thread>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace Hushwright;

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int launched() {
    if (std::string dir = env("HUSHWRIGHT_TEST_MARK_DIR"); !dir.empty()) {
        std::ofstream(dir + "/launched-" + std::to_string(::getpid())) << ::getpid() << "\n";
    }
    const std::string knob = env("HUSHWRIGHT_TEST_LAUNCH");
    if (knob == "exit") return 0;
    if (knob == "exec") {
        ::execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
}

int helper(const std::string& ticket) {
    if (std::string step = env("HUSHWRIGHT_TEST_KILL_AT_STEP"); !step.empty()) {
        const int n = std::stoi(step);
        LocalAppUpdate::setSwapStepHook([n](int s) {
            if (s == n) std::raise(SIGKILL);
        });
    }
    // The attack of a folder swapped for a link once the new copy is checked:
    // HUSHWRIGHT_TEST_SWAP_FOLDER moves aside and becomes a link to HUSHWRIGHT_TEST_SWAP_LINK.
    if (std::string folder = env("HUSHWRIGHT_TEST_SWAP_FOLDER"); !folder.empty()) {
        const std::string link = env("HUSHWRIGHT_TEST_SWAP_LINK");
        LocalAppUpdate::setSwapStepHook([folder, link](int s) {
            if (s != 3) return;
            std::filesystem::rename(folder, folder + ".moved");
            std::filesystem::create_directory_symlink(link, folder);
        });
    }
    if (std::string pauses = env("HUSHWRIGHT_TEST_PARENT_WAIT_PAUSES"); !pauses.empty())
        LocalAppUpdate::setParentWaitPauses(std::stoi(pauses));
    return LocalAppUpdate::runHelper(ticket);
}

int command(const std::vector<std::string>& args) {
    const std::string& mode = args[1];
    if (mode == "--prepare" || mode == "--prepare-and-hand-over") {
        auto target = LocalAppUpdate::runningBundle();
        if (!target) throw std::runtime_error("not running from an app folder");
        // args[3] (pin the signer) is kept for the callers' sake: staging always pins now.
        auto ticket = LocalAppUpdate::prepare(args.at(2), *target, args.at(4) == "1");
        std::printf("%s\n", ticket.c_str());
        std::fflush(stdout);
        if (mode != "--prepare-and-hand-over") return 0;
        // "marked": the stage is already being applied; "twice": a second hand-over follows.
        const std::string variant = args.size() > 5 ? args[5] : "";
        if (variant == "marked") std::ofstream(ticket.parent_path() / "apply-started").close();
        LocalAppUpdate::launchHelper(ticket);
        if (variant == "twice") {
            try {
                LocalAppUpdate::launchHelper(ticket);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "second: %s\n", e.what());
            }
        }
        return 0;
    }
    if (mode == "--update-from-server") {
        // What the controller does at launch: ask the server, download, stage, hand over.
        // A folder after the switch is updated in place of the running one (an
        // installed application, whose own program then runs as the helper).
        auto target = args.size() > 2 ? std::optional<std::filesystem::path>(args[2]) : LocalAppUpdate::runningBundle();
        if (!target) throw std::runtime_error("not running from an app folder");
        const auto running = LocalAppUpdate::identity(*target);
        auto manifest = AppUpdateFetcher::newerManifest(running.version, running.build, std::chrono::milliseconds(0));
        if (!manifest) throw std::runtime_error("nothing newer");
        auto fetched = AppUpdateFetcher::fetchArchive(*manifest);
        std::filesystem::path ticket;
        try {
            ticket = LocalAppUpdate::prepare(fetched.app, *target, true);
        } catch (...) {
            std::filesystem::remove_all(fetched.workspace);
            throw;
        }
        std::filesystem::remove_all(fetched.workspace);
        std::printf("%s\n", ticket.c_str());
        std::fflush(stdout);
        if (args.size() > 2) {
            // The hand-over refuses a stage for a folder this process does not
            // run from: start the staged helper (the folder's own program) as it would.
            const auto stage = ticket.parent_path();
            std::ofstream(stage / "apply-started").close();
            if (::fork() == 0) {
                ::setsid();
                const int log = ::open((stage / "helper.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                const int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                ::dup2(none, 0);
                ::dup2(log, 1);
                ::dup2(log, 2);
                const std::string helper = (stage / "Helper.app/bin/Hushwright").string();
                ::execl(helper.c_str(), helper.c_str(), "--apply-local-update", ticket.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            return 0;
        }
        LocalAppUpdate::launchHelper(ticket);
        return 0;
    }
    if (mode == "--hand-over") {
        LocalAppUpdate::launchHelper(args.at(2));
        return 0;
    }
    if (mode == "--identity") {
        std::printf("%s\n", LocalAppUpdate::currentIdentity().c_str());
        return 0;
    }
    if (mode == "--fetch") {
        const auto fetched = AppUpdateFetcher::fetchArchive(
            AppUpdateFetcher::Manifest{"9.0", "9", args.at(2), args.at(3), std::stoll(args.at(4)), std::nullopt});
        std::filesystem::remove_all(fetched.workspace);
        return 0;
    }
    if (mode == "--download") {
        AppUpdateFetcher::download(args.at(2), args.at(3), std::stoll(args.at(4)));
        return 0;
    }
    std::fprintf(stderr, "unknown switch %s\n", mode.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // The tests' loopback update server; the shipped program has no such switch.
    if (std::string base = env("HUSHWRIGHT_TEST_UPDATE_BASE"); !base.empty())
        AppUpdateFetcher::setUpdateServer(base, env("HUSHWRIGHT_TEST_UPDATE_CA_BUNDLE"));
    if (args.size() == 1) return launched();
    if (args.size() == 3 && args[1] == "--apply-local-update") return helper(args[2]);
    if (args[1] == "--update-selftest") return UpdateSelfTest::run(args);
    try {
        return command(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
