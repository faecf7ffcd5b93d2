#pragma once
// Runs one blocking check at a time on a serial queue of its own, stops
// waiting for it after a deadline, and accepts only the result of the check it
// is still waiting for; results and changes are reported on the main queue.
//
//   BoundedCheckRunner<Snapshot> runner(mainQueue, std::chrono::seconds(3));
//   runner.onResult = [&](const Snapshot& s) { apply(s); };
//   runner.start([](CheckCancellation& flag) { return probe(flag); });   // false while one is out
//
// Thread rule: every member is used on the main thread; only the work closure
// runs on the runner's queue "pamuli.permissionCheck". The main queue must
// outlive the runner.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "Hushwright/Input/ShortcutMonitor.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialExecutor.h"
#include "VoiceCore/Json.h"

namespace Hushwright {

enum class BoundedCheckPhase { idle, checking, complete, failed, timedOut, cancelled };

template <class Result>
class BoundedCheckRunner {
public:
    using Work = std::function<Result(CheckCancellation&)>;

    BoundedCheckRunner(Platform::MainQueue& mainQueue, Platform::Duration timeout)
        : mainQueue_(mainQueue), timeout_(timeout), alive_(std::make_shared<BoundedCheckRunner*>(this)),
          queue_(std::make_unique<Platform::SerialExecutor>("pamuli.permissionCheck")) {}
    ~BoundedCheckRunner() {
        *alive_ = nullptr;
        deadline_.cancel();
        // The queue's destructor waits for a check still running; its result is dropped.
    }
    BoundedCheckRunner(const BoundedCheckRunner&) = delete;
    BoundedCheckRunner& operator=(const BoundedCheckRunner&) = delete;

    BoundedCheckPhase phase() const { return phase_; }
    bool working() const { return working_; }
    Platform::Duration timeout() const { return timeout_; }

    std::function<void()> onChange;
    std::function<void(const Result&)> onResult;

    bool start(Work work) {
        if (working_)
            return false;
        const auto id = VoiceCore::UUID::random();
        auto flag = std::make_shared<CheckCancellation>();
        accepted_ = id;
        worker_ = id;
        cancellation_ = flag;
        phase_ = BoundedCheckPhase::checking;
        working_ = true;
        changed();
        std::weak_ptr<BoundedCheckRunner*> weak = alive_;
        deadline_ = mainQueue_.postAfter(timeout_, [weak, id, flag] {
            auto self = weak.lock();
            if (!self || !*self || (*self)->accepted_ != id)
                return;
            (*self)->accepted_.reset();
            flag->cancel();
            (*self)->phase_ = BoundedCheckPhase::timedOut;
            (*self)->changed();
        });
        Platform::MainQueue& mainQueue = mainQueue_;
        queue_->post([weak, id, flag, work = std::move(work), &mainQueue] {
            std::optional<Result> result;
            std::exception_ptr error;
            try {
                result.emplace(work(*flag));
            } catch (...) {
                error = std::current_exception();
            }
            mainQueue.post([weak, id, result = std::move(result), error] {
                auto self = weak.lock();
                if (self && *self)
                    (*self)->finish(id, result, error);
            });
        });
        return true;
    }

    void cancel(bool clear) {
        accepted_.reset();
        if (cancellation_)
            cancellation_->cancel();
        deadline_.cancel();
        deadline_ = {};
        phase_ = clear ? BoundedCheckPhase::idle : BoundedCheckPhase::cancelled;
        changed();
    }

private:
    void finish(const VoiceCore::UUID& id, const std::optional<Result>& result, std::exception_ptr error) {
        if (worker_ != id)
            return;
        worker_.reset();
        working_ = false;
        cancellation_.reset();
        deadline_.cancel();
        deadline_ = {};
        if (accepted_ == id) {
            accepted_.reset();
            if (error || !result) {
                phase_ = BoundedCheckPhase::failed;
            } else {
                phase_ = BoundedCheckPhase::complete;
                if (onResult)
                    onResult(*result);
            }
        }
        changed();
    }

    void changed() {
        if (onChange)
            onChange();
    }

    Platform::MainQueue& mainQueue_;
    Platform::Duration timeout_;
    std::shared_ptr<BoundedCheckRunner*> alive_;
    std::unique_ptr<Platform::SerialExecutor> queue_;
    BoundedCheckPhase phase_ = BoundedCheckPhase::idle;
    bool working_ = false;
    std::optional<VoiceCore::UUID> accepted_;
    std::optional<VoiceCore::UUID> worker_;
    std::shared_ptr<CheckCancellation> cancellation_;
    Platform::DelayedJob deadline_;
};

}  // namespace Hushwright
