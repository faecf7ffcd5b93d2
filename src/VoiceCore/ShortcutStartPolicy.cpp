/*
 * Compares each permission check with the previous one to decide on an attempt, recording the new
 * state even when the answer is no.
 */
#include "VoiceCore/ShortcutStartPolicy.h"

namespace VoiceCore {

bool ShortcutStartPolicy::shouldAttempt(bool tapEnabled, bool listenPreflight, bool axTrusted,
                                        bool explicitRequest) {
    auto attempt = [this] {
        attempted_ = true;
        return true;
    };
    if (listenPreflight && !previousListen_) {
        // Listen access has just appeared.
        previousListen_ = true;
        previousAX_ = axTrusted;
        return tapEnabled ? false : attempt();
    }
    if (axTrusted) {
        const bool wasTrusted = previousAX_;
        previousListen_ = listenPreflight;
        previousAX_ = true;
        if (tapEnabled) return false;
        // Trust that was lost and then regained counts as new: the check in between cleared
        // previousAX_, so wasTrusted is false and another attempt is made.
        if (attempted_ && !explicitRequest && wasTrusted) return false;
        return attempt();
    }
    previousListen_ = listenPreflight;
    previousAX_ = false;
    if (tapEnabled) return false;
    if (attempted_ && !explicitRequest) return false;
    return attempt();
}

}  // namespace VoiceCore
