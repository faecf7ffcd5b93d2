#pragma once
// Small interface state machines: the recording level throttle of the audio
// path, and the transient copy / action feedback of buttons.

#include <optional>

#include "VoiceCore/Json.h"

namespace VoiceCore {

// Turns the RMS amplitude of each captured buffer into a meter level in 0...1
// and passes on at most one level per 0.049999 s. Runs on the audio thread
// under the capture's lock: constant time, no allocation, no locking.
class RecordingLevelThrottle {
public:
    static constexpr double minimumIntervalSeconds = 0.049999;
    static constexpr float gain = 8;

    RecordingLevelThrottle() = default;
    void reset() noexcept { lastEmission_.reset(); }

    // `at` is the system uptime in seconds.
    std::optional<float> sample(float rms, double at) noexcept;

private:
    std::optional<double> lastEmission_;
};

// The short-lived outcome a button shows. `record` returns a token; the view
// calls `expire` with it when its hold timer fires, so an older timer never
// cuts a newer feedback short.
template <class Phase, Phase successPhase, Phase failurePhase>
class TransientFeedback {
public:
    Phase phase() const { return phase_; }

    UUID record(bool success) {
        token_ = UUID::random();
        phase_ = success ? successPhase : failurePhase;
        return *token_;
    }
    void expire(const UUID& token) {
        if (token_ && *token_ == token) reset();
    }
    void reset() {
        token_.reset();
        phase_ = Phase::idle;
    }

private:
    Phase phase_ = Phase::idle;
    std::optional<UUID> token_;
};

enum class CopyFeedbackPhase { idle, copied, failed };
enum class ActionFeedbackPhase { idle, succeeded, failed };

// Copy buttons; shown for MotionPolicy::copyHoldSeconds.
struct CopyFeedbackState : TransientFeedback<CopyFeedbackPhase, CopyFeedbackPhase::copied, CopyFeedbackPhase::failed> {
    using Phase = CopyFeedbackPhase;
};

// Save and apply actions; shown for MotionPolicy::feedbackHoldSeconds.
struct ActionFeedbackState
    : TransientFeedback<ActionFeedbackPhase, ActionFeedbackPhase::succeeded, ActionFeedbackPhase::failed> {
    using Phase = ActionFeedbackPhase;
};

}  // namespace VoiceCore
