/*
 * Binds an HTTPS or plain HTTP server to a free loopback port on construction and listens on a
 * background thread after start(), so the port and URLs are known before anything is served.
 * stop() and waitForStop() share stopped_ under mutex_, which lets a handler block on purpose
 * without outliving the server.
 */
#include "support/LoopbackHttpsServer.h"

#include <stdexcept>

namespace TestSupport {

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificates& certs)
    : server_(std::make_unique<httplib::SSLServer>(certs.serverCertificate.c_str(), certs.serverKey.c_str())),
      caBundle_(certs.caCertificate) {
    if (!server_->is_valid())
        throw std::runtime_error("loopback server: cannot load the test certificate");
    bind();
}

LoopbackHttpsServer::LoopbackHttpsServer(PlainHttp) : server_(std::make_unique<httplib::Server>()), plain_(true) {
    bind();
}

void LoopbackHttpsServer::bind() {
    // Closes idle connections after a second, so they do not hold up stop() for long.
    server_->set_keep_alive_timeout(1);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("loopback server: cannot bind to 127.0.0.1");
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
    stop();
}

void LoopbackHttpsServer::start() {
    if (thread_.joinable())
        return;
    // The socket already listens, so clients may connect before this thread runs.
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        // Lets start() leave its waiting loop when listening fails at once and is_running() never
        // turns true.
        listenEnded_ = true;
    });
    // stop() only takes effect once the server runs.
    while (!server_->is_running() && !listenEnded_)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (listenEnded_)
        throw std::runtime_error("loopback server: cannot listen");
}

void LoopbackHttpsServer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_)
            return;
        stopped_ = true;
    }
    // Wakes blocked handlers before the join, which would otherwise wait for them.
    stopping_.notify_all();
    server_->stop();
    if (thread_.joinable())
        thread_.join();
}

std::string LoopbackHttpsServer::origin() const {
    return (plain_ ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
}

std::string LoopbackHttpsServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

bool LoopbackHttpsServer::waitForStop(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate makes a call after stop() return true at once and a timeout return false.
    return stopping_.wait_for(lock, limit, [this] { return stopped_; });
}

} // namespace TestSupport
