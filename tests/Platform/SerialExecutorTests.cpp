/*
 * Checks an executor that runs posted jobs one by one on a thread of its own. Both tests post from
 * the test thread and read the results only after the executor's scope has closed. Its destructor
 * waits for the queued jobs, which is why order can be a plain vector.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/SerialExecutor.h"

TEST(SerialExecutor, RunsJobsOneAtATimeInPostingOrderOnItsOwnThread) {
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> onCallerThread{false};
    const auto caller = std::this_thread::get_id();
    {
        Platform::SerialExecutor executor("test.serial");
        for (int i = 0; i < 50; ++i) {
            executor.post([&, i] {
                // fetch_add returns the count before the increment, so anything but 0 means
                // another job had not finished yet.
                if (running.fetch_add(1) != 0) overlapped = true;
                if (std::this_thread::get_id() == caller) onCallerThread = true;
                order.push_back(i);
                std::this_thread::yield();
                running.fetch_sub(1);
            });
        }
    }  // destruction finishes the queued jobs
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onCallerThread);
}

TEST(SerialExecutor, KnowsWhenItIsCurrentAndFinishesJobsPostedByJobsBeforeStopping) {
    std::atomic<bool> insideIsCurrent{false};
    std::atomic<bool> nestedRan{false};
    bool outsideIsCurrent = true;
    {
        Platform::SerialExecutor executor;
        outsideIsCurrent = executor.isCurrent();
        executor.post([&] {
            insideIsCurrent = executor.isCurrent();
            // The destructor may already be waiting when this is posted, yet the job must still
            // run.
            executor.post([&] { nestedRan = true; });
        });
    }
    EXPECT_FALSE(outsideIsCurrent);
    EXPECT_TRUE(insideIsCurrent);
    EXPECT_TRUE(nestedRan);
}
