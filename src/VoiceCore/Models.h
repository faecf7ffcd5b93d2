#pragma once
// The fixed choices and outcomes shared by the whole system: the recogniser
// (EngineID), model release (MemoryPolicy), recording-key use (RecordingMode),
// dictionary-entry origin (DictionaryOrigin) and delivery outcome (InsertionResult).
//
//   auto e = VoiceCore::fromRawValue<VoiceCore::EngineID>("whisperTurbo");
//   VoiceCore::displayName(*e);                    // "Whisper large-v3-turbo"
//   VoiceCore::cleanupDelay(MemoryPolicy::auto3min, lastUse, now, false);
//
// Also the records of the dictionary and the history (DictionaryEntry,
// DictionaryApplication, TranscriptRecord), whose JSON form is stored by the
// local store row by row: keys in field order, absent optionals left out,
// present ones written even when empty.
//
// Each enumeration is stored as its case name (rawValue / fromRawValue, Json.h).
// All functions are pure and may be called from any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

// The two cloud services. Their display names, default models and endpoints
// live with the cloud formats (CloudRecognition.h); the case list is here
// because EngineID names the provider it stands for.
enum class CloudProvider { soniox, openAICompatible };

enum class EngineID { qwen06, qwen17, whisperTurbo, soniox, openAICompatible, gemini };

enum class MemoryPolicy { auto3min, keepLoaded, everySession };

enum class RecordingMode { hold, toggle };

// Deliberately has no list of all cases.
enum class DictionaryOrigin { manual, learned };

enum class InsertionResult {
    notAttempted,
    inserted,
    pasteSentUnverified,
    keyboardSentUnverified,
    copyOnly,
    copied,
    blocked,
    failed,
    cancelled,
};

template <>
struct EnumRawValues<CloudProvider> {
    static constexpr std::string_view typeName = "CloudProvider";
    static constexpr std::array<std::pair<CloudProvider, std::string_view>, 2> cases{{
        {CloudProvider::soniox, "soniox"},
        {CloudProvider::openAICompatible, "openAICompatible"},
    }};
};

template <>
struct EnumRawValues<EngineID> {
    static constexpr std::string_view typeName = "EngineID";
    static constexpr std::array<std::pair<EngineID, std::string_view>, 6> cases{{
        {EngineID::qwen06, "qwen06"},
        {EngineID::qwen17, "qwen17"},
        {EngineID::whisperTurbo, "whisperTurbo"},
        {EngineID::soniox, "soniox"},
        {EngineID::openAICompatible, "openAICompatible"},
        {EngineID::gemini, "gemini"},
    }};
};

template <>
struct EnumRawValues<MemoryPolicy> {
    static constexpr std::string_view typeName = "MemoryPolicy";
    static constexpr std::array<std::pair<MemoryPolicy, std::string_view>, 3> cases{{
        {MemoryPolicy::auto3min, "auto3min"},
        {MemoryPolicy::keepLoaded, "keepLoaded"},
        {MemoryPolicy::everySession, "everySession"},
    }};
};

template <>
struct EnumRawValues<RecordingMode> {
    static constexpr std::string_view typeName = "RecordingMode";
    static constexpr std::array<std::pair<RecordingMode, std::string_view>, 2> cases{{
        {RecordingMode::hold, "hold"},
        {RecordingMode::toggle, "toggle"},
    }};
};

template <>
struct EnumRawValues<DictionaryOrigin> {
    static constexpr std::string_view typeName = "DictionaryOrigin";
    static constexpr std::array<std::pair<DictionaryOrigin, std::string_view>, 2> cases{{
        {DictionaryOrigin::manual, "manual"},
        {DictionaryOrigin::learned, "learned"},
    }};
};

template <>
struct EnumRawValues<InsertionResult> {
    static constexpr std::string_view typeName = "InsertionResult";
    static constexpr std::array<std::pair<InsertionResult, std::string_view>, 9> cases{{
        {InsertionResult::notAttempted, "notAttempted"},
        {InsertionResult::inserted, "inserted"},
        {InsertionResult::pasteSentUnverified, "pasteSentUnverified"},
        {InsertionResult::keyboardSentUnverified, "keyboardSentUnverified"},
        {InsertionResult::copyOnly, "copyOnly"},
        {InsertionResult::copied, "copied"},
        {InsertionResult::blocked, "blocked"},
        {InsertionResult::failed, "failed"},
        {InsertionResult::cancelled, "cancelled"},
    }};
};

// --- EngineID ---------------------------------------------------------------

std::string_view displayName(EngineID engine);
// List identifier for the views; equals the raw value.
inline std::string_view id(EngineID engine) { return rawValue(engine); }
bool isQwen(EngineID engine);
// False for the retired gemini.
bool isCloud(EngineID engine);
std::optional<CloudProvider> cloudProvider(EngineID engine);
bool isRetired(EngineID engine);
// The local engines in listing order: whisperTurbo, qwen06, qwen17.
const std::vector<EngineID>& engineSelectionOrder();

// --- MemoryPolicy -----------------------------------------------------------

std::string_view displayName(MemoryPolicy policy);
inline std::string_view id(MemoryPolicy policy) { return rawValue(policy); }

// The moment from which the model may be released; none while a session is
// active or under keepLoaded.
std::optional<Date> cleanupDeadline(MemoryPolicy policy, Date lastUse, bool sessionActive);
// True when `now` is at or after the deadline.
bool shouldUnload(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive);
// Seconds from `now` to the deadline, never below 0; none means schedule no release.
std::optional<double> cleanupDelay(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive);

// --- RecordingMode ----------------------------------------------------------

std::string_view displayName(RecordingMode mode);
inline std::string_view id(RecordingMode mode) { return rawValue(mode); }

// --- Records ----------------------------------------------------------------

struct DictionaryEntry {
    UUID id;
    std::string reading;      // as the recogniser writes it; may be empty or blank (the pipeline skips those)
    std::string replacement;  // what to write instead
    std::string category;
    bool enabled = true;
    std::optional<DictionaryOrigin> origin;  // absent: not recorded, counts as not learned

    bool isLearned() const { return origin == DictionaryOrigin::learned; }

    JsonValue toJSON() const;
    // Throws JsonDecodingError on a missing or mistyped required key, a bad
    // "id" or an unknown "origin".
    static DictionaryEntry fromJSON(const JsonValue& value);

    friend bool operator==(const DictionaryEntry&, const DictionaryEntry&) = default;
};

struct DictionaryApplication {
    UUID entryID;
    std::string reading;  // trimmed, as the pipeline matched it
    std::string replacement;
    std::int64_t occurrences = 1;

    JsonValue toJSON() const;
    static DictionaryApplication fromJSON(const JsonValue& value);

    friend bool operator==(const DictionaryApplication&, const DictionaryApplication&) = default;
};

struct TranscriptRecord {
    UUID id;
    Date startedAt;
    Date finishedAt;
    std::string rawText;
    std::string normalizedText;
    std::string finalText;
    std::optional<std::string> sourceAppBundleID;
    std::optional<std::string> sourceAppName;
    EngineID engine = EngineID::whisperTurbo;
    std::string modelPath;
    double processingMilliseconds = 0;
    std::vector<DictionaryApplication> appliedDictionaryEntries;
    std::optional<std::string> errorMessage;
    InsertionResult insertionResult = InsertionResult::notAttempted;
    // The final text when the record was built; kept when finalText is edited later.
    std::optional<std::string> initialFinalText;

    // Throws JsonEncodingError when a date or processingMilliseconds is not finite.
    JsonValue toJSON() const;
    static TranscriptRecord fromJSON(const JsonValue& value);

    friend bool operator==(const TranscriptRecord&, const TranscriptRecord&) = default;
};

}  // namespace VoiceCore
