/*
 * Sends sleep signals over a private bus and counts how often the watcher's callback runs. The
 * count is atomic because the callback may run on another thread, so the test polls for the
 * expected value. Short pauses then give an unwanted extra call time to show up.
 */
#include "Platform/SleepWatcher.h"

#include "support/PrivateBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool waitFor(const std::function<bool()>& done) {
    // Waits at most 200 times 10 ms, about 2 s, and returns early once the condition holds.
    for (int i = 0; i < 200; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

TEST(SleepWatcher, ReportsTheStartOfASleepOnly) {
    TestSupport::PrivateBus bus;
    ASSERT_FALSE(bus.address().empty());
    std::atomic<int> sleeps{0};
    auto watcher = Platform::SleepWatcher::start([&] { ++sleeps; }, bus.address());
    ASSERT_TRUE(watcher);
    // The false signal marks the end of a sleep; sent first, it would raise the count to 2 if it
    // were counted.
    ASSERT_TRUE(bus.sendPrepareForSleep(false));
    ASSERT_TRUE(bus.sendPrepareForSleep(true));
    EXPECT_TRUE(waitFor([&] { return sleeps.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sleeps.load(), 1);
    watcher.reset();
    ASSERT_TRUE(bus.sendPrepareForSleep(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(sleeps.load(), 1);
}

TEST(SleepWatcher, NoBusMeansNoWatcher) {
    EXPECT_FALSE(Platform::SleepWatcher::start([] {}, "unix:path=/nonexistent/hushwright-system-bus"));
}

} // namespace
