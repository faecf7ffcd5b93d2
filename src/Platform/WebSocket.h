#pragma once
// Client WebSocket over TLS (wss only; the peer's certificate and host name are always verified).
//
//   auto ws = Platform::openWebSocket({.url = "wss://host/path", .headers = {{"Authorization", "Bearer k"}}});
//   ws->send(Platform::WebSocketMessage::text("{}"));
//   auto reply = ws->receive();   ws->close(1001);
//
// Thread rule: one thread may send while another receives; close() and cancel() may be called from any thread
// and unblock both. openWebSocket() never blocks: the connection is made in the background and the first
// send() or receive() waits for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Platform {

struct WebSocketMessage {
    enum class Kind { text, binary };
    Kind kind = Kind::text;
    std::string data;  // text messages are UTF-8

    static WebSocketMessage text(std::string s) { return {Kind::text, std::move(s)}; }
    static WebSocketMessage binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }
};

struct WebSocketLimits {
    // TCP connect, TLS and the upgrade together; also bounds the closing handshake.
    std::chrono::milliseconds handshakeTimeout{30'000};
    // Longest silence from the peer; pings are sent at half of it, so a live peer keeps the socket open.
    std::chrono::milliseconds idleTimeout{30'000};
    // Largest message accepted from the peer; a bigger one fails the connection with messageTooLarge.
    std::size_t maxMessageBytes = 4 * 1024 * 1024;
};

struct WebSocketRequest {
    std::string url;  // wss://host[:port][/path][?query]
    std::vector<std::pair<std::string, std::string>> headers;
    std::string caBundlePath;  // PEM file of trusted CAs; empty uses the system's trust store
    WebSocketLimits limits;
};

enum class WebSocketErrorKind {
    invalidURL,         // not a wss URL with a host
    connectFailed,      // name lookup or TCP connect failed
    tlsFailed,          // TLS handshake or certificate verification failed
    handshakeRejected,  // the server refused the upgrade (status() holds its HTTP status)
    closed,             // the connection is closed (by the peer, see closeCode(), or by us)
    connectionLost,     // the connection ended without a closing handshake, possibly mid-message
    protocolViolation,  // a malformed frame, or a text message that is not UTF-8
    messageTooLarge,    // a message beyond WebSocketLimits::maxMessageBytes
    timedOut,           // a handshake or idle limit ran out
    cancelled,          // cancel() was called
    io,                 // any other transport error
};

class WebSocketError : public std::runtime_error {
public:
    WebSocketError(WebSocketErrorKind kind, const std::string& description, int status = 0)
        : std::runtime_error(description), kind_(kind), status_(status) {}
    WebSocketErrorKind kind() const noexcept { return kind_; }
    int status() const noexcept { return status_; }

private:
    WebSocketErrorKind kind_;
    int status_;
};

class WebSocket {
public:
    virtual ~WebSocket() = default;
    // Blocks until the message is written. Throws WebSocketError.
    virtual void send(WebSocketMessage message) = 0;
    // Blocks until a whole message has arrived. Throws WebSocketError (kind closed once the peer has closed).
    virtual WebSocketMessage receive() = 0;
    // Starts the closing handshake with the code and no reason, then drops the connection; bounded by the
    // handshake timeout. Pending and later calls fail with closed. Idempotent.
    virtual void close(std::uint16_t code) noexcept = 0;
    // Drops the connection at once; pending and later calls fail with cancelled. Idempotent.
    virtual void cancel() noexcept = 0;
    // The code of the peer's close frame, once one has arrived.
    virtual std::optional<std::uint16_t> closeCode() const = 0;
};

std::shared_ptr<WebSocket> openWebSocket(WebSocketRequest request);

// Lets callers take a fake in tests.
using WebSocketFactory = std::function<std::shared_ptr<WebSocket>(WebSocketRequest)>;
inline WebSocketFactory defaultWebSocketFactory() { return &openWebSocket; }

}  // namespace Platform
