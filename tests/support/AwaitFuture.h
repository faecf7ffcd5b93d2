#pragma once
// Waits in a test for a Platform::Future that is delivered on a
// ManualMainQueue, running the queue's due jobs (without moving its clock)
// while worker threads finish.
//
//   auto outcome = TestSupport::awaitOutcome(queue, router.transcribe(samples, prefs));
//   EXPECT_EQ(outcome.value(), "text");

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <string>

#include "Platform/Future.h"
#include "Platform/ManualMainQueue.h"

namespace TestSupport {

template <class T>
Platform::Outcome<T> awaitOutcome(Platform::ManualMainQueue& queue, const Platform::Future<T>& future,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const bool ready = queue.runUntil([&] { return future.ready(); }, limit);
    if (!ready) {
        ADD_FAILURE() << "future not delivered in time";
        throw std::runtime_error("future not delivered in time");
    }
    return future.outcome();
}

// The error's type and message, for assertions: "EngineError: ...".
inline std::string describeError(const std::exception_ptr& error) {
    if (!error) return "no error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace TestSupport
