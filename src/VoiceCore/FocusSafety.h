#pragma once
// Compares the focused element captured with the insertion target against the
// one focused now and decides whether inserting into the current focus is
// safe, and if not, why. Pure; callable from any thread.
//
//   auto decision = FocusSafety::evaluate(captured, current);
//   if (!decision.allowed) refuse(rawValue(decision.reason));

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "VoiceCore/Json.h"

namespace VoiceCore {

struct FocusSnapshot {
    std::int32_t processID = 0;
    std::optional<std::string> bundleID;
    std::optional<std::string> windowID;
    std::optional<std::string> elementID;
    std::optional<std::string> role;
    bool isSecure = false;
    bool isKnownEditable = false;
    bool isTerminal = false;

    friend bool operator==(const FocusSnapshot&, const FocusSnapshot&) = default;
};

enum class FocusSafetyReason { safe, missingSnapshot, secureField, terminal, unknownTarget, nonEditable, targetChanged };

template <>
struct EnumRawValues<FocusSafetyReason> {
    static constexpr std::string_view typeName = "FocusSafetyReason";
    static constexpr std::array<std::pair<FocusSafetyReason, std::string_view>, 7> cases{{
        {FocusSafetyReason::safe, "safe"},
        {FocusSafetyReason::missingSnapshot, "missingSnapshot"},
        {FocusSafetyReason::secureField, "secureField"},
        {FocusSafetyReason::terminal, "terminal"},
        {FocusSafetyReason::unknownTarget, "unknownTarget"},
        {FocusSafetyReason::nonEditable, "nonEditable"},
        {FocusSafetyReason::targetChanged, "targetChanged"},
    }};
};

// The JSON form of a reason is its raw value; any other string fails.
inline JsonValue toJson(FocusSafetyReason reason) { return json::enumValue(reason); }
inline FocusSafetyReason focusSafetyReasonFromJson(const JsonValue& value) {
    return json::decodeEnum<FocusSafetyReason>(value, {});
}

struct FocusDecision {
    bool allowed = false;
    FocusSafetyReason reason = FocusSafetyReason::missingSnapshot;

    explicit FocusDecision(FocusSafetyReason reason) : allowed(reason == FocusSafetyReason::safe), reason(reason) {}
    friend bool operator==(const FocusDecision&, const FocusDecision&) = default;
};

namespace FocusSafety {
FocusDecision evaluate(const std::optional<FocusSnapshot>& start, const std::optional<FocusSnapshot>& current);
}

}  // namespace VoiceCore
