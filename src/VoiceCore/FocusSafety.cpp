/*
 * Two snapshots pass through a fixed series of tests, and the first that fails names the reason.
 * The order therefore ranks the refusals: a secure field without a window ID is reported as
 * secureField, not unknownTarget. Both snapshots must pass each test on their own before their
 * identities are compared.
 */
#include "VoiceCore/FocusSafety.h"

#include <set>

#include "VoiceCore/TextTrimming.h"

namespace VoiceCore {

namespace {

const std::set<std::string, std::less<>>& editableRoles() {
    static const std::set<std::string, std::less<>> roles = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
    return roles;
}

bool present(const std::optional<std::string>& text) { return text && !TextTrimming::isBlank(*text); }

bool isIdentified(const FocusSnapshot& s) {
    return s.processID > 0 && present(s.bundleID) && present(s.windowID) && present(s.elementID) && present(s.role);
}

bool isEditable(const FocusSnapshot& s) { return s.isKnownEditable && s.role && editableRoles().contains(*s.role); }

bool hasSecureRole(const FocusSnapshot& s) { return s.role == "AXSecureTextField"; }

}  // namespace

FocusDecision FocusSafety::evaluate(const std::optional<FocusSnapshot>& start,
                                    const std::optional<FocusSnapshot>& current) {
    using R = FocusSafetyReason;
    if (!start || !current) return FocusDecision(R::missingSnapshot);
    const auto& a = *start;
    const auto& b = *current;
    if (a.isSecure || b.isSecure || hasSecureRole(a) || hasSecureRole(b)) return FocusDecision(R::secureField);
    if (a.isTerminal || b.isTerminal) return FocusDecision(R::terminal);
    if (!isIdentified(a) || !isIdentified(b)) return FocusDecision(R::unknownTarget);
    if (!isEditable(a) || !isEditable(b)) return FocusDecision(R::nonEditable);
    // isIdentified has already shown that these optionals hold text. Without that, two absent
    // window IDs would compare equal and count as the same target.
    if (a.processID != b.processID || a.bundleID != b.bundleID || a.windowID != b.windowID ||
        a.elementID != b.elementID || a.role != b.role)
        return FocusDecision(R::targetChanged);
    return FocusDecision(R::safe);
}

}  // namespace VoiceCore
