#pragma once
// A feedback record held for a fixed time on the main queue: every result
// gets a fresh token and a new expiry job that cancels the older one, and the
// expiry only takes effect while its token is still current.
//
//   UI::TimedFeedback<VoiceCore::CopyFeedbackState> copy(queue, std::chrono::milliseconds(1200));
//   copy.record(true);       // copied, back to idle 1.2 s later
//   copy.clear();            // idle at once; the pending expiry is dropped

#include <chrono>
#include <functional>

#include "Platform/MainQueue.h"
#include "VoiceCore/MicrointeractionState.h"

namespace Hushwright::UI {

template <class State>
class TimedFeedback {
public:
    using Phase = typename State::Phase;

    TimedFeedback(Platform::MainQueue& queue, Platform::Duration hold, std::function<void()> onChange = {})
        : queue_(queue), hold_(hold), onChange_(std::move(onChange)) {}
    ~TimedFeedback() { expiry_.cancel(); }
    TimedFeedback(const TimedFeedback&) = delete;
    TimedFeedback& operator=(const TimedFeedback&) = delete;

    Phase phase() const { return state_.phase(); }

    void record(bool success) {
        expiry_.cancel();
        const VoiceCore::UUID token = state_.record(success);
        expiry_ = queue_.postAfter(hold_, [this, token] {
            const Phase before = state_.phase();
            state_.expire(token);
            if (before != state_.phase()) changed();
        });
        changed();
    }

    void clear() {
        expiry_.cancel();
        expiry_ = {};
        const Phase before = state_.phase();
        state_.reset();
        if (before != state_.phase()) changed();
    }

    bool expiryPending() const { return expiry_.pending(); }

private:
    void changed() {
        if (onChange_) onChange_();
    }

    Platform::MainQueue& queue_;
    Platform::Duration hold_;
    std::function<void()> onChange_;
    State state_;
    Platform::DelayedJob expiry_;
};

}  // namespace Hushwright::UI
