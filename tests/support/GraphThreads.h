#pragma once

#include "MLXCommon/Graph.h"

namespace TestSupport {

// The graphs' thread count for one scope, restored after it.
class GraphThreadsScope {
public:
    explicit GraphThreadsScope(int threads) : saved_(MLXCommon::Graph::threads()) { MLXCommon::Graph::setThreads(threads); }
    ~GraphThreadsScope() { MLXCommon::Graph::setThreads(saved_); }
    GraphThreadsScope(const GraphThreadsScope&) = delete;
    GraphThreadsScope& operator=(const GraphThreadsScope&) = delete;

private:
    int saved_;
};

} // namespace TestSupport
