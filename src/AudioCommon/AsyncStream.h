#pragma once
// A stream of values that a producer on another thread feeds and a consumer reads in
// order. The buffer is unbounded; the stream ends normally or with an error.
//
//   auto [stream, feed] = AsyncStream<int>::make();
//   std::thread([feed] { feed.yield(1); feed.finish(); }).detach();
//   while (auto v = stream.next()) use(*v);   // next() rethrows the stream's error
//
// The producer and the consumer may be on different threads; one consumer at a time.

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace AudioCommon {

template <class T>
class AsyncStream {
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<T> buffer;
        bool finished = false;
        std::exception_ptr error;
    };

public:
    // The producing end. Values yielded after finish() are dropped.
    class Continuation {
    public:
        void yield(T value) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return;
                state_->buffer.push_back(std::move(value));
            }
            state_->changed.notify_all();
        }
        // Ends the stream; with an error, next() raises it once the buffer is read.
        void finish(std::exception_ptr error = nullptr) const {
            {
                std::lock_guard lock(state_->mutex);
                if (state_->finished) return;
                state_->finished = true;
                state_->error = std::move(error);
            }
            state_->changed.notify_all();
        }

    private:
        friend class AsyncStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncStream, Continuation> make() {
        auto state = std::make_shared<State>();
        return {AsyncStream(state), Continuation(state)};
    }

    // Waits for the next value; nullopt once the stream ended normally. An error that
    // ended the stream is raised once, after which the stream reads as ended.
    std::optional<T> next() {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return !state_->buffer.empty() || state_->finished; });
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (auto error = std::exchange(state_->error, nullptr)) std::rethrow_exception(error);
        return std::nullopt;
    }

private:
    explicit AsyncStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace AudioCommon
