#pragma once
// The factual trail of one dictation's insertion: one InputDiagnostic per step
// (capture, recognition, re-checks, paste or typing, clipboard restore,
// result) collected in a bounded InputDiagnosticSession.
//
//   InputDiagnosticSession session(getpid(), build);
//   session.append(InputDiagnostic(Stage::capture, Code::captured, trusted));
//   std::string shown = session.prettyJSONText();   // sorted keys, indented
//
// Facts only - flags, accessibility error numbers, process identifiers,
// selection positions, activity counters - never transcript text or the
// content of another application's field. Plain values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/InputActivityTrace.h"
#include "VoiceCore/Json.h"

namespace VoiceCore {

// Marked-text (input-method composition) state of a target.
enum class InputCompositionState { clear, marked, unknown, unsupported };

// One attempt of the insertion layer to find the focused element.
struct FocusedLookupAttempt {
    enum class Source { system, application, applicationAfterPreparation, focusedWindow };

    Source source = Source::system;
    std::int32_t error = 0;  // accessibility error number, 0 = success
    bool elementKnown = false;
    std::optional<bool> ownerMatches;  // absent when not checked
    std::optional<bool> concreteRole;  // absent when not checked

    JsonValue toJSON() const;
    static FocusedLookupAttempt fromJSON(const JsonValue& value);
    friend bool operator==(const FocusedLookupAttempt&, const FocusedLookupAttempt&) = default;
};

// The keyboard input source at the time of typing.
struct InputMethodDiagnostic {
    enum class Kind { keyboardLayout, inputMode, inputMethod, unknown };
    enum class Composition { unknown };

    Kind kind = Kind::unknown;
    std::optional<bool> asciiCapable;  // absent when unknown
    Composition composition = Composition::unknown;

    InputMethodDiagnostic() = default;
    InputMethodDiagnostic(Kind kind, std::optional<bool> asciiCapable) : kind(kind), asciiCapable(asciiCapable) {}

    // Unicode typing is used only through a plain, ASCII-capable keyboard layout.
    bool unicodeRouteVerified() const { return kind == Kind::keyboardLayout && asciiCapable == true; }

    JsonValue toJSON() const;
    static InputMethodDiagnostic fromJSON(const JsonValue& value);
    friend bool operator==(const InputMethodDiagnostic&, const InputMethodDiagnostic&) = default;
};

struct InputDiagnostic {
    enum class Stage {
        capture,
        recognition,
        revalidation,
        axWrite,
        clipboard,
        pasteEvent,
        keyboardEvent,
        result,
    };

    // clipboardUnavailable, clipboardChanged and clipboardWriteFailed are
    // vocabulary that no step records at present; they encode and decode like
    // the others. directInputRequested and axWriteFailed (stage axWrite) are the
    // editable-text route's.
    enum class Code {
        captured,
        recognized,
        recognitionFailed,
        cancelled,
        saved,
        storageFailed,
        automaticInputOff,
        retryRequiresManualInput,
        activityChanged,
        targetMissing,
        axUntrusted,
        emptyText,
        controlText,
        handoffReady,
        targetUnsafe,
        focusChanged,
        focusMatched,
        focusTargetUnsafe,
        focusIdentityMismatch,
        focusSelectionChanged,
        focusElementChanged,
        focusWindowChanged,
        authorizationChanged,
        directInputRequested,
        axWriteFailed,
        clipboardUnavailable,
        clipboardBackupFailed,
        clipboardChanged,
        clipboardWriteFailed,
        pasteEventCreationFailed,
        pasteRequested,
        unicodeInputRequested,
        unicodeEventCreationFailed,
        unicodeTextTooLong,
        multilineTargetRequired,
        eventPostingDenied,
        inputMethodNotVerified,
        retargetedAtDelivery,
        compositionUnknown,
        compositionUnsupported,
        markedTextActive,
        clipboardRestored,
        clipboardExternalChangePreserved,
        clipboardReceiptPending,
        clipboardRestoreFailed,
        clipboardPending,
    };

    enum class InjectionMethod { axSelectedText, commandPaste, unicodeKeyboard };

    // The insertion target as captured. The first sixteen fields come from the
    // capture; the optional ones after them are filled in later.
    struct Target {
        std::int32_t pid = 0;
        bool trusted = false;
        bool textRole = false;
        bool writable = false;
        bool elementKnown = false;
        bool windowKnown = false;
        bool selectionKnown = false;
        bool secure = false;
        bool ownProcess = false;
        bool restrictedApp = false;
        bool permitted = false;
        std::int32_t focusedError = 0;
        std::int32_t windowError = 0;
        std::int32_t rangeError = 0;
        std::optional<std::int64_t> selectionLocation;  // UTF-16 code units
        std::optional<std::int64_t> selectionLength;    // UTF-16 code units
        std::optional<InputCompositionState> compositionState;
        std::optional<std::int32_t> markedRangeError;
        std::optional<std::string> focusedLookupSource;
        std::optional<std::vector<FocusedLookupAttempt>> focusedLookupAttempts;
        std::optional<bool> blindPaste;
        std::optional<bool> accessibilityPreparationSupported;
        std::optional<std::int32_t> accessibilityPreparationError;

        JsonValue toJSON() const;
        static Target fromJSON(const JsonValue& value);
        friend bool operator==(const Target&, const Target&) = default;
    };

    Stage stage = Stage::capture;
    Code code = Code::captured;
    std::optional<bool> automaticInputEnabled;
    std::optional<bool> trusted;
    std::optional<std::int32_t> axError;
    std::optional<bool> eventPostingAllowed;
    std::optional<Target> target;
    std::optional<std::uint64_t> activityAtCapture;   // input-activity epoch at capture
    std::optional<std::uint64_t> activityAtDelivery;  // input-activity epoch at delivery
    std::optional<InputActivityReport> activityReport;
    std::optional<InputMethodDiagnostic> inputMethod;
    std::optional<InputCompositionState> currentComposition;
    std::optional<InjectionMethod> injectionMethod;  // derived from the code at construction

    InputDiagnostic(Stage stage, Code code, std::optional<bool> trusted = std::nullopt,
                    std::optional<std::int32_t> axError = std::nullopt, std::optional<Target> target = std::nullopt,
                    std::optional<bool> eventPostingAllowed = std::nullopt,
                    std::optional<bool> automaticInputEnabled = std::nullopt,
                    std::optional<std::uint64_t> activityAtCapture = std::nullopt,
                    std::optional<std::uint64_t> activityAtDelivery = std::nullopt);

    static std::optional<InjectionMethod> injectionMethodFor(Code code);

    JsonValue toJSON() const;
    static InputDiagnostic fromJSON(const JsonValue& value);
    friend bool operator==(const InputDiagnostic&, const InputDiagnostic&) = default;
};

// The events of one dictation: at most 32, always keeping the first.
struct InputDiagnosticSession {
    static constexpr std::size_t maximumEvents = 32;

    UUID id;
    Date startedAt;
    std::int32_t processID = 0;
    std::string build;

    // A fresh random identifier and the current time.
    InputDiagnosticSession(std::int32_t processID, std::string build);
    InputDiagnosticSession(UUID id, Date startedAt, std::int32_t processID, std::string build,
                           std::vector<InputDiagnostic> events = {});

    // At 32 events or more (a decoded session may hold more), drops the second
    // event before adding: the first stays, and the session never grows.
    void append(InputDiagnostic event);
    // Read-only, so that only append() adds and the limit holds.
    const std::vector<InputDiagnostic>& events() const { return events_; }

    // Field order; "startedAt" as ISO-8601 UTC text without fractional seconds
    // (seconds since 2001 for a date outside years 0000-9999). Throws
    // JsonEncodingError for a non-finite date.
    JsonValue toJSON() const;
    // Reads the ISO-8601 text (or seconds since 2001 as a number); keeps every
    // event, also beyond 32.
    static InputDiagnosticSession fromJSON(const JsonValue& value);
    // The form shown to the user: keys sorted alphabetically, indented.
    // Throws JsonEncodingError also for text that is not UTF-8.
    std::string prettyJSONText() const;

    friend bool operator==(const InputDiagnosticSession&, const InputDiagnosticSession&) = default;

private:
    std::vector<InputDiagnostic> events_;
};

template <>
struct EnumRawValues<InputDiagnostic::Stage> {
    using S = InputDiagnostic::Stage;
    static constexpr std::string_view typeName = "InputDiagnostic.Stage";
    static constexpr std::array<std::pair<S, std::string_view>, 8> cases{{
        {S::capture, "capture"},
        {S::recognition, "recognition"},
        {S::revalidation, "revalidation"},
        {S::axWrite, "axWrite"},
        {S::clipboard, "clipboard"},
        {S::pasteEvent, "pasteEvent"},
        {S::keyboardEvent, "keyboardEvent"},
        {S::result, "result"},
    }};
};

template <>
struct EnumRawValues<InputDiagnostic::Code> {
    using C = InputDiagnostic::Code;
    static constexpr std::string_view typeName = "InputDiagnostic.Code";
    static constexpr std::array<std::pair<C, std::string_view>, 46> cases{{
        {C::captured, "captured"},
        {C::recognized, "recognized"},
        {C::recognitionFailed, "recognitionFailed"},
        {C::cancelled, "cancelled"},
        {C::saved, "saved"},
        {C::storageFailed, "storageFailed"},
        {C::automaticInputOff, "automaticInputOff"},
        {C::retryRequiresManualInput, "retryRequiresManualInput"},
        {C::activityChanged, "activityChanged"},
        {C::targetMissing, "targetMissing"},
        {C::axUntrusted, "axUntrusted"},
        {C::emptyText, "emptyText"},
        {C::controlText, "controlText"},
        {C::handoffReady, "handoffReady"},
        {C::targetUnsafe, "targetUnsafe"},
        {C::focusChanged, "focusChanged"},
        {C::focusMatched, "focusMatched"},
        {C::focusTargetUnsafe, "focusTargetUnsafe"},
        {C::focusIdentityMismatch, "focusIdentityMismatch"},
        {C::focusSelectionChanged, "focusSelectionChanged"},
        {C::focusElementChanged, "focusElementChanged"},
        {C::focusWindowChanged, "focusWindowChanged"},
        {C::authorizationChanged, "authorizationChanged"},
        {C::directInputRequested, "directInputRequested"},
        {C::axWriteFailed, "axWriteFailed"},
        {C::clipboardUnavailable, "clipboardUnavailable"},
        {C::clipboardBackupFailed, "clipboardBackupFailed"},
        {C::clipboardChanged, "clipboardChanged"},
        {C::clipboardWriteFailed, "clipboardWriteFailed"},
        {C::pasteEventCreationFailed, "pasteEventCreationFailed"},
        {C::pasteRequested, "pasteRequested"},
        {C::unicodeInputRequested, "unicodeInputRequested"},
        {C::unicodeEventCreationFailed, "unicodeEventCreationFailed"},
        {C::unicodeTextTooLong, "unicodeTextTooLong"},
        {C::multilineTargetRequired, "multilineTargetRequired"},
        {C::eventPostingDenied, "eventPostingDenied"},
        {C::inputMethodNotVerified, "inputMethodNotVerified"},
        {C::retargetedAtDelivery, "retargetedAtDelivery"},
        {C::compositionUnknown, "compositionUnknown"},
        {C::compositionUnsupported, "compositionUnsupported"},
        {C::markedTextActive, "markedTextActive"},
        {C::clipboardRestored, "clipboardRestored"},
        {C::clipboardExternalChangePreserved, "clipboardExternalChangePreserved"},
        {C::clipboardReceiptPending, "clipboardReceiptPending"},
        {C::clipboardRestoreFailed, "clipboardRestoreFailed"},
        {C::clipboardPending, "clipboardPending"},
    }};
};

template <>
struct EnumRawValues<InputDiagnostic::InjectionMethod> {
    using M = InputDiagnostic::InjectionMethod;
    static constexpr std::string_view typeName = "InputDiagnostic.InjectionMethod";
    static constexpr std::array<std::pair<M, std::string_view>, 3> cases{{
        {M::axSelectedText, "axSelectedText"},
        {M::commandPaste, "commandPaste"},
        {M::unicodeKeyboard, "unicodeKeyboard"},
    }};
};

template <>
struct EnumRawValues<InputCompositionState> {
    using S = InputCompositionState;
    static constexpr std::string_view typeName = "InputCompositionState";
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::clear, "clear"},
        {S::marked, "marked"},
        {S::unknown, "unknown"},
        {S::unsupported, "unsupported"},
    }};
};

template <>
struct EnumRawValues<FocusedLookupAttempt::Source> {
    using S = FocusedLookupAttempt::Source;
    static constexpr std::string_view typeName = "FocusedLookupAttempt.Source";
    static constexpr std::array<std::pair<S, std::string_view>, 4> cases{{
        {S::system, "system"},
        {S::application, "application"},
        {S::applicationAfterPreparation, "applicationAfterPreparation"},
        {S::focusedWindow, "focusedWindow"},
    }};
};

template <>
struct EnumRawValues<InputMethodDiagnostic::Kind> {
    using K = InputMethodDiagnostic::Kind;
    static constexpr std::string_view typeName = "InputMethodDiagnostic.Kind";
    static constexpr std::array<std::pair<K, std::string_view>, 4> cases{{
        {K::keyboardLayout, "keyboardLayout"},
        {K::inputMode, "inputMode"},
        {K::inputMethod, "inputMethod"},
        {K::unknown, "unknown"},
    }};
};

template <>
struct EnumRawValues<InputMethodDiagnostic::Composition> {
    using C = InputMethodDiagnostic::Composition;
    static constexpr std::string_view typeName = "InputMethodDiagnostic.Composition";
    static constexpr std::array<std::pair<C, std::string_view>, 1> cases{{
        {C::unknown, "unknown"},
    }};
};

// ISO-8601 internet date-time in UTC without fraction ("2026-12-15T03:25:43Z"),
// fractional seconds dropped. nullopt for a non-finite date or a year outside 0000-9999.
std::optional<std::string> iso8601Text(Date date);
std::optional<Date> dateFromISO8601(std::string_view text);

}  // namespace VoiceCore
