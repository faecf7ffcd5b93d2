#pragma once
// An executor with a thread of its own that runs its jobs one at a time, in
// the order they were posted. Services that must serialise their work (engine
// routers, the model catalog, downloads) own one and post their results back
// to the main queue (see Platform/Future.h, runOn()).
//
//   Platform::SerialExecutor worker("pamuli.catalog");
//   worker.post([] { scanFolders(); });
//
// Destruction finishes the jobs already queued (and those they post), then
// joins the thread; jobs posted after that are dropped.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "Platform/Executor.h"

namespace Platform {

class SerialExecutor final : public Executor {
public:
    // `name` labels the thread (the first 15 bytes are visible to debuggers).
    explicit SerialExecutor(std::string name = "pamuli.serial");
    ~SerialExecutor() override;
    SerialExecutor(const SerialExecutor&) = delete;
    SerialExecutor& operator=(const SerialExecutor&) = delete;

    void post(Job job) override;
    // True when called from a job of this executor.
    bool isCurrent() const;

private:
    void runLoop();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    bool stopped_ = false;
    std::string name_;
    std::thread thread_;
};

} // namespace Platform
