/*
 * Runs jobs against a clock that moves only when advanced, stepping from one due time to the next
 * so that each job sees its own due time in now(). The heap has its own lock and clockMutex_
 * guards just now_, so other threads may post meanwhile.
 */
#include "Platform/ManualMainQueue.h"

#include <algorithm>

namespace Platform {

ManualMainQueue::ManualMainQueue(TimePoint start) : now_(start) {}

ManualMainQueue::~ManualMainQueue() { heap_.close(); }

TimePoint ManualMainQueue::now() const {
    std::lock_guard lock(clockMutex_);
    return now_;
}

void ManualMainQueue::post(Job job) { heap_.push(now(), std::move(job)); }

DelayedJob ManualMainQueue::postAfter(Duration delay, Job job) {
    return DelayedJob(heap_.push(now() + std::max(delay, Duration::zero()), std::move(job)));
}

std::size_t ManualMainQueue::runReady() {
    std::size_t ran = 0;
    while (auto slot = heap_.popDue(now())) {
        if (auto job = slot->take()) {
            job();
            ++ran;
        }
    }
    return ran;
}

void ManualMainQueue::advanceTo(TimePoint target) {
    for (;;) {
        runReady();
        TimePoint due;
        if (!heap_.earliest(due) || due > target) break;
        std::lock_guard lock(clockMutex_);
        // With jobs at 3 s and 5 s and a target of 4 s, the clock stops at 3 s, runs the first
        // job, then ends at 4 s. The lock is released before the next runReady(), whose now()
        // takes it again.
        now_ = std::max(now_, due);
    }
    {
        std::lock_guard lock(clockMutex_);
        now_ = std::max(now_, target);
    }
    runReady();
}

void ManualMainQueue::advance(Duration d) { advanceTo(now() + d); }

bool ManualMainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + realTimeout;
    for (;;) {
        // Taken before runReady(), so a job posted while done() is being checked still cuts the
        // wait short.
        const auto seen = heap_.pushes();
        runReady();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        heap_.waitForPush(deadline, seen);
    }
}

std::size_t ManualMainQueue::pendingCount() { return heap_.activeCount(); }

std::optional<TimePoint> ManualMainQueue::nextDueTime() {
    TimePoint due;
    if (!heap_.earliest(due)) return std::nullopt;
    return due;
}

} // namespace Platform
