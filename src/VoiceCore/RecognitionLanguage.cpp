/*
 * Turns a first and an optional second language into what the recognisers and the settings record
 * need: a list of codes, a single language name as a hint, or JSON. Values arise in two ways: the
 * constructor drops a second language equal to the first, while decoding keeps it so that a record
 * is written back as it was read.
 */
#include "VoiceCore/RecognitionLanguage.h"

namespace VoiceCore {

std::string_view label(RecognitionLanguage language) {
    switch (language) {
    case RecognitionLanguage::japanese: return "日本語";
    case RecognitionLanguage::english: return "English";
    }
    return {};
}

std::string_view qwenName(RecognitionLanguage language) {
    switch (language) {
    case RecognitionLanguage::japanese: return "Japanese";
    case RecognitionLanguage::english: return "English";
    }
    return {};
}

RecognitionLanguagePreferences::RecognitionLanguagePreferences(RecognitionLanguage primaryLanguage,
                                                               std::optional<RecognitionLanguage> secondaryLanguage)
    : primary(primaryLanguage),
      secondary(secondaryLanguage && *secondaryLanguage != primaryLanguage ? secondaryLanguage : std::nullopt) {}

RecognitionLanguagePreferences RecognitionLanguagePreferences::stored(RecognitionLanguage primaryLanguage,
                                                                      std::optional<RecognitionLanguage> secondaryLanguage) {
    // The one-argument constructor leaves the second language empty, and setting the field
    // afterwards avoids the duplicate check. Passing both to the constructor would lose a stored
    // ja/ja pair.
    RecognitionLanguagePreferences prefs(primaryLanguage);
    prefs.secondary = secondaryLanguage;
    return prefs;
}

bool RecognitionLanguagePreferences::isAutomatic() const {
    // The comparison is needed because a decoded pair may be equal: ja/ja is not automatic, so
    // qwenHint still names Japanese.
    return secondary && *secondary != primary;
}

std::vector<std::string> RecognitionLanguagePreferences::allowedWhisperCodes() const {
    std::vector<std::string> codes{std::string(rawValue(primary))};
    if (secondary) codes.emplace_back(rawValue(*secondary));
    return codes;
}

std::optional<std::string> RecognitionLanguagePreferences::qwenHint() const {
    if (isAutomatic()) return std::nullopt;
    return std::string(qwenName(primary));
}

RecognitionLanguagePreferences RecognitionLanguagePreferences::changingPrimary(RecognitionLanguage newPrimary) const {
    std::optional<RecognitionLanguage> next = secondary;
    // With ja/en, choosing en gives en/ja, so neither language is lost; with ja alone, the result
    // is en alone.
    if (secondary && *secondary == newPrimary) next = primary;
    return RecognitionLanguagePreferences(newPrimary, next);
}

JsonValue RecognitionLanguagePreferences::toJSON() const {
    JsonValue obj = JsonValue::object();
    obj["primary"] = json::enumValue(primary);
    if (secondary) obj["secondary"] = json::enumValue(*secondary);
    return obj;
}

RecognitionLanguagePreferences RecognitionLanguagePreferences::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    return stored(json::requireEnum<RecognitionLanguage>(value, "primary"),
                  json::optionalEnum<RecognitionLanguage>(value, "secondary"));
}

}  // namespace VoiceCore
