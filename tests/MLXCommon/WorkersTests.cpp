// The workers that share an in-order graph's products: every item exactly once over
// many back-to-back runs (a late worker must never take a chunk of the next run), callers
// on several threads at once, and idle workers that sleep instead of spinning.
#include "MLXCommon/Workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

using MLXCommon::Workers;

namespace {

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs `runs` jobs of items over `workers` and checks each item was taken once per run.
void expectEveryItemOnce(Workers& workers, std::int64_t items, std::int64_t grain, int runs) {
    std::vector<std::atomic<int>> taken(static_cast<std::size_t>(items));
    for (int run = 0; run < runs; ++run) {
        workers.run(items, grain, [&](std::int64_t from, std::int64_t to) {
            ASSERT_LE(0, from);
            ASSERT_LT(from, to);
            ASSERT_LE(to, items);
            for (std::int64_t i = from; i < to; ++i) taken[static_cast<std::size_t>(i)].fetch_add(1);
        });
        // Nothing may still be at work on this run once it returned.
        for (std::int64_t i = 0; i < items; ++i) {
            ASSERT_EQ(taken[static_cast<std::size_t>(i)].exchange(0), 1) << "run " << run << ", item " << i;
        }
    }
}

} // namespace

TEST(Workers, EveryItemIsTakenExactlyOncePerRun) {
    struct Case {
        const char* name;
        int threads;
        std::int64_t items, grain;
        int runs;
    };
    const Case cases[] = {
        {"no workers", 1, 100, 7, 3},
        {"a single chunk", 4, 10, 16, 3},
        {"more threads than chunks", 8, 3, 1, 200},
        {"ragged last chunk", 3, 1001, 64, 50},
        {"many short runs back to back", 8, 64, 1, 5000},
        {"a grain of zero counts as one", 2, 5, 0, 10},
        {"nothing to do", 4, 0, 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Workers workers(c.threads);
        EXPECT_EQ(workers.threads(), c.threads);
        expectEveryItemOnce(workers, c.items, c.grain, c.runs);
    }
}

TEST(Workers, CallersOnSeveralThreadsEachUseTheirOwnWorkers) {
    std::vector<std::jthread> callers;
    std::atomic<int> failures{0};
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&failures] {
            Workers workers(3);
            for (int run = 0; run < 500; ++run) {
                std::atomic<std::int64_t> sum{0};
                workers.run(257, 5, [&](std::int64_t from, std::int64_t to) {
                    for (std::int64_t i = from; i < to; ++i) sum += i;
                });
                if (sum != 257 * 256 / 2) ++failures;
            }
        });
    }
    callers.clear();
    EXPECT_EQ(failures.load(), 0);
}

TEST(Workers, CurrentIsSetForOneScopeOnOneThread) {
    Workers workers(2);
    EXPECT_EQ(Workers::current(), nullptr);
    {
        const Workers::Scope scope(&workers);
        EXPECT_EQ(Workers::current(), &workers);
        std::thread([] { EXPECT_EQ(Workers::current(), nullptr); }).join();
        {
            const Workers::Scope none(nullptr);
            EXPECT_EQ(Workers::current(), nullptr);
        }
        EXPECT_EQ(Workers::current(), &workers);
    }
    EXPECT_EQ(Workers::current(), nullptr);
}

TEST(Workers, IdleWorkersSleep) {
    Workers workers(8);
    expectEveryItemOnce(workers, 4096, 16, 20);
    // Past their short spin, seven idle workers take (almost) no processor time; spinning
    // ones would take seven times the wall time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_LT(processCpuSeconds() - before, 0.05);
    // And they wake for the next run.
    expectEveryItemOnce(workers, 4096, 16, 1);
}

TEST(Workers, EverySleepingWorkerWakesForTheNextRun) {
    // Each chunk waits for all threads to hold one, so the run ends only once every
    // worker has woken (the caller wakes two, and the woken pass it on).
    for (const int threads : {2, 3, 8}) {
        SCOPED_TRACE(threads);
        Workers workers(threads);
        expectEveryItemOnce(workers, 64, 1, 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (int run = 0; run < 3; ++run) {
            std::atomic<int> arrived{0};
            std::atomic<bool> gaveUp{false};
            workers.run(threads, 1, [&](std::int64_t, std::int64_t) {
                arrived.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (arrived.load() < threads) {
                    if (std::chrono::steady_clock::now() > until) {
                        gaveUp = true;
                        return;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            });
            EXPECT_FALSE(gaveUp.load()) << "run " << run << ": not every worker woke";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}
