#include "MLXCommon/Graph.h"

#include "MLXCommon/Workers.h"

#include <ggml-cpu.h>
#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

namespace MLXCommon {

namespace {

std::atomic<int> threadCount{std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 8)};

ggml_type ggmlType(DType dtype) {
    switch (dtype) {
    case DType::float32: return GGML_TYPE_F32;
    case DType::float16: return GGML_TYPE_F16;
    case DType::bfloat16: return GGML_TYPE_BF16;
    case DType::int32: return GGML_TYPE_I32;
    case DType::uint32: return GGML_TYPE_I32;  // packed words, never computed on directly
    }
    return GGML_TYPE_F32;
}

DType dtypeOf(ggml_type type) {
    switch (type) {
    case GGML_TYPE_F32: return DType::float32;
    case GGML_TYPE_F16: return DType::float16;
    case GGML_TYPE_BF16: return DType::bfloat16;
    case GGML_TYPE_I32: return DType::int32;
    default: throw std::runtime_error(std::string("cannot read back a tensor of type ") + ggml_type_name(type));
    }
}

// Worker threads kept per calling thread across graphs: a decode step is one small graph,
// and starting the workers anew for each cost more than many of its operations. Each
// calling thread has its own pool, so graphs on separate threads still run in parallel.
class ThreadPool {
public:
    ~ThreadPool() { reset(); }
    ggml_threadpool* get(int threads) {
        if (pool_ && threads_ != threads) reset();
        if (!pool_ && threads >= 1) {
            ggml_threadpool_params params = ggml_threadpool_params_default(threads);
            pool_ = ggml_threadpool_new(&params);
            threads_ = threads;
        }
        return pool_;
    }

private:
    void reset() {
        if (pool_) ggml_threadpool_free(pool_);
        pool_ = nullptr;
        threads_ = 0;
    }
    ggml_threadpool* pool_ = nullptr;
    int threads_ = 0;
};

thread_local ThreadPool threadPool;
// The in-order graphs' own pool of one thread, so that a run does not make and free one.
thread_local ThreadPool inOrderPool;

// The workers of in-order graphs, kept per calling thread like the pool above.
class StepWorkers {
public:
    Workers* get(int threads) {
        if (!workers_ || workers_->threads() != threads) {
            workers_.reset();
            workers_ = std::make_unique<Workers>(threads);
        }
        return workers_.get();
    }

private:
    std::unique_ptr<Workers> workers_;
};

thread_local StepWorkers stepWorkers;

} // namespace

Shape shapeOf(const ggml_tensor* tensor, int rank) {
    const int n = std::max(ggml_n_dims(tensor), std::min(rank, GGML_MAX_DIMS));
    Shape shape;
    for (int i = n - 1; i >= 0; --i) shape.push_back(tensor->ne[i]);
    return shape;
}

Graph::Graph(std::size_t arenaBytes, Schedule schedule)
    : arena_(arenaBytes), schedule_(schedule), plan_(std::make_unique<ggml_cplan>()) {
    ggml_init_params params{arena_.size(), arena_.data(), false};
    compute_ = ggml_init(params);
    ggml_init_params inputParams{ggml_tensor_overhead() * 1024, nullptr, true};
    inputs_ = ggml_init(inputParams);
    if (!compute_ || !inputs_) throw std::runtime_error("cannot create a compute graph");
}

Graph::~Graph() {
    if (compute_) ggml_free(compute_);
    if (inputs_) ggml_free(inputs_);
}

ggml_tensor* Graph::input(const Array& array) {
    if (array.ndim() > 4) throw std::invalid_argument("more than 4 dimensions: " + shapeText(array.shape()));
    std::vector<std::int64_t> ne;
    for (int i = array.ndim() - 1; i >= 0; --i) ne.push_back(array.shape()[i]);
    if (ne.empty()) ne.push_back(1);
    auto owner = std::make_shared<Array>(array);
    return inputRaw(ggmlType(array.dtype()), ne, owner, array.data());
}

ggml_tensor* Graph::inputRaw(int type, std::vector<std::int64_t> ne, std::shared_ptr<const void> owner,
                             const void* bytes) {
    ggml_tensor* t = ggml_new_tensor(inputs_, static_cast<ggml_type>(type), static_cast<int>(ne.size()), ne.data());
    if (!t) throw std::runtime_error("graph input table full");
    t->data = const_cast<void*>(bytes);
    keepAlive_.push_back(std::move(owner));
    return t;
}

Array Graph::compute(ggml_tensor* output, int rank) { return compute(std::vector<ggml_tensor*>{output}, {rank}).front(); }

std::vector<Array> Graph::compute(const std::vector<ggml_tensor*>& outputs, const std::vector<int>& ranks) {
    prepare(outputs, ranks);
    return run();
}

void Graph::prepare(const std::vector<ggml_tensor*>& outputs, const std::vector<int>& ranks) {
    graph_ = ggml_new_graph_custom(compute_, 8192, false);
    *plan_ = ggml_cplan{};  // no thread count: planned at the next run
    for (ggml_tensor* node : sideEffects_) ggml_build_forward_expand(graph_, node);
    finals_.clear();
    for (ggml_tensor* out : outputs) {
        ggml_tensor* f = ggml_is_contiguous(out) ? out : ggml_cont(compute_, out);
        ggml_build_forward_expand(graph_, f);
        finals_.push_back(f);
    }
    ranks_ = ranks;
}

std::vector<Array> Graph::run() {
    if (!graph_) throw std::logic_error("a graph runs only once it has been prepared");
    const int threads = threadCount.load();
    const bool inOrder = schedule_ == Schedule::inOrder;
    // Planned again only for another pool or thread count (another thread has its own
    // pools). A graph run inside another's node takes a pool of its own for the run.
    thread_local int running = 0;
    ggml_threadpool* pool = running ? nullptr : inOrder ? inOrderPool.get(1) : threadPool.get(threads);
    struct Running {
        Running() { ++running; }
        ~Running() { --running; }
    } nested;
    const int planThreads = inOrder ? 1 : threads;
    if (!pool || pool != plan_->threadpool || planThreads != plan_->n_threads) {
        *plan_ = ggml_graph_plan(graph_, planThreads, pool);
        if (plan_->work_size > (work_ ? work_->size() : 0)) work_ = std::make_unique<Memory::Buffer>(plan_->work_size);
        plan_->work_data = work_ ? static_cast<std::uint8_t*>(work_->data()) : nullptr;
    }
    const Workers::Scope scope(inOrder ? stepWorkers.get(threads) : nullptr);
    if (ggml_graph_compute(graph_, plan_.get()) != GGML_STATUS_SUCCESS) throw std::runtime_error("graph computation failed");
    std::vector<Array> results;
    for (std::size_t i = 0; i < finals_.size(); ++i) {
        ggml_tensor* f = finals_[i];
        results.push_back(Array::fromBytes(shapeOf(f, i < ranks_.size() ? ranks_[i] : 0), dtypeOf(f->type), f->data));
    }
    return results;
}

void Graph::setThreads(int threads) { threadCount = std::max(1, threads); }
int Graph::threads() { return threadCount.load(); }

} // namespace MLXCommon
