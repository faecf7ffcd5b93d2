/*
 * Runs a Python script as a child process that acts as the WSS server, and keeps two one-way
 * channels from it. The constructor blocks on a pipe until the script prints its port, so a
 * constructed object already has a usable url(). Finished connections arrive later through a
 * JSON-lines log in a temporary folder, which the query methods read again from the start on each
 * call. The destructor ends the child before it removes that folder.
 */
#include "support/LoopbackWssServer.h"

#include "support/TestCertificates.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace TestSupport {
namespace {

// The environment variable wins over the path compiled in through __FILE__, which only helps while
// the source tree is still where it was built.
std::filesystem::path scriptPath() {
    if (const char* source = std::getenv("HUSHWRIGHT_SOURCE_DIR"))
        return std::filesystem::path(source) / "tests/support/loopback_wss_server.py";
    return std::filesystem::path(__FILE__).parent_path() / "loopback_wss_server.py";
}

}  // namespace

LoopbackWssServer::LoopbackWssServer() {
    const auto& certs = TestCertificates::shared();
    char pattern[] = "/tmp/hushwright-wss.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("LoopbackWssServer: mkdtemp");
    folder_ = pattern;
    eventLog_ = folder_ / "events.jsonl";

    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("LoopbackWssServer: pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: the write end must become stdout before both
    // original descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    const std::string python = "/usr/bin/python3";
    const auto script = scriptPath().string();
    const auto cert = certs.serverCertificate.string();
    const auto key = certs.serverKey.string();
    const auto log = eventLog_.string();
    // The pointers refer to the named strings above, which must live until posix_spawn returns;
    // the null pointer ends the list.
    std::vector<char*> argv{const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                            const_cast<char*>(cert.c_str()), const_cast<char*>(key.c_str()),
                            const_cast<char*>(log.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's copy of the write end closed, a child that dies early gives end of file
    // below; otherwise the read would block forever.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        throw std::runtime_error("LoopbackWssServer: cannot start python3");
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // "PORT 40123" passes and substr(5) leaves "40123". On failure the child is ended and reaped
    // here, because a throwing constructor gets no destructor call.
    if (line.rfind("PORT ", 0) != 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        throw std::runtime_error("LoopbackWssServer: server did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
}

LoopbackWssServer::~LoopbackWssServer() {
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

LoopbackWssServer& LoopbackWssServer::shared() {
    static LoopbackWssServer server;
    return server;
}

std::string LoopbackWssServer::url(const std::string& path) const {
    return "wss://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackWssServer::caBundlePath() const { return TestCertificates::shared().caCertificate.string(); }

std::vector<nlohmann::json> LoopbackWssServer::events() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(eventLog_);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) {
            auto record = nlohmann::json::parse(line, nullptr, false);  // a line still being written is skipped
            if (!record.is_discarded()) out.push_back(std::move(record));
        }
    return out;
}

// At the limit it returns what there is, so the caller must check the size; more than `count`
// records are possible too.
std::vector<nlohmann::json> LoopbackWssServer::waitForEvents(std::size_t count, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto found = events();
    while (found.size() < count && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        found = events();
    }
    return found;
}

std::vector<nlohmann::json> LoopbackWssServer::waitForEventsOf(const std::string& path, std::size_t count,
                                                               std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::vector<nlohmann::json> matching;
        for (auto& e : events())
            if (e["path"] == path) matching.push_back(std::move(e));
        // Tested after reading, so even a zero limit gets one look at the log.
        if (matching.size() >= count || std::chrono::steady_clock::now() >= until) return matching;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace TestSupport
