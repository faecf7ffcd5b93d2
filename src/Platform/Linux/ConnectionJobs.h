#pragma once
// Work handed to the thread that owns a display connection. That thread waits
// in poll() on its connection and on `wakeFd()`; other threads queue jobs with
// `run` and wait for the result, and the owner runs them between its events
// (`runDue`). Connections that are not thread-safe stay on one thread this way.
//
//   ConnectionJobs jobs;                      // in the owner's state
//   for (;;) { poll({connection, jobs.wakeFd()}); handle events; if (!jobs.runDue()) return; }
//   auto n = jobs.run([&] { return count; }); // from any other thread

#include <deque>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <unistd.h>

namespace Platform::Linux {

class ConnectionJobs {
public:
    ConnectionJobs() { open_ = ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) == 0; }
    ~ConnectionJobs() {
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
    }
    ConnectionJobs(const ConnectionJobs&) = delete;
    ConnectionJobs& operator=(const ConnectionJobs&) = delete;

    bool open() const { return open_; }
    int wakeFd() const { return wake_[0]; }

    // Runs `job` on the owning thread and waits for its result.
    template <class F>
    auto run(F job) -> decltype(job()) {
        using R = decltype(job());
        std::packaged_task<R()> task(std::move(job));
        auto result = task.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace_back([&task] { task(); });
        }
        wake();
        return result.get();
    }

    // Asks the owning thread to leave its loop at its next `runDue`.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake();
    }

    // On the owning thread: empties the wake pipe and runs what is queued;
    // false once `stop` was asked.
    bool runDue() {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        std::deque<std::function<void()>> due;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            due.swap(jobs_);
            stopping = stopping_;
        }
        for (auto& job : due)
            job();
        return !stopping;
    }

private:
    void wake() {
        const char byte = 1;
        [[maybe_unused]] auto n = ::write(wake_[1], &byte, 1);
    }

    int wake_[2] = {-1, -1};
    bool open_ = false;
    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
};

} // namespace Platform::Linux
