/*
 * Gives the enumerations their display texts, works out when a loaded model may be released, and
 * turns dictionary and history records into JSON objects and back. The release rule sits in
 * cleanupDeadline alone; shouldUnload and cleanupDelay compare its result with the current time,
 * so they cannot disagree about the moment. The record codecs nest, with TranscriptRecord writing
 * and reading its applied entries through DictionaryApplication. Each toJSON and its fromJSON must
 * use the same keys, and must agree on which of them may be absent.
 */
#include "VoiceCore/Models.h"

#include <algorithm>

namespace VoiceCore {

std::string_view displayName(EngineID engine) {
    switch (engine) {
    case EngineID::qwen06: return "Qwen3-ASR 0.6B";
    case EngineID::qwen17: return "Qwen3-ASR 1.7B";
    case EngineID::whisperTurbo: return "Whisper large-v3-turbo";
    case EngineID::soniox: return "Soniox";
    case EngineID::openAICompatible: return "OpenAI 互換 API";
    case EngineID::gemini: return "Gemini（提供終了）";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled cases can point here when an engine is added.
    return {};
}

bool isQwen(EngineID engine) {
    return engine == EngineID::qwen06 || engine == EngineID::qwen17;
}

// Derived from cloudProvider, so the two answers always match and a new cloud engine needs its
// case only there.
bool isCloud(EngineID engine) {
    return cloudProvider(engine).has_value();
}

std::optional<CloudProvider> cloudProvider(EngineID engine) {
    switch (engine) {
    case EngineID::soniox: return CloudProvider::soniox;
    case EngineID::openAICompatible: return CloudProvider::openAICompatible;
    // Covers the local engines and gemini. An engine added later also lands here, and so counts as
    // not cloud, until it gets a case of its own.
    default: return std::nullopt;
    }
}

bool isRetired(EngineID engine) {
    return engine == EngineID::gemini;
}

const std::vector<EngineID>& engineSelectionOrder() {
    // Built once on the first call, which C++ makes safe across threads. The returned reference
    // therefore stays valid for later callers.
    static const std::vector<EngineID> order{EngineID::whisperTurbo, EngineID::qwen06, EngineID::qwen17};
    return order;
}

std::string_view displayName(MemoryPolicy policy) {
    switch (policy) {
    case MemoryPolicy::auto3min: return "3分後に解放";
    case MemoryPolicy::keepLoaded: return "モデルを保持";
    case MemoryPolicy::everySession: return "毎回解放";
    }
    return {};
}

std::optional<Date> cleanupDeadline(MemoryPolicy policy, Date lastUse, bool sessionActive) {
    // An active session outranks the policy, so even everySession gives no deadline while one is
    // running.
    if (sessionActive) return std::nullopt;
    switch (policy) {
    case MemoryPolicy::keepLoaded: return std::nullopt;
    // A last use at 12:00:00 gives a deadline of 12:03:00, and each later use moves it on.
    case MemoryPolicy::auto3min: return lastUse.addingSeconds(180);
    // The deadline is the last use itself, so once the session has ended shouldUnload is true for
    // any now not before it and cleanupDelay gives 0.
    case MemoryPolicy::everySession: return lastUse;
    }
    return std::nullopt;
}

bool shouldUnload(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive) {
    const auto deadline = cleanupDeadline(policy, lastUse, sessionActive);
    // The test for a deadline comes first because dereferencing an empty optional is undefined;
    // without a deadline the answer is false.
    return deadline && now >= *deadline;
}

std::optional<double> cleanupDelay(MemoryPolicy policy, Date lastUse, Date now, bool sessionActive) {
    const auto deadline = cleanupDeadline(policy, lastUse, sessionActive);
    if (!deadline) return std::nullopt;
    // Under auto3min with a last use at second 100, now at 250 gives 280 - 250 = 30. At 400 the
    // difference is -120, which becomes 0, so an overdue release is due at once.
    return std::max(0.0, deadline->secondsSince(now));
}

std::string_view displayName(RecordingMode mode) {
    switch (mode) {
    case RecordingMode::hold: return "押している間録音";
    case RecordingMode::toggle: return "押して録音・停止";
    }
    return {};
}

// --- Records ----------------------------------------------------------------

namespace {

void putOptional(JsonValue& obj, const char* key, const std::optional<std::string>& value) {
    if (value) obj[key] = *value;
}

}  // namespace

JsonValue DictionaryEntry::toJSON() const {
    JsonValue obj = JsonValue::object();
    obj["id"] = json::uuid(id);
    obj["reading"] = reading;
    obj["replacement"] = replacement;
    obj["category"] = category;
    obj["enabled"] = enabled;
    if (origin) obj["origin"] = json::enumValue(*origin);
    return obj;
}

DictionaryEntry DictionaryEntry::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    // The initialisers run in field order, so when several keys are bad the error concerns the
    // first of them. A missing "origin" is accepted, which matches toJSON leaving it out.
    return DictionaryEntry{
        .id = json::requireUUID(value, "id"),
        .reading = json::requireString(value, "reading"),
        .replacement = json::requireString(value, "replacement"),
        .category = json::requireString(value, "category"),
        .enabled = json::requireBool(value, "enabled"),
        .origin = json::optionalEnum<DictionaryOrigin>(value, "origin"),
    };
}

JsonValue DictionaryApplication::toJSON() const {
    JsonValue obj = JsonValue::object();
    obj["entryID"] = json::uuid(entryID);
    obj["reading"] = reading;
    obj["replacement"] = replacement;
    obj["occurrences"] = occurrences;
    return obj;
}

DictionaryApplication DictionaryApplication::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    return DictionaryApplication{
        .entryID = json::requireUUID(value, "entryID"),
        .reading = json::requireString(value, "reading"),
        .replacement = json::requireString(value, "replacement"),
        .occurrences = json::requireInt64(value, "occurrences"),
    };
}

// A date or duration that cannot be encoded throws partway through. The half-built object is
// dropped with the exception, so a caller gets a whole record or none.
JsonValue TranscriptRecord::toJSON() const {
    JsonValue obj = JsonValue::object();
    obj["id"] = json::uuid(id);
    obj["startedAt"] = json::date(startedAt, "startedAt");
    obj["finishedAt"] = json::date(finishedAt, "finishedAt");
    obj["rawText"] = rawText;
    obj["normalizedText"] = normalizedText;
    obj["finalText"] = finalText;
    putOptional(obj, "sourceAppBundleID", sourceAppBundleID);
    putOptional(obj, "sourceAppName", sourceAppName);
    obj["engine"] = json::enumValue(engine);
    obj["modelPath"] = modelPath;
    obj["processingMilliseconds"] = json::number(processingMilliseconds, "processingMilliseconds");
    // Written even when no entry was applied, because fromJSON requires the key and would refuse a
    // record without it.
    JsonValue applied = JsonValue::array();
    for (const auto& a : appliedDictionaryEntries) applied.push_back(a.toJSON());
    obj["appliedDictionaryEntries"] = std::move(applied);
    putOptional(obj, "errorMessage", errorMessage);
    obj["insertionResult"] = json::enumValue(insertionResult);
    putOptional(obj, "initialFinalText", initialFinalText);
    return obj;
}

TranscriptRecord TranscriptRecord::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    // The keys read as optional are exactly those written through putOptional. Making one of them
    // required would refuse records saved without it.
    return TranscriptRecord{
        .id = json::requireUUID(value, "id"),
        .startedAt = json::requireDate(value, "startedAt"),
        .finishedAt = json::requireDate(value, "finishedAt"),
        .rawText = json::requireString(value, "rawText"),
        .normalizedText = json::requireString(value, "normalizedText"),
        .finalText = json::requireString(value, "finalText"),
        .sourceAppBundleID = json::optionalString(value, "sourceAppBundleID"),
        .sourceAppName = json::optionalString(value, "sourceAppName"),
        .engine = json::requireEnum<EngineID>(value, "engine"),
        .modelPath = json::requireString(value, "modelPath"),
        .processingMilliseconds = json::requireDouble(value, "processingMilliseconds"),
        .appliedDictionaryEntries = json::requireArrayOf(value, "appliedDictionaryEntries", DictionaryApplication::fromJSON),
        .errorMessage = json::optionalString(value, "errorMessage"),
        .insertionResult = json::requireEnum<InsertionResult>(value, "insertionResult"),
        .initialFinalText = json::optionalString(value, "initialFinalText"),
    };
}

}  // namespace VoiceCore
