#pragma once
// The languages the system recognises (Japanese, English) and the user's choice
// of a first and an optional second language, with their stored JSON form
// (inside the settings record).
//
//   RecognitionLanguagePreferences prefs(RecognitionLanguage::japanese, RecognitionLanguage::english);
//   prefs.isAutomatic();            // true: the recogniser chooses between ja and en
//   prefs.allowedWhisperCodes();    // {"ja", "en"}
//
// Pure values; may be used from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/Json.h"

namespace VoiceCore {

enum class RecognitionLanguage { japanese, english };

template <>
struct EnumRawValues<RecognitionLanguage> {
    static constexpr std::string_view typeName = "RecognitionLanguage";
    static constexpr std::array<std::pair<RecognitionLanguage, std::string_view>, 2> cases{{
        {RecognitionLanguage::japanese, "ja"},
        {RecognitionLanguage::english, "en"},
    }};
};

// "日本語" / "English".
std::string_view label(RecognitionLanguage language);
// The Qwen3-ASR language name: "Japanese" / "English".
std::string_view qwenName(RecognitionLanguage language);

struct RecognitionLanguagePreferences {
    RecognitionLanguage primary = RecognitionLanguage::japanese;
    // Empty means one language only. Values decoded from JSON may hold a
    // secondary equal to primary; every derived property treats that as empty.
    std::optional<RecognitionLanguage> secondary;

    RecognitionLanguagePreferences() = default;
    // Keeps `secondary` only when it is set and differs from `primary`.
    explicit RecognitionLanguagePreferences(RecognitionLanguage primary,
                                            std::optional<RecognitionLanguage> secondary = std::nullopt);

    // Exactly as given, without the constructor's rule (the decoder's path).
    static RecognitionLanguagePreferences stored(RecognitionLanguage primary,
                                                 std::optional<RecognitionLanguage> secondary);

    bool isAutomatic() const;
    // Primary's code, then secondary's when set (twice when equal to primary).
    std::vector<std::string> allowedWhisperCodes() const;
    // qwenName of primary for one language; none when two are allowed.
    std::optional<std::string> qwenHint() const;
    // New first language; a secondary equal to it swaps with the old primary.
    RecognitionLanguagePreferences changingPrimary(RecognitionLanguage newPrimary) const;

    JsonValue toJSON() const;
    // Throws JsonDecodingError: "primary" missing or not "ja"/"en", or "secondary" unknown.
    static RecognitionLanguagePreferences fromJSON(const JsonValue& value);

    friend bool operator==(const RecognitionLanguagePreferences&, const RecognitionLanguagePreferences&) = default;
};

}  // namespace VoiceCore
