#pragma once
// A scripted Platform::WebSocket for tests of its users: records what is sent, fails a chosen send, and hands
// out scripted replies; a receive with nothing scripted waits until close() or cancel().
//
//   auto fake = std::make_shared<TestSupport::FakeWebSocket>();
//   fake->replies.push_back(Platform::WebSocketMessage::text(R"({"finished":true})"));
//   connection.factory = fake->factory();

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "Platform/WebSocket.h"

namespace TestSupport {

class FakeWebSocket : public Platform::WebSocket, public std::enable_shared_from_this<FakeWebSocket> {
public:
    using Reply = std::variant<Platform::WebSocketMessage, Platform::WebSocketError>;

    // Set up before use.
    std::deque<Reply> replies;
    std::optional<std::size_t> failSendAt;  // index of the send that throws
    Platform::WebSocketError sendError{Platform::WebSocketErrorKind::io, "send failed"};
    std::optional<std::uint16_t> peerCloseCode;

    Platform::WebSocketFactory factory();

    void send(Platform::WebSocketMessage message) override;
    Platform::WebSocketMessage receive() override;
    void close(std::uint16_t code) noexcept override;
    void cancel() noexcept override;
    std::optional<std::uint16_t> closeCode() const override { return peerCloseCode; }

    std::vector<Platform::WebSocketMessage> sent() const;
    std::optional<std::uint16_t> closedWith() const;
    Platform::WebSocketRequest request() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Platform::WebSocketMessage> sent_;
    std::optional<std::uint16_t> closedWith_;
    bool cancelled_ = false;
    Platform::WebSocketRequest request_;
};

}  // namespace TestSupport
