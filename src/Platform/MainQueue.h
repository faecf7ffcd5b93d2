#pragma once
// The main queue: the one thread that owns all dictation state. Jobs posted to
// it run one at a time, in order of due time and, for equal due times, in the
// order they were posted. post() and postAfter() may be called from any thread.
//
//   auto later = queue.postAfter(std::chrono::seconds(8), [&] { hideIndicator(); });
//   queue.post([&] { status = "録音中"; });
//   later.cancel();   // the indicator stays
//
// ManualMainQueue (virtual clock, for tests) and RunLoopMainQueue (real clock,
// run on a thread of the caller's choice) implement it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/Executor.h"

namespace Platform {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct DelayedSlot;
}

// Handle of a job posted with a delay. cancel() before the job has started
// guarantees it never runs and releases what it captured at once. Cancelling
// an empty, finished or already cancelled handle does nothing.
class DelayedJob {
public:
    DelayedJob() = default;
    explicit DelayedJob(std::shared_ptr<detail::DelayedSlot> slot) : slot_(std::move(slot)) {}

    void cancel();
    // True until the job has started or was cancelled.
    bool pending() const;

private:
    std::shared_ptr<detail::DelayedSlot> slot_;
};

class MainQueue : public Executor {
public:
    virtual TimePoint now() const = 0;
    // Runs `job` once `delay` has passed (a zero or negative delay means as
    // soon as possible, after jobs already due).
    virtual DelayedJob postAfter(Duration delay, Job job) = 0;
};

namespace detail {

struct DelayedSlot {
    std::mutex mutex;
    Job job;
    bool started = false;
    // Takes the job for running; empty when it was cancelled.
    Job take();
};

// The timed job heap both queue implementations share. Thread-safe.
class JobHeap {
public:
    JobHeap() = default;
    JobHeap(const JobHeap&) = delete;
    JobHeap& operator=(const JobHeap&) = delete;
    ~JobHeap();

    // Adds a job; once closed it is dropped and an empty slot is returned.
    std::shared_ptr<DelayedSlot> push(TimePoint due, Job job);
    // Removes the first entry due at or before `limit`; null when none is due.
    std::shared_ptr<DelayedSlot> popDue(TimePoint limit);
    // Due time of the earliest entry that has not been cancelled.
    bool earliest(TimePoint& due);
    std::size_t activeCount();
    // Waits until something is pushed, `deadline` passes or the heap closes.
    void waitForPush(std::chrono::steady_clock::time_point deadline, std::uint64_t seenPushes);
    std::uint64_t pushes();
    // Stops accepting jobs and releases every pending one.
    void close();

private:
    struct Entry {
        TimePoint due;
        std::uint64_t seq;
        std::shared_ptr<DelayedSlot> slot;
    };
    static bool later(const Entry& a, const Entry& b);
    void dropCancelledTop();

    std::mutex mutex_;
    std::condition_variable pushed_;
    std::vector<Entry> heap_;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

} // namespace detail

// A main queue driven by the thread that calls run(), on the real clock.
// Used by tools and benchmarks; the application drives its own queue from its
// event loop.
class RunLoopMainQueue final : public MainQueue {
public:
    RunLoopMainQueue() = default;
    ~RunLoopMainQueue() override;

    void post(Job job) override;
    DelayedJob postAfter(Duration delay, Job job) override;
    TimePoint now() const override { return Clock::now(); }

    // Runs jobs as they fall due until quit() is called.
    void run();
    // Runs jobs as they fall due until `done()` holds or `timeout` passes;
    // returns done().
    bool runUntil(const std::function<bool()>& done, Duration timeout);
    // Makes run() return after the job running now. Any thread.
    void quit();

private:
    bool runOnce(TimePoint waitLimit);

    detail::JobHeap heap_;
    std::mutex quitMutex_;
    bool quit_ = false;
};

} // namespace Platform
