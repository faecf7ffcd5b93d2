/*
 * Tests the race between a request and a deadline on a hand-driven queue, so that no test waits in
 * real time. The fixture starts the race, keeps the request's promise and stop token, and each
 * test then settles the promise, advances the clock or requests a stop in the order it wants to
 * examine. The first outcome must stand, and where the request ends first no timer may stay
 * queued.
 */
#include "Hushwright/Recognition/CloudRequest.h"
#include "Platform/ManualMainQueue.h"

#include <gtest/gtest.h>
#include <stdexcept>

using namespace std::chrono_literals;
using Hushwright::raceWithDeadline;
using Platform::Future;
using Platform::ManualMainQueue;
using Platform::Promise;

namespace {

// A distinct error with a fixed text, so that errorOf can tell the deadline from the request's own
// failures.
struct Deadline : std::runtime_error {
    Deadline() : std::runtime_error("deadline") {}
};

// A request the test finishes by hand; it records the stop token it was given.
class RaceTest : public ::testing::Test {
protected:
    ManualMainQueue queue;
    std::optional<Promise<std::string>> request;
    std::stop_token requestStop;

    // The promise and token are filled in when the race calls the request function; a second start
    // replaces both, so settle or inspect the first race before starting another.
    Future<std::string> start(std::stop_token stop = {}) {
        return raceWithDeadline(
            queue, 8s, stop,
            [this](std::stop_token s) {
                requestStop = s;
                request.emplace(queue);
                return request->future();
            },
            [] { return std::make_exception_ptr(Deadline{}); });
    }

    // Needs a settled future. Cancellation is caught ahead of the general handler so that it gets
    // a fixed name instead of its own message.
    static std::string errorOf(const Future<std::string>& f) {
        try {
            f.outcome().value();
        } catch (const Platform::CancellationError&) {
            return "cancelled";
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }
};

TEST_F(RaceTest, AnEarlyAnswerWinsAndTheDeadlineIsDropped) {
    auto result = start();
    queue.advance(7s);
    request->resolve("text");
    queue.runReady();
    ASSERT_TRUE(result.ready());
    EXPECT_EQ(result.outcome().value(), "text");
    // Seven of the eight seconds have passed, so a deadline left behind would still be counted
    // here.
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_FALSE(requestStop.stop_requested());
}

TEST_F(RaceTest, AnEarlyFailureIsPassedOn) {
    auto result = start();
    request->rejectWith(std::runtime_error("http 401"));
    queue.runReady();
    ASSERT_TRUE(result.ready());
    EXPECT_EQ(errorOf(result), "http 401");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(RaceTest, TheDeadlineSettlesAtOnceAndTheLateRequestEndsUnheard) {
    // Whether the request ends soon after its stop or never starts at all (queued behind a busy network
    // executor), the deadline's error is the result at the deadline.
    for (const bool lateAnswer : {false, true}) {
        SCOPED_TRACE(lateAnswer ? "answers late" : "cancelled");
        auto result = start();
        // 7999 ms is one short of the 8 s deadline; the next millisecond must both stop the
        // request and settle the result, without waiting for the request to end.
        queue.advance(7999ms);
        EXPECT_FALSE(result.ready());
        queue.advance(1ms);
        EXPECT_TRUE(requestStop.stop_requested());
        ASSERT_TRUE(result.ready());
        EXPECT_EQ(errorOf(result), "deadline");
        if (lateAnswer) request->resolve("too late");
        else request->rejectWith(Platform::CancellationError{});
        // Lets the late settlement be delivered before checking that it did not replace the
        // deadline's error.
        queue.runReady();
        EXPECT_EQ(errorOf(result), "deadline");
    }
}

TEST_F(RaceTest, TheCallersStopReachesTheRequest) {
    std::stop_source caller;
    auto result = start(caller.get_token());
    caller.request_stop();
    EXPECT_TRUE(requestStop.stop_requested());
    request->rejectWith(Platform::CancellationError{});
    queue.runReady();
    ASSERT_TRUE(result.ready());
    EXPECT_EQ(errorOf(result), "cancelled");
    EXPECT_EQ(queue.pendingCount(), 0u);

    std::stop_source before;
    before.request_stop();
    start(before.get_token());
    EXPECT_TRUE(requestStop.stop_requested());
}

TEST_F(RaceTest, ARequestThatThrowsAtOnceFailsTheRace) {
    auto result = raceWithDeadline(
        queue, 8s, {},
        [](std::stop_token) -> Future<std::string> { throw std::runtime_error("bad endpoint"); },
        [] { return std::make_exception_ptr(Deadline{}); });
    // Ready without running the queue: the throw is turned into a failed result during the call
    // instead of escaping to the caller.
    ASSERT_TRUE(result.ready());
    EXPECT_EQ(errorOf(result), "bad endpoint");
    EXPECT_EQ(queue.pendingCount(), 0u);
}

} // namespace
