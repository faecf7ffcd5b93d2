#pragma once
// A command-line mode's coroutine run to its end on a main queue of its own,
// driven by the calling thread; the mode's status comes back.

#include <functional>

#include "Platform/Future.h"
#include "Platform/MainQueue.h"

namespace Hushwright::DiagnosticRun {

inline int toEnd(const std::function<Platform::Future<int>(Platform::MainQueue&)>& start) {
    Platform::RunLoopMainQueue queue;
    auto status = start(queue);
    while (!queue.runUntil([&] { return status.ready(); }, std::chrono::hours(1))) {
    }
    return status.outcome().value();
}

} // namespace Hushwright::DiagnosticRun
