#include "VoiceCore/MicrointeractionState.h"

#include <algorithm>
#include <cmath>

namespace VoiceCore {

std::optional<float> RecordingLevelThrottle::sample(float rms, double at) noexcept {
    if (!std::isfinite(at)) return std::nullopt;
    // A time before the last emission (clock stepped back) is also too early.
    if (lastEmission_ && !(at - *lastEmission_ >= minimumIntervalSeconds)) return std::nullopt;
    lastEmission_ = at;
    if (!std::isfinite(rms)) return 0.0f;
    return std::clamp(rms * gain, 0.0f, 1.0f);
}

}  // namespace VoiceCore
