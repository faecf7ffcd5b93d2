/*
 * Accepts or refuses a recording and its transcript under the allowed languages, and turns a
 * refusal into a typed exception that carries a Japanese sentence. The steps keep no state between
 * calls: usableAudio judges the samples, select picks a language from detector probabilities,
 * validateOutput scans the finished text, and fallbackLanguage maps a refusal to a language for
 * another attempt.
 */
#include "VoiceCore/LanguageConstraintPolicy.h"

#include <cmath>
#include <cstdint>

#include <unicode/utf8.h>

namespace VoiceCore {

std::string_view errorDescription(LanguageConstraintError error) {
    switch (error) {
    case LanguageConstraintError::insufficientAudio:
        return "音声が短いか小さすぎるため判定できません。もう一度話してください";
    case LanguageConstraintError::selectionRequired:
        return "設定した言語を確実に判別できません。第一言語を選び、第二言語を「なし」にして再試行してください";
    case LanguageConstraintError::mixedLanguages:
        return "日本語と英語が混在しているため結果を確定していません。言語ごとに分けて録音してください";
    case LanguageConstraintError::qwenSelectionRequired:
        return "Qwenの確定結果では日英の候補限定判定を確認できません。Whisperを選ぶか、第二言語を「なし」にしてください";
    case LanguageConstraintError::unexpectedScript:
        return "設定外の言語を含む可能性があるため、結果を確定していません。言語を選んで再試行してください";
    }
    // Reached only for a value outside the enumerators. Leaving out a default case lets compilers
    // warn when a new enumerator has no sentence.
    return {};
}

LanguageConstraintException::LanguageConstraintException(LanguageConstraintError error)
    : std::runtime_error(std::string(errorDescription(error))), error_(error) {}

namespace LanguageConstraintPolicy {

namespace {

constexpr std::size_t minimumSamples = 4000;
// A mean square of 1e-6 equals an RMS amplitude of 0.001.
constexpr double minimumMeanSquare = 1e-6;
constexpr double minimumDurationSeconds = 0.8;
// Compared with 32-bit probabilities, so they are 32-bit values themselves.
constexpr float minimumBestProbability = 0.35f;
constexpr float confidentSum = 0.8f;
constexpr float minimumShare = 0.7f;
constexpr float sumFloor = 1e-6f;

[[noreturn]] void refuse() {
    throw LanguageConstraintException(LanguageConstraintError::selectionRequired);
}

// An empty result keeps "not reported by the detector" apart from a reported probability of 0.
std::optional<float> probabilityOf(const LanguageProbabilities& map, RecognitionLanguage language) {
    auto it = map.find(rawValue(language));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

}  // namespace

bool usableAudio(std::span<const float> samples) {
    if (samples.size() < minimumSamples) return false;
    double sumOfSquares = 0;
    for (float s : samples) {
        // One infinite sample would lift the mean square over any threshold, so it must be refused
        // here.
        if (!std::isfinite(s)) return false;
        // Summing in double keeps small squares from being rounded away in a long recording.
        const double d = s;
        sumOfSquares += d * d;
    }
    return sumOfSquares / static_cast<double>(samples.size()) >= minimumMeanSquare;
}

RecognitionLanguage select(const RecognitionLanguagePreferences& preferences,
                           const LanguageProbabilities& probabilities, double durationSeconds) {
    if (!preferences.isAutomatic()) return preferences.primary;
    const RecognitionLanguage primary = preferences.primary;
    const RecognitionLanguage secondary = *preferences.secondary;

    // The negated comparison also refuses a NaN duration, which `durationSeconds <
    // minimumDurationSeconds` would let through.
    if (!(durationSeconds >= minimumDurationSeconds) || probabilities.empty()) refuse();

    float top = 0;
    bool first = true;
    for (const auto& [code, p] : probabilities) {
        // This covers languages outside the allowed pair too: a single malformed entry makes the
        // whole detection unusable.
        if (!std::isfinite(p) || p < 0.0f || p > 1.0f) refuse();
        if (first || p > top) top = p;
        first = false;
    }

    // The most likely language overall must be one of the allowed two.
    const auto pPrimary = probabilityOf(probabilities, primary);
    const auto pSecondary = probabilityOf(probabilities, secondary);
    // Exact comparison works because top is a copy of one of the map's own values. With ja 0.4, en
    // 0.1 and zh 0.5 this refuses; an allowed language that ties with zh passes.
    if (!(pPrimary && *pPrimary == top) && !(pSecondary && *pSecondary == top)) refuse();

    const float a = pPrimary.value_or(0.0f);
    const float b = pSecondary.value_or(0.0f);
    // Ties keep primary first.
    const RecognitionLanguage best = b > a ? secondary : primary;
    const float p = b > a ? b : a;

    if (p < minimumBestProbability) refuse();
    const float sum = a + b;
    // Together the two languages explain nearly everything, so the larger wins even narrowly: 0.5
    // and 0.35 sum to 0.85.
    if (sum >= confidentSum) return best;
    const float share = p / (sum <= sumFloor ? sumFloor : sum);
    // Below that sum the winner must dominate the pair. 0.5 against 0.1 has a share of about 0.83
    // and passes; 0.4 against 0.3 has about 0.57 and is refused.
    if (share >= minimumShare) return best;
    refuse();
}

void validateOutput(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the bad bytes, so skipping them cannot stall the loop.
        if (c < 0) continue;
        // The first four ranges are Hangul (letters and syllables), then Cyrillic, then Arabic.
        // Kana, Han and Latin text lie outside them.
        const bool refused = (c >= 0x1100 && c <= 0x11FF) || (c >= 0xA960 && c <= 0xA97F) ||
                             (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7FF) ||
                             (c >= 0x0400 && c <= 0x052F) || (c >= 0x0600 && c <= 0x06FF);
        if (refused) throw LanguageConstraintException(LanguageConstraintError::unexpectedScript);
    }
}

// Gives the primary language for refusals about choosing a language, which a fixed language can
// settle, and nothing for unusable audio or an unexpected script.
std::optional<RecognitionLanguage> fallbackLanguage(LanguageConstraintError after,
                                                    const RecognitionLanguagePreferences& preferences) {
    switch (after) {
    case LanguageConstraintError::selectionRequired:
    case LanguageConstraintError::mixedLanguages:
    case LanguageConstraintError::qwenSelectionRequired:
        return preferences.primary;
    case LanguageConstraintError::insufficientAudio:
    case LanguageConstraintError::unexpectedScript:
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace LanguageConstraintPolicy
}  // namespace VoiceCore
