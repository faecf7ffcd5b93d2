/*
 * Runs queued jobs in order on one thread, which leaves its loop only when stopping is requested
 * and the queue is empty, so the destructor's join waits for the remaining jobs.
 */
#include "Platform/SerialExecutor.h"

#include <pthread.h>

namespace Platform {

SerialExecutor::SerialExecutor(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { runLoop(); });
}

SerialExecutor::~SerialExecutor() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SerialExecutor::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        if (!stopped_) {
            jobs_.push_back(std::move(job));
            job = nullptr;
        }
    }
    // A refused job is released here, outside the lock.
    job = nullptr;
    wake_.notify_one();
}

bool SerialExecutor::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialExecutor::runLoop() {
    // Linux refuses thread names longer than 15 bytes plus the terminator.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) {
                // Set under the same lock that found the queue empty, so no job can be queued
                // after the last check and never run.
                stopped_ = true;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();
    }
}

} // namespace Platform
