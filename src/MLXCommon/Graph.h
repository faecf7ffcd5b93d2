#pragma once
// Lazy evaluation on ggml: operations build a graph of tensors; compute() runs it on
// the CPU and hands back host arrays.
//
//   Graph g;
//   ggml_tensor* y = linear(g, g.input(x));
//   Array out = g.compute(y);
//
// Inputs are used in place (no copy) and kept alive by the graph. A graph belongs to
// one thread; separate graphs may run in parallel.
//
// A graph of many small nodes (a decode step: one token through every layer) runs them
// `inOrder` on the calling thread and shares only its weight products with the calling
// thread's Workers, one fork and join per product: a barrier after every node costs more
// than most of those nodes, and spins for ever when the threads outnumber the free cores.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "MLXCommon/Array.h"
#include "MLXCommon/Memory.h"

struct ggml_cgraph;
struct ggml_cplan;
struct ggml_context;
struct ggml_tensor;

namespace MLXCommon {

class Graph {
public:
    enum class Schedule { parallelNodes, inOrder };
    // `arenaBytes` holds every intermediate tensor of the graph and the work buffer.
    explicit Graph(std::size_t arenaBytes = std::size_t(256) << 20, Schedule schedule = Schedule::parallelNodes);
    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() const { return compute_; }
    Schedule schedule() const { return schedule_; }

    // The array as a graph tensor with the same shape (ggml order reversed).
    ggml_tensor* input(const Array& array);
    // Raw bytes of a ggml type (packed quantised blocks), ne in ggml order.
    ggml_tensor* inputRaw(int ggmlType, std::vector<std::int64_t> ne, std::shared_ptr<const void> owner,
                          const void* bytes);

    // A node with a side effect (a copy into a mapped buffer) to run before the outputs;
    // such nodes run in the order given, each after everything it depends on.
    void expand(ggml_tensor* node) { sideEffects_.push_back(node); }

    // ggml drops leading dimensions of 1: `rank` (or `ranks`, one per output) restores them.
    Array compute(ggml_tensor* output, int rank = 0);
    std::vector<Array> compute(const std::vector<ggml_tensor*>& outputs, const std::vector<int>& ranks = {});
    // The graph of `outputs` built without running it; run() then computes it as often as
    // needed, each time after the bytes of inputs were rewritten in place (one decode
    // step's graph serving the next, rather than being built anew). compute() is both.
    void prepare(const std::vector<ggml_tensor*>& outputs, const std::vector<int>& ranks = {});
    std::vector<Array> run();

    // Threads for every later compute (default: the machine's cores, at most 8).
    static void setThreads(int threads);
    static int threads();

private:
    Memory::Buffer arena_;
    Schedule schedule_;
    ggml_context* compute_ = nullptr;
    ggml_context* inputs_ = nullptr;
    std::vector<std::shared_ptr<const void>> keepAlive_;
    std::vector<ggml_tensor*> sideEffects_;
    // The prepared graph and its outputs.
    ggml_cgraph* graph_ = nullptr;
    std::vector<ggml_tensor*> finals_;
    std::vector<int> ranks_;
    // The plan's scratch, apart from the arena: its size depends on the CPU's kernels
    // (without AVX-512 ggml converts whole operands into it) and can pass the arena's.
    std::unique_ptr<Memory::Buffer> work_;
    std::unique_ptr<ggml_cplan> plan_;
};

// The row-major shape of a tensor, with leading 1s up to `rank`.
Shape shapeOf(const ggml_tensor* tensor, int rank = 0);

} // namespace MLXCommon
