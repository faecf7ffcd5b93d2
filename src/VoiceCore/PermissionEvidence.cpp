/*
 * Chooses the status text for each permission from the evidence flags, testing the strongest
 * first.
 */
#include "VoiceCore/PermissionEvidence.h"

namespace VoiceCore {

namespace {
constexpr const char* unconfirmed = "この起動では未確認";
}

std::string PermissionEvidence::inputStatus() const {
    if (keyboardTapEnabled && recordingKeyObserved) return "録音キー検出済み";
    if (keyboardTapEnabled) return "キー監視有効";
    // The preflight matters only here, with the tap off.
    if (listenPreflight) return "OS判定あり・キー監視停止";
    return unconfirmed;
}

std::string PermissionEvidence::accessibilityStatus() const {
    return accessibilityTrusted ? "許可確認済み" : unconfirmed;
}

}  // namespace VoiceCore
