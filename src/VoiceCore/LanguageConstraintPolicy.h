#pragma once
// The rules that keep local recognition to the languages the user allowed:
// enough usable audio, choosing between two allowed languages from detection
// probabilities, refusing scripts the system never produces, and the fallback
// language after a refusal.
//
//   if (!LanguageConstraintPolicy::usableAudio(samples)) ...
//   auto lang = LanguageConstraintPolicy::select(prefs, probabilities, seconds);  // may throw
//   LanguageConstraintPolicy::validateOutput(text);                               // may throw
//
// Stateless; may be called from any thread.

#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "VoiceCore/RecognitionLanguage.h"

namespace VoiceCore {

enum class LanguageConstraintError {
    insufficientAudio,
    selectionRequired,
    mixedLanguages,
    qwenSelectionRequired,  // reserved: nothing raises it
    unexpectedScript,
};

template <>
struct EnumRawValues<LanguageConstraintError> {
    static constexpr std::string_view typeName = "LanguageConstraintError";
    static constexpr std::array<std::pair<LanguageConstraintError, std::string_view>, 5> cases{{
        {LanguageConstraintError::insufficientAudio, "insufficientAudio"},
        {LanguageConstraintError::selectionRequired, "selectionRequired"},
        {LanguageConstraintError::mixedLanguages, "mixedLanguages"},
        {LanguageConstraintError::qwenSelectionRequired, "qwenSelectionRequired"},
        {LanguageConstraintError::unexpectedScript, "unexpectedScript"},
    }};
};

// The Japanese sentence shown to the user.
std::string_view errorDescription(LanguageConstraintError error);

// Thrown by the policy's refusing functions; what() is the Japanese description.
class LanguageConstraintException : public std::runtime_error {
public:
    explicit LanguageConstraintException(LanguageConstraintError error);
    LanguageConstraintError error() const noexcept { return error_; }

private:
    LanguageConstraintError error_;
};

namespace LanguageConstraintPolicy {

// Language code ("ja", "en", and whatever else a detector reports) to probability.
using LanguageProbabilities = std::map<std::string, float, std::less<>>;

// At least 4,000 samples, all finite, mean square at least 1e-6.
bool usableAudio(std::span<const float> samples);

// One allowed language: primary. Two: the one the probabilities support, or
// throws LanguageConstraintException(selectionRequired). `durationSeconds` is
// the length of the judged audio.
RecognitionLanguage select(const RecognitionLanguagePreferences& preferences,
                           const LanguageProbabilities& probabilities, double durationSeconds);

// Throws LanguageConstraintException(unexpectedScript) at the first Hangul,
// Cyrillic or Arabic scalar. Invalid UTF-8 bytes are not scalars and pass.
void validateOutput(std::string_view text);

std::optional<RecognitionLanguage> fallbackLanguage(LanguageConstraintError after,
                                                    const RecognitionLanguagePreferences& preferences);

}  // namespace LanguageConstraintPolicy
}  // namespace VoiceCore
