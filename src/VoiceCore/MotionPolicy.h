#pragma once
// Animation durations per interaction kind (zero under reduced motion) and the
// hold times for which transient feedback stays visible.

namespace VoiceCore {

struct MotionPolicy {
    enum class Kind { press, hover, selection, disclosure, feedback, progress };

    static constexpr double feedbackHoldSeconds = 1.5;
    static constexpr double copyHoldSeconds = 1.2;

    static constexpr double duration(Kind kind, bool reduced) {
        if (reduced) return 0;
        switch (kind) {
        case Kind::press: return 0.1;
        case Kind::hover: return 0.1;
        case Kind::selection: return 0.14;
        case Kind::disclosure: return 0.16;
        case Kind::feedback: return 0.12;
        case Kind::progress: return 0.1;
        }
        return 0;
    }
};

}  // namespace VoiceCore
