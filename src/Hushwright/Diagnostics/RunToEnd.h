#pragma once
// A command-line mode's coroutine run to its end on a main queue of its own,
// driven by the calling thread; the mode's status comes back.

#include <functional>

#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Hushwright::DiagnosticRun {

// `between`, when given, runs at least every 100 ms while the mode runs.
inline int toEnd(const std::function<Platform::Future<int>(Platform::MainQueue&)>& start,
                 const std::function<void()>& between = {}) {
    Platform::RunLoopMainQueue queue;
    auto status = start(queue);
    const auto turn = between ? std::chrono::milliseconds(100) : std::chrono::hours(1);
    while (!queue.runUntil([&] { return status.ready(); }, turn)) {
        if (between) between();
    }
    return status.outcome().value();
}

} // namespace Hushwright::DiagnosticRun
