/*
 * Exercises two main-queue implementations through the same calls. The ManualMainQueue cases drive
 * a clock that the test moves with advance, so delays of minutes cost no real time and each job's
 * moment can be checked exactly. Jobs enter through post and postAfter, run on the calling thread
 * inside runReady, advance or runUntil, and are withdrawn through the handle that postAfter
 * returns. The RunLoopMainQueue cases use real time, so they check order and a lower bound instead
 * of exact moments.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/ManualMainQueue.h"
#include "Platform/MainQueue.h"

using namespace std::chrono_literals;
using Platform::ManualMainQueue;

TEST(ManualMainQueue, RunsJobsByDueTimeThenPostingOrder) {
    ManualMainQueue queue;
    std::vector<std::string> order;
    queue.postAfter(2s, [&] { order.push_back("delayed-2s-a"); });
    queue.post([&] { order.push_back("now-1"); });
    queue.postAfter(1s, [&] { order.push_back("delayed-1s"); });
    queue.postAfter(0s, [&] { order.push_back("now-2"); });
    queue.postAfter(2s, [&] { order.push_back("delayed-2s-b"); });
    // A negative delay counts as due now and keeps its posting place: this job runs after now-2,
    // not 5 s ahead of it.
    queue.postAfter(-5s, [&] { order.push_back("now-3"); });

    EXPECT_EQ(queue.runReady(), 3u);
    EXPECT_EQ(order, (std::vector<std::string>{"now-1", "now-2", "now-3"}));
    // The window includes its end, so jobs due at exactly 2 s run too, after the 1 s job that was
    // posted later than the first of them.
    queue.advance(2s);
    EXPECT_EQ(order, (std::vector<std::string>{"now-1", "now-2", "now-3", "delayed-1s", "delayed-2s-a",
                                               "delayed-2s-b"}));
}

TEST(ManualMainQueue, AdvanceRunsEachJobAtItsOwnTimeIncludingJobsPostedOnTheWay) {
    ManualMainQueue queue;
    const auto start = queue.now();
    std::vector<std::pair<std::string, Platform::Duration>> seen;
    // Reads the clock from inside the job, which shows that advance stops at each due time instead
    // of jumping to the end first.
    auto record = [&](std::string name) { seen.emplace_back(std::move(name), queue.now() - start); };
    queue.postAfter(3s, [&] {
        record("a");
        queue.postAfter(2s, [&] { record("b"); });   // due at 5 s: inside the window
        queue.postAfter(10s, [&] { record("c"); });  // due at 13 s: outside
        // Due at 3 s, the moment it is posted, so it runs before b although b was posted earlier.
        queue.post([&] { record("a-follow-up"); });
    });

    queue.advance(8s);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("a"), Platform::Duration(3s)));
    EXPECT_EQ(seen[1], std::make_pair(std::string("a-follow-up"), Platform::Duration(3s)));
    EXPECT_EQ(seen[2], std::make_pair(std::string("b"), Platform::Duration(5s)));
    EXPECT_EQ(queue.now() - start, 8s);
    // Only c is left: posted at 3 s with a 10 s delay, it is due at 13 s, past the 8 s window.
    EXPECT_EQ(queue.pendingCount(), 1u);
    EXPECT_EQ(queue.nextDueTime(), start + 13s);
}

TEST(ManualMainQueue, CancelledDelayedJobNeverRunsAndReleasesItsCaptures) {
    ManualMainQueue queue;
    auto captured = std::make_shared<int>(7);
    std::weak_ptr<int> watch = captured;
    bool ran = false;
    auto handle = queue.postAfter(120s, [&ran, captured] { ran = true; });
    captured.reset();
    EXPECT_TRUE(handle.pending());
    EXPECT_FALSE(watch.expired());

    handle.cancel();
    EXPECT_FALSE(handle.pending());
    // Cancelling frees the closure at once; otherwise its captures would stay alive for the rest
    // of the 120 s.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_FALSE(queue.nextDueTime().has_value());
    queue.advance(200s);
    EXPECT_FALSE(ran);
    handle.cancel();  // twice: harmless
}

TEST(ManualMainQueue, CancelAfterTheJobRanChangesNothing) {
    ManualMainQueue queue;
    int runs = 0;
    auto handle = queue.postAfter(1s, [&] { ++runs; });
    queue.advance(1s);
    handle.cancel();
    Platform::DelayedJob empty;
    empty.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(handle.pending());
    EXPECT_FALSE(empty.pending());
}

TEST(ManualMainQueue, JobCanCancelALaterJobDueAtTheSameTime) {
    ManualMainQueue queue;
    // Declared first so the earlier job can capture it by reference; it is filled in before
    // advance runs anything.
    Platform::DelayedJob second;
    bool secondRan = false;
    queue.postAfter(1s, [&] { second.cancel(); });
    second = queue.postAfter(1s, [&] { secondRan = true; });
    // Cancellation has to be honoured between two jobs of the same moment, so due jobs cannot be
    // taken out as a batch and run regardless.
    queue.advance(1s);
    EXPECT_FALSE(secondRan);
}

TEST(ManualMainQueue, JobPostedFromWorkerThreadRunsOnTheQueueThread) {
    ManualMainQueue queue;
    std::atomic<bool> ranOnTestThread{false};
    std::atomic<bool> done{false};
    const auto testThread = std::this_thread::get_id();
    std::thread worker([&] {
        std::this_thread::sleep_for(5ms);
        queue.post([&] {
            ranOnTestThread = std::this_thread::get_id() == testThread;
            done = true;
        });
    });
    EXPECT_TRUE(queue.runUntil([&] { return done.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnTestThread);
}

TEST(ManualMainQueue, RunUntilGivesUpAfterItsTimeoutWithoutMovingTheClock) {
    ManualMainQueue queue;
    const auto before = queue.now();
    bool ran = false;
    queue.postAfter(1s, [&] { ran = true; });
    // The 20 ms are real time while the job waits for 1 s of manual time, so only the timeout can
    // end this wait.
    EXPECT_FALSE(queue.runUntil([] { return false; }, 20ms));
    EXPECT_EQ(queue.now(), before);
    EXPECT_FALSE(ran);
}

TEST(ManualMainQueue, DestroyingWithPendingJobsReleasesThemWithoutRunning) {
    auto captured = std::make_shared<int>(1);
    std::weak_ptr<int> watch = captured;
    bool ran = false;
    {
        ManualMainQueue queue;
        queue.postAfter(1s, [&ran, captured] { ran = true; });
        // The queued closure now holds the last reference, so expiry after the scope shows that
        // the queue's destructor let go of it.
        captured.reset();
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

TEST(RunLoopMainQueue, RunsPostedAndDelayedJobsOnTheRealClock) {
    Platform::RunLoopMainQueue queue;
    std::vector<int> order;
    const auto start = queue.now();
    // Long enough that the posting below comes first even on a busy machine.
    queue.postAfter(500ms, [&] { order.push_back(2); });
    // Join before running: a worker scheduled late under load must not race the delayed job.
    std::thread worker([&] { queue.post([&] { order.push_back(1); }); });
    worker.join();
    EXPECT_TRUE(queue.runUntil([&] { return order.size() == 2; }, 5s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_GE(queue.now() - start, 500ms);
}

TEST(RunLoopMainQueue, QuitFromAnotherThreadEndsRun) {
    Platform::RunLoopMainQueue queue;
    bool ran = false;
    queue.post([&] { ran = true; });
    // run blocks this thread, so quit has to come from another one.
    std::thread stopper([&] {
        std::this_thread::sleep_for(10ms);
        queue.quit();
    });
    queue.run();
    stopper.join();
    EXPECT_TRUE(ran);
}
