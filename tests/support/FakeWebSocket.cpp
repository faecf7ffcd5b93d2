/*
 * Stands in for a connection: send() records messages and receive() hands out scripted replies or
 * errors, blocking while there are none. close() and cancel() may come from another thread and
 * wake a blocked receive().
 */
#include "support/FakeWebSocket.h"

namespace TestSupport {

Platform::WebSocketFactory FakeWebSocket::factory() {
    // This object must already be owned by a shared_ptr. The function keeps it alive and returns
    // the same socket on each call, with request_ replaced by the latest.
    auto self = shared_from_this();
    return [self](Platform::WebSocketRequest request) -> std::shared_ptr<Platform::WebSocket> {
        std::lock_guard lock(self->mutex_);
        self->request_ = std::move(request);
        return self;
    };
}

void FakeWebSocket::send(Platform::WebSocketMessage message) {
    std::lock_guard lock(mutex_);
    if (cancelled_) throw Platform::WebSocketError(Platform::WebSocketErrorKind::cancelled, "cancelled");
    if (closedWith_) throw Platform::WebSocketError(Platform::WebSocketErrorKind::closed, "closed");
    // Compares with the messages recorded so far: 2 lets two through and fails the third. The
    // reset makes it fail once, so a retry is recorded.
    if (failSendAt && *failSendAt == sent_.size()) {
        failSendAt.reset();
        throw sendError;
    }
    sent_.push_back(std::move(message));
}

Platform::WebSocketMessage FakeWebSocket::receive() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return !replies.empty() || cancelled_ || closedWith_; });
    // Cancelling wins over queued replies, while after a close the queue is drained before the
    // closed error is thrown.
    if (cancelled_) throw Platform::WebSocketError(Platform::WebSocketErrorKind::cancelled, "cancelled");
    if (replies.empty()) throw Platform::WebSocketError(Platform::WebSocketErrorKind::closed, "closed");
    auto reply = std::move(replies.front());
    replies.pop_front();
    if (auto* error = std::get_if<Platform::WebSocketError>(&reply)) throw *error;
    return std::get<Platform::WebSocketMessage>(std::move(reply));
}

void FakeWebSocket::close(std::uint16_t code) noexcept {
    {
        std::lock_guard lock(mutex_);
        // The first code wins: close(1000) then close(1001) leaves 1000.
        if (!closedWith_) closedWith_ = code;
    }
    wake_.notify_all();
}

void FakeWebSocket::cancel() noexcept {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

std::vector<Platform::WebSocketMessage> FakeWebSocket::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::optional<std::uint16_t> FakeWebSocket::closedWith() const {
    std::lock_guard lock(mutex_);
    return closedWith_;
}

Platform::WebSocketRequest FakeWebSocket::request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

}  // namespace TestSupport
