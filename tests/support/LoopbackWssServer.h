#pragma once
// A scripted WSS server on 127.0.0.1 (tests/support/loopback_wss_server.py run by Debian's python3), with a
// certificate of the shared test CA. The request path picks the script; see the script for the list.
//
//   TestSupport::LoopbackWssServer server;
//   auto ws = Platform::openWebSocket({.url = server.url("/echo"), .caBundlePath = server.caBundlePath()});
//
// Started in the constructor, stopped by its process id in the destructor.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace TestSupport {

class LoopbackWssServer {
public:
    LoopbackWssServer();
    ~LoopbackWssServer();
    LoopbackWssServer(const LoopbackWssServer&) = delete;
    LoopbackWssServer& operator=(const LoopbackWssServer&) = delete;

    // One server per test process, started on first use and stopped at exit.
    static LoopbackWssServer& shared();

    int port() const { return port_; }
    std::string url(const std::string& path) const;  // wss://127.0.0.1:<port><path>
    std::string caBundlePath() const;

    // One record per finished connection: path, authorization, start, frames, ended, closeCode.
    std::vector<nlohmann::json> events() const;
    // Waits (polling, at most `limit`) until `count` connections have finished; returns the records.
    std::vector<nlohmann::json> waitForEvents(std::size_t count,
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The records of connections to exactly `path` (with its query), once `count` of them have finished.
    std::vector<nlohmann::json> waitForEventsOf(const std::string& path, std::size_t count,
                                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path folder_;
    std::filesystem::path eventLog_;
};

}  // namespace TestSupport
