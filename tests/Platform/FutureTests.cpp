/*
 * Checks when settled promises reach callbacks and coroutines, and in what form. A promise without
 * a queue delivers at once, while one bound to a ManualMainQueue waits until the test runs that
 * queue. The queue tests therefore settle first, run the queue next and read the outcome last.
 * Sleeps follow the same pattern on the queue's virtual clock, so a minute passes without real
 * waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Future.h"
#include "Platform/ManualMainQueue.h"
#include "Platform/SerialExecutor.h"
#include "Platform/Sleep.h"

using namespace std::chrono_literals;
using Platform::Future;
using Platform::ManualMainQueue;
using Platform::Outcome;
using Platform::Promise;

namespace {

// An exception_ptr can only be read by rethrowing it, so the pointer must not be null. Anything
// not derived from std::exception passes on to the caller.
std::string errorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A coroutine chain of the kind the services write: two waits in order, a
// step between them that runs on the main queue.
Future<int> addLater(Future<int> a, Future<int> b, std::vector<std::string>& log) {
    int x = co_await a;
    log.push_back("after a");
    int y = co_await b;
    log.push_back("after b");
    co_return x + y;
}

Future<void> failAfter(Future<int> a) {
    co_await a;
    throw std::runtime_error("step failed");
}

Future<std::string> catchIt(Future<void> f) {
    try {
        co_await f;
    } catch (const std::runtime_error& e) {
        co_return std::string("caught: ") + e.what();
    }
    co_return "no error";
}

}  // namespace

TEST(Future, ContinuationsSeeTheFirstOutcomeWhetherRegisteredBeforeOrAfter) {
    Promise<int> promise;
    auto future = promise.future();
    std::vector<int> seen;
    future.then([&](const Outcome<int>& o) { seen.push_back(o.value()); });
    EXPECT_FALSE(future.ready());

    EXPECT_TRUE(promise.resolve(4));
    // The first settlement wins: later calls return false and leave the 4 in place, as the 40 (4 *
    // 10) from the callback registered afterwards shows.
    EXPECT_FALSE(promise.resolve(5));
    EXPECT_FALSE(promise.rejectWith(std::runtime_error("late")));
    future.then([&](const Outcome<int>& o) { seen.push_back(o.value() * 10); });
    EXPECT_EQ(seen, (std::vector<int>{4, 40}));
    EXPECT_TRUE(promise.settled());
}

TEST(Future, BoundPromiseDeliversOnlyWhenItsQueueRuns) {
    ManualMainQueue queue;
    Promise<std::string> promise(queue);
    bool delivered = false;
    promise.future().then([&](const Outcome<std::string>& o) { delivered = o.value() == "text"; });
    // The worker holds its own copy of the promise. Joining it proves the promise is resolved
    // before the first check, so an undelivered value can only be waiting in the queue.
    std::thread worker([promise] { promise.resolve("text"); });
    worker.join();
    EXPECT_FALSE(delivered);
    queue.runReady();
    EXPECT_TRUE(delivered);
}

TEST(Future, DroppedPromiseRejectsWithBrokenPromise) {
    Future<int> future;
    {
        Promise<int> promise;
        future = promise.future();
        // Two handles share the state here, and the future breaks once both are gone at the
        // closing brace without either having settled it.
        auto copy = promise;
    }
    ASSERT_TRUE(future.ready());
    EXPECT_THROW(future.outcome().value(), Platform::BrokenPromise);
}

TEST(Future, CoroutineResumesInOrderAsEachWaitIsDeliveredOnTheQueue) {
    ManualMainQueue queue;
    Promise<int> a(queue), b(queue);
    std::vector<std::string> log;
    auto sum = addLater(a.future(), b.future(), log);
    EXPECT_TRUE(log.empty());

    b.resolve(2);  // b first: the coroutine still waits for a
    queue.runReady();
    EXPECT_TRUE(log.empty());
    // One run now carries the coroutine through both waits, since b already holds its 2: 40 + 2
    // gives 42.
    a.resolve(40);
    queue.runReady();
    EXPECT_EQ(log, (std::vector<std::string>{"after a", "after b"}));
    ASSERT_TRUE(sum.ready());
    EXPECT_EQ(sum.outcome().value(), 42);
}

TEST(Future, CoroutineOnReadyFuturesCompletesWithoutSuspending) {
    std::vector<std::string> log;
    auto sum = addLater(Platform::makeReadyFuture(1), Platform::makeReadyFuture(2), log);
    ASSERT_TRUE(sum.ready());
    EXPECT_EQ(sum.outcome().value(), 3);
}

TEST(Future, ErrorsTravelThroughCoAwaitAsExceptions) {
    ManualMainQueue queue;
    Promise<int> a(queue);
    auto result = catchIt(failAfter(a.future()));
    a.resolve(1);
    queue.runReady();
    ASSERT_TRUE(result.ready());
    EXPECT_EQ(result.outcome().value(), "caught: step failed");

    Promise<int> cancelled(queue);
    auto plain = failAfter(cancelled.future());
    // The rejection is thrown at the co_await inside failAfter, so its own runtime_error is not
    // reached and the cancellation arrives unchanged.
    cancelled.rejectWith(Platform::CancellationError{});
    queue.runReady();
    ASSERT_TRUE(plain.ready());
    EXPECT_TRUE(plain.outcome().isCancellation());
}

TEST(Future, SeveralCoroutinesMayAwaitOneFuture) {
    ManualMainQueue queue;
    Promise<int> shared(queue);
    std::vector<std::string> log1, log2;
    auto first = addLater(shared.future(), Platform::makeReadyFuture(1), log1);
    auto second = addLater(shared.future(), Platform::makeReadyFuture(2), log2);
    shared.resolve(10);
    queue.runReady();
    EXPECT_EQ(first.outcome().value(), 11);
    EXPECT_EQ(second.outcome().value(), 12);
}

TEST(Future, RunOnWorksOnTheWorkerAndDeliversOnTheQueue) {
    ManualMainQueue queue;
    Platform::SerialExecutor worker;
    const auto testThread = std::this_thread::get_id();
    std::atomic<bool> ranOnWorker{false};
    bool deliveredOnTestThread = false;
    auto value = Platform::runOn(worker, queue, [&] {
        ranOnWorker = std::this_thread::get_id() != testThread;
        return 6 * 7;
    });
    // The return type must be spelled out: a lambda that only throws would deduce void, and the
    // future would then carry no int.
    auto failing = Platform::runOn(worker, queue, []() -> int { throw std::invalid_argument("bad input"); });
    value.then([&](const Outcome<int>&) { deliveredOnTestThread = std::this_thread::get_id() == testThread; });

    ASSERT_TRUE(queue.runUntil([&] { return value.ready() && failing.ready(); }));
    EXPECT_EQ(value.outcome().value(), 42);
    EXPECT_TRUE(ranOnWorker);
    EXPECT_TRUE(deliveredOnTestThread);
    EXPECT_EQ(errorText(failing.outcome().error()), "bad input");
}

TEST(Sleep, EndsAtItsDueTimeOnTheVirtualClock) {
    ManualMainQueue queue;
    const auto start = queue.now();
    auto wait = Platform::sleepFor(queue, 60s);
    // 59 s falls one second short; the next advance lands exactly on 60 s, which already counts as
    // due.
    queue.advance(59s);
    EXPECT_FALSE(wait.ready());
    queue.advance(1s);
    ASSERT_TRUE(wait.ready());
    EXPECT_TRUE(wait.outcome().hasValue());
    EXPECT_EQ(queue.now() - start, 60s);
}

TEST(Sleep, StopRequestEndsTheWaitWithCancellationAndDropsTheTimer) {
    ManualMainQueue queue;
    std::stop_source source;
    auto wait = Platform::sleepFor(queue, 60s, source.get_token());
    std::thread canceller([&] { source.request_stop(); });
    canceller.join();
    ASSERT_TRUE(queue.runUntil([&] { return wait.ready(); }));
    EXPECT_TRUE(wait.outcome().isCancellation());
    // Zero pending entries means the 60 s timer was removed too, not merely ignored when it fires.
    EXPECT_EQ(queue.pendingCount(), 0u);

    // With a token already stopped the future is ready on return, without a run of the queue.
    auto already = Platform::sleepFor(queue, 1s, source.get_token());
    ASSERT_TRUE(already.ready());
    EXPECT_TRUE(already.outcome().isCancellation());
}
