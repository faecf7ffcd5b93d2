#pragma once
// What this launch has seen of the two permissions the recording key needs,
// and the status texts and review flags derived from it.

#include <string>

namespace VoiceCore {

struct PermissionEvidence {
    bool listenPreflight = false;
    bool accessibilityTrusted = false;
    bool keyboardTapEnabled = false;
    bool recordingKeyObserved = false;

    bool needsAccessibilityReview() const { return !accessibilityTrusted; }
    // The preflight alone never clears the review: only a running tap does.
    bool needsInputReview() const { return !keyboardTapEnabled; }
    bool needsRecovery() const { return needsAccessibilityReview() || needsInputReview(); }

    std::string inputStatus() const;
    std::string accessibilityStatus() const;

    friend bool operator==(const PermissionEvidence&, const PermissionEvidence&) = default;
};

}  // namespace VoiceCore
