#include "MLXCommon/Workers.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <immintrin.h>

namespace MLXCommon {

namespace {

constexpr int chunkBits = 20;
constexpr std::uint64_t chunkMask = (std::uint64_t(1) << chunkBits) - 1;
constexpr std::int64_t maximumChunks = static_cast<std::int64_t>(chunkMask);

std::uint64_t nextOf(std::uint64_t cursor) { return cursor & chunkMask; }
std::uint64_t chunksOf(std::uint64_t cursor) { return (cursor >> chunkBits) & chunkMask; }

// The products of one decode step follow each other within tens of microseconds; past
// this an idle thread stops spinning and sleeps, so threads beyond the free cores cost
// the machine little more than this per pause.
constexpr auto spinTime = std::chrono::microseconds(100);

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until `done()` or the spin time is over; true when done.
template <class Done>
bool spinUntil(Done&& done) {
    const auto until = std::chrono::steady_clock::now() + spinTime;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            _mm_pause();
        }
        if (std::chrono::steady_clock::now() >= until) return done();
    }
}

thread_local Workers* currentWorkers = nullptr;

} // namespace

Workers::Workers(int threads) {
    for (int i = 1; i < threads; ++i) workers_.emplace_back([this] { work(); });
}

Workers::~Workers() {
    stop_.store(true);
    posted_.fetch_add(1);
    futexWake(posted_, INT_MAX);
    for (auto& t : workers_) t.join();
}

Workers* Workers::current() { return currentWorkers; }

Workers::Scope::Scope(Workers* workers) : saved_(currentWorkers) { currentWorkers = workers; }
Workers::Scope::~Scope() { currentWorkers = saved_; }

void Workers::runChunks(std::int64_t items, std::int64_t grain, Function body, void* context) {
    if (items <= 0) return;
    grain = std::max<std::int64_t>({grain, 1, (items + maximumChunks - 1) / maximumChunks});
    const std::int64_t chunks = (items + grain - 1) / grain;
    if (workers_.empty() || chunks == 1) {
        body(context, 0, items);
        return;
    }
    body_.store(body, std::memory_order_relaxed);
    context_.store(context, std::memory_order_relaxed);
    items_.store(items, std::memory_order_relaxed);
    grain_.store(grain, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    job_ = (job_ + 1) & ((std::uint64_t(1) << (64 - 2 * chunkBits)) - 1);
    cursor_.store(job_ << (2 * chunkBits) | static_cast<std::uint64_t>(chunks) << chunkBits, std::memory_order_release);
    posted_.fetch_add(1);
    // Two sleepers at most: each worker that wakes wakes two more (see work()), so the
    // caller, whose time every thread waits for, makes one short wake-up call however
    // many sleep; waking all seven took 8 % of its time in a decode on a loaded machine.
    if (sleepingWorkers_.load() > 0) futexWake(posted_, 2);

    drain();
    const auto all = static_cast<std::uint32_t>(chunks);
    const auto done = [&] { return finished_.load(std::memory_order_acquire) == all; };
    if (spinUntil(done)) return;
    callerSleeping_.store(true);
    for (std::uint32_t seen = finished_.load(); seen != all; seen = finished_.load()) futexWait(finished_, seen);
    callerSleeping_.store(false, std::memory_order_relaxed);
}

void Workers::drain() {
    std::uint64_t cursor = cursor_.load(std::memory_order_acquire);
    while (nextOf(cursor) < chunksOf(cursor)) {
        if (!cursor_.compare_exchange_weak(cursor, cursor + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        // The chunk is ours, so its job is unfinished and the fields below are its own.
        const auto chunk = static_cast<std::int64_t>(nextOf(cursor));
        const std::int64_t items = items_.load(std::memory_order_relaxed);
        const std::int64_t grain = grain_.load(std::memory_order_relaxed);
        body_.load(std::memory_order_relaxed)(context_.load(std::memory_order_relaxed), chunk * grain,
                                              std::min(items, (chunk + 1) * grain));
        const auto all = static_cast<std::uint32_t>(chunksOf(cursor));
        if (finished_.fetch_add(1) + 1 == all && callerSleeping_.load()) futexWake(finished_, 1);
        cursor = cursor_.load(std::memory_order_acquire);
    }
}

void Workers::work() {
    // Stop is set before its post: having seen the post, this sees the stop.
    std::uint32_t seen = posted_.load();
    while (!stop_.load()) {
        drain();
        const auto posted = [&] { return posted_.load(std::memory_order_acquire) != seen; };
        if (!spinUntil(posted)) {
            sleepingWorkers_.fetch_add(1);
            while (posted_.load() == seen) futexWait(posted_, seen);
            // Whoever leaves sleep passes the post on: a sleeper still counted either
            // waits in the futex (and is woken here) or has yet to compare the post.
            if (sleepingWorkers_.fetch_sub(1) > 1) futexWake(posted_, 2);
        }
        seen = posted_.load();
    }
}

} // namespace MLXCommon
