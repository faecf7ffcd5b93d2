#pragma once
// A main queue on a virtual clock for tests: nothing runs until the test asks.
// Time only moves through advance()/advanceTo(), so 8-, 60- or 180-second
// rules run in microseconds and in a deterministic order. Jobs may be posted
// from worker threads; runUntil() waits (in real time) for them.
//
//   Platform::ManualMainQueue queue;
//   queue.postAfter(std::chrono::seconds(8), [&] { fired = true; });
//   queue.advance(std::chrono::seconds(8));   // runs it; now() moved by 8 s

#include <chrono>
#include <functional>
#include <optional>

#include "Platform/MainQueue.h"

namespace Platform {

class ManualMainQueue final : public MainQueue {
public:
    explicit ManualMainQueue(TimePoint start = TimePoint{});
    ~ManualMainQueue() override;

    void post(Job job) override;
    DelayedJob postAfter(Duration delay, Job job) override;
    TimePoint now() const override;

    // Runs every job due at the current time, including jobs those post for
    // the current time; returns how many ran.
    std::size_t runReady();
    // Moves the clock forward, stopping at each due job's time to run it, and
    // ends at now() + d with every job due by then run.
    void advance(Duration d);
    void advanceTo(TimePoint t);
    // Runs due jobs, waiting in real time for jobs posted from other threads,
    // until done() holds (true) or `realTimeout` passes (false). The virtual
    // clock does not move.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds realTimeout = std::chrono::seconds(20));
    // Jobs still waiting (cancelled ones not counted).
    std::size_t pendingCount();
    std::optional<TimePoint> nextDueTime();

private:
    detail::JobHeap heap_;
    mutable std::mutex clockMutex_;
    TimePoint now_;
};

} // namespace Platform
