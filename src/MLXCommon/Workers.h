#pragma once
// Worker threads that share one product at a time with the thread that asks, for graphs
// whose nodes run in order on the calling thread (a decode step): one fork and join per
// product instead of a barrier after every node.
//
//   Workers workers(4);                                    // the caller and three workers
//   workers.run(rows, grain, [&](std::int64_t from, std::int64_t to) { ... });
//
// Work goes out in chunks of `grain` items taken in turn, so a late or preempted worker
// holds up at most the chunk it took, never the ones it did not reach. Idle workers spin
// for a short while, then sleep until the next run. One caller at a time per Workers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace MLXCommon {

class Workers {
public:
    // `threads` counts the caller: threads - 1 workers are started.
    explicit Workers(int threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls body(from, to) for chunks covering [0, items) exactly once each, on the caller
    // and the workers, and returns when every chunk is done.
    template <class Body>
    void run(std::int64_t items, std::int64_t grain, Body&& body) {
        using B = std::remove_reference_t<Body>;
        runChunks(items, grain, [](void* b, std::int64_t from, std::int64_t to) { (*static_cast<B*>(b))(from, to); },
                  const_cast<void*>(static_cast<const void*>(&body)));
    }

    // The workers of the graph that runs in order on this thread, or null outside one.
    static Workers* current();
    // Makes `workers` current on this thread for one scope.
    class Scope {
    public:
        explicit Scope(Workers* workers);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        Workers* saved_;
    };

private:
    using Function = void (*)(void*, std::int64_t, std::int64_t);
    void runChunks(std::int64_t items, std::int64_t grain, Function body, void* context);
    void work();
    // Takes and runs chunks of the current job until none is left.
    void drain();

    // The job's number, its next chunk and its chunk count in one word: a chunk is taken
    // by one compare-and-swap, so a worker that read an older job can never take a chunk
    // of a newer one, and a taken chunk proves its job unfinished (its fields still hold).
    // Each on its own cache line: every chunk taken writes the cursor and the count of
    // chunks done, and idle workers keep reading the post.
    alignas(64) std::atomic<std::uint64_t> cursor_{0};
    // What the job is; written by the caller only between jobs.
    alignas(64) std::atomic<Function> body_{nullptr};
    std::atomic<void*> context_{nullptr};
    std::atomic<std::int64_t> items_{0}, grain_{1};
    std::uint64_t job_ = 0;
    // Chunks of the current job done (the futex word the caller sleeps on), jobs posted
    // (the futex word idle workers sleep on), and who sleeps.
    alignas(64) std::atomic<std::uint32_t> finished_{0};
    std::atomic<bool> callerSleeping_{false};
    alignas(64) std::atomic<std::uint32_t> posted_{0};
    std::atomic<int> sleepingWorkers_{0};
    std::atomic<bool> stop_{false};
    alignas(64) std::vector<std::thread> workers_;
};

} // namespace MLXCommon
