/*
 * Runs posted jobs in order of due time, one at a time, on the thread that calls run() or
 * runUntil(). A job lives in a slot shared by the heap and the caller's handle, and the slot's
 * started flag, changed under the slot's mutex, settles whether the job is run or cancelled. Where
 * both locks are needed, the heap's is taken first and the slot's second. Jobs run with neither
 * held, so they may post or cancel others.
 */
#include "Platform/MainQueue.h"

#include <algorithm>
#include <utility>

namespace Platform {

void DelayedJob::cancel() {
    if (!slot_) return;
    Job released;
    {
        std::lock_guard lock(slot_->mutex);
        if (slot_->started) return;
        released = std::move(slot_->job);
        slot_->job = nullptr;
        // Makes a later take() return an empty job and lets the heap drop the entry once it
        // reaches the top.
        slot_->started = true;
    }
    // `released` is destroyed here, outside the lock: its captures may post.
}

bool DelayedJob::pending() const {
    if (!slot_) return false;
    std::lock_guard lock(slot_->mutex);
    return !slot_->started;
}

namespace detail {

Job DelayedSlot::take() {
    std::lock_guard lock(mutex);
    if (started) return nullptr;
    started = true;
    return std::move(job);
}

JobHeap::~JobHeap() { close(); }

// The standard heap functions keep the greatest element in front, so ordering by "later" puts the
// earliest there. With equal due times, seq 4 counts as later than seq 3, so the job posted first
// runs first.
bool JobHeap::later(const Entry& a, const Entry& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
}

std::shared_ptr<DelayedSlot> JobHeap::push(TimePoint due, Job job) {
    auto slot = std::make_shared<DelayedSlot>();
    slot->job = std::move(job);
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            // Marked as started so that the returned handle reports nothing pending.
            slot->started = true;
            // The job is released outside the lock, with `slot`.
        } else {
            heap_.push_back({due, seq_++, slot});
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
    pushed_.notify_all();
    return slot;
}

// Only the front is cleaned; a cancelled entry deeper down stays until it surfaces, which is why
// activeCount() checks the slots one by one.
void JobHeap::dropCancelledTop() {
    // Caller holds mutex_. Cancelled slots have no job left, so peeking is cheap.
    while (!heap_.empty()) {
        auto& top = heap_.front().slot;
        bool cancelled;
        {
            std::lock_guard slotLock(top->mutex);
            cancelled = top->started;
        }
        if (!cancelled) return;
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
    }
}

std::shared_ptr<DelayedSlot> JobHeap::popDue(TimePoint limit) {
    std::lock_guard lock(mutex_);
    dropCancelledTop();
    if (heap_.empty() || heap_.front().due > limit) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    // pop_heap has just moved the earliest entry to the back.
    auto slot = std::move(heap_.back().slot);
    heap_.pop_back();
    return slot;
}

bool JobHeap::earliest(TimePoint& due) {
    std::lock_guard lock(mutex_);
    dropCancelledTop();
    if (heap_.empty()) return false;
    due = heap_.front().due;
    return true;
}

std::size_t JobHeap::activeCount() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(heap_.begin(), heap_.end(), [](const Entry& e) {
        std::lock_guard slotLock(e.slot->mutex);
        return !e.slot->started;
    }));
}

std::uint64_t JobHeap::pushes() {
    std::lock_guard lock(mutex_);
    return seq_;
}

void JobHeap::waitForPush(std::chrono::steady_clock::time_point deadline, std::uint64_t seenPushes) {
    std::unique_lock lock(mutex_);
    pushed_.wait_until(lock, deadline, [&] { return closed_ || seq_ != seenPushes; });
}

void JobHeap::close() {
    std::vector<Entry> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(heap_);
    }
    pushed_.notify_all();
    // Released outside the lock: a dropped job's captures may try to post,
    // which the closed heap refuses.
    for (auto& entry : dropped) DelayedJob(entry.slot).cancel();
}

} // namespace detail

// RunLoopMainQueue

RunLoopMainQueue::~RunLoopMainQueue() { heap_.close(); }

void RunLoopMainQueue::post(Job job) { heap_.push(Clock::now(), std::move(job)); }

DelayedJob RunLoopMainQueue::postAfter(Duration delay, Job job) {
    // A delay of -5 ms is raised to zero, so the job cannot overtake those already due.
    return DelayedJob(heap_.push(Clock::now() + std::max(delay, Duration::zero()), std::move(job)));
}

bool RunLoopMainQueue::runOnce(TimePoint waitLimit) {
    // Read before looking for work: a job pushed after the look changes the count, so
    // waitForPush() returns at once instead of sleeping past it.
    const auto seen = heap_.pushes();
    if (auto slot = heap_.popDue(Clock::now())) {
        // Another thread may cancel between popDue() and take(); the job is then empty and the
        // turn ends without running anything.
        if (auto job = slot->take()) job();
        return true;
    }
    TimePoint due;
    TimePoint wakeAt = waitLimit;
    if (heap_.earliest(due)) wakeAt = std::min(wakeAt, due);
    heap_.waitForPush(wakeAt, seen);
    return false;
}

void RunLoopMainQueue::run() {
    for (;;) {
        {
            std::lock_guard lock(quitMutex_);
            if (quit_) {
                // Cleared so that run() can be called again; a quit() made beforehand ends the
                // next run() at once.
                quit_ = false;
                return;
            }
        }
        runOnce(Clock::now() + std::chrono::milliseconds(100));
    }
}

bool RunLoopMainQueue::runUntil(const std::function<bool()>& done, Duration timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return done();
        runOnce(deadline);
    }
    return true;
}

void RunLoopMainQueue::quit() {
    {
        std::lock_guard lock(quitMutex_);
        quit_ = true;
    }
    heap_.push(Clock::now(), [] {});  // wakes run() at once
}

} // namespace Platform
