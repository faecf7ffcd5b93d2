#pragma once
// An HTTPS server on 127.0.0.1 (any free port) for tests, on cpp-httplib with a
// certificate of TestCertificates (or, made with plainHttp(), a plain http one). Register routes, start, point the client at
// url(); the destructor stops it and waits for its threads.
//
//   TestSupport::LoopbackHttpsServer server;
//   server.routes().Get("/x", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok",
//   "text/plain"); }); server.start();   // then request server.url("/x") with caBundle = server.caBundle()

#include "support/TestCertificates.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace TestSupport {

class LoopbackHttpsServer {
public:
    explicit LoopbackHttpsServer(const TestCertificates& certs = TestCertificates::shared());
    struct PlainHttp {};
    static constexpr PlainHttp plainHttp() { return {}; }
    explicit LoopbackHttpsServer(PlainHttp);
    ~LoopbackHttpsServer();
    LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
    LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

    httplib::Server& routes() { return *server_; }
    void start();
    void stop();

    int port() const { return port_; }
    std::string origin() const;                         // https://127.0.0.1:<port> (http:// when plain)
    std::string url(std::string_view path = "/") const; // origin() + path
    const std::filesystem::path& caBundle() const { return caBundle_; }

    // For handlers that must not answer: blocks until stop() or the time limit.
    // Returns true when the server is stopping.
    bool waitForStop(std::chrono::milliseconds limit = std::chrono::seconds(30));

private:
    void bind();

    std::unique_ptr<httplib::Server> server_;
    bool plain_ = false;
    std::filesystem::path caBundle_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> listenEnded_{false};
    std::mutex mutex_;
    std::condition_variable stopping_;
    bool stopped_ = false;
};

} // namespace TestSupport
