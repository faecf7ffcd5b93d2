#pragma once
// A cancellable wait on the main queue, for delays and deadlines inside
// coroutines:
//
//   co_await Platform::sleepFor(queue, std::chrono::seconds(2), stop);  // throws CancellationError on stop
//
// The wait is a delayed job, so a ManualMainQueue runs it when its virtual
// clock reaches the due time.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Platform {

inline Future<void> sleepFor(MainQueue& queue, Duration delay, std::stop_token stop = {}) {
    if (stop.stop_requested()) return Future<void>::failed(std::make_exception_ptr(CancellationError{}));
    Promise<void> promise;  // settled by jobs on `queue` itself
    struct Sleep {
        std::optional<std::stop_callback<std::function<void()>>> onStop;
    };
    auto sleep = std::make_shared<Sleep>();
    auto job = queue.postAfter(delay, [promise, sleep] {
        sleep->onStop.reset();
        promise.resolve();
    });
    if (stop.stop_possible()) {
        // The callback may run on any thread; the wait itself ends on the queue.
        // Cancelling the delayed job there also releases `sleep` and this callback.
        sleep->onStop.emplace(stop, std::function<void()>([job, promise, &queue] {
            queue.post([job, promise]() mutable {
                job.cancel();
                promise.rejectWith(CancellationError{});
            });
        }));
    }
    return promise.future();
}

} // namespace Platform
