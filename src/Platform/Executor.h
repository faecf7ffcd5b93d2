#pragma once
// Something that runs jobs: the main queue, or a serial executor's thread.
// post() may be called from any thread.

#include <functional>

namespace Platform {

using Job = std::function<void()>;

class Executor {
public:
    virtual ~Executor() = default;
    // Queues `job`; it runs later on the executor's own thread, never inside post().
    // Jobs must not throw.
    virtual void post(Job job) = 0;
};

} // namespace Platform
