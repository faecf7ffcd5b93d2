/*
 * Turns pairs of dictated and corrected text into evidence about single replaced terms, and
 * proposes a dictionary entry when enough records agree. observe() has candidate() cut the changed
 * term out, files it under readingKey(), and checks suppression and conflicts before it counts the
 * record. Lookups by reading go through readingKey(), so both containers must hold keys in that
 * form, and fromJSON() converts stored keys again for this reason. Positions inside a text are
 * indexes of user-perceived characters, while replacements are compared by canonical equivalence
 * but with their case kept.
 */
#include "VoiceCore/CorrectionLearner.h"

#include <algorithm>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "VoiceCore/Graphemes.h"
#include "VoiceCore/WordCharacter.h"

namespace VoiceCore {

// --- JSON ------------------------------------------------------------------------

JsonValue CorrectionCandidate::toJSON() const {
    JsonValue value = JsonValue::object();
    value["reading"] = reading;
    value["replacement"] = replacement;
    return value;
}

CorrectionCandidate CorrectionCandidate::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    return {json::requireString(value, "reading"), json::requireString(value, "replacement")};
}

JsonValue CorrectionLearner::Evidence::toJSON() const {
    JsonValue value = JsonValue::object();
    value["reading"] = reading;
    value["replacement"] = replacement;
    JsonValue ids = JsonValue::array();
    // recordIDs is an ordered set, so this array comes out in a stable order without a sort.
    for (const auto& id : recordIDs) ids.push_back(json::uuid(id));
    value["recordIDs"] = std::move(ids);
    value["hasConflict"] = hasConflict;
    value["hasEmitted"] = hasEmitted;
    return value;
}

CorrectionLearner::Evidence CorrectionLearner::Evidence::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    Evidence evidence;
    evidence.reading = json::requireString(value, "reading");
    evidence.replacement = json::requireString(value, "replacement");
    for (const UUID& id : json::requireArrayOf(value, "recordIDs", [](const JsonValue& v) {
             if (!v.is_string())
                 throw JsonDecodingError(JsonDecodingError::Kind::wrongType, {}, "expected a UUID string");
             auto id = UUID::fromString(v.get_ref<const std::string&>());
             // One bad id fails the whole decode; skipping it would lower the number of records
             // that support the term.
             if (!id) throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, {}, "not a UUID");
             return *id;
         }))
        evidence.recordIDs.insert(id);
    evidence.hasConflict = json::requireBool(value, "hasConflict");
    evidence.hasEmitted = json::requireBool(value, "hasEmitted");
    return evidence;
}

JsonValue CorrectionLearner::toJSON() const {
    // Keys sorted so that the same learner is always written the same way.
    std::vector<const std::string*> keys;
    for (const auto& [key, _] : evidence_) keys.push_back(&key);
    std::sort(keys.begin(), keys.end(), [](const auto* a, const auto* b) { return *a < *b; });
    JsonValue evidence = JsonValue::object();
    for (const auto* key : keys) evidence[*key] = evidence_.at(*key).toJSON();

    std::vector<std::string> suppressed(suppressedReadings_.begin(), suppressedReadings_.end());
    std::sort(suppressed.begin(), suppressed.end());
    JsonValue value = JsonValue::object();
    value["evidence"] = std::move(evidence);
    value["suppressedReadings"] = suppressed;
    return value;
}

CorrectionLearner CorrectionLearner::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    CorrectionLearner learner;
    const JsonValue& evidence = json::require(value, "evidence");
    json::requireObject(evidence, "evidence");
    // When two stored keys become equal after conversion, emplace keeps the entry visited first
    // and drops the other.
    for (const auto& [key, item] : evidence.items()) {
        try {
            // Keys written before they were composed still find their evidence.
            learner.evidence_.emplace(readingKey(key), Evidence::fromJSON(item));
        } catch (const JsonDecodingError& e) {
            throw e.prefixed("evidence." + key);
        }
    }
    for (std::string& reading : json::requireArrayOf(value, "suppressedReadings", [](const JsonValue& v) {
             if (!v.is_string()) throw JsonDecodingError(JsonDecodingError::Kind::wrongType, {}, "expected a string");
             return v.get<std::string>();
         }))
        learner.suppressedReadings_.insert(readingKey(reading));
    return learner;
}

// --- Characters ------------------------------------------------------------------

namespace {

// Calls test(scalar) for every scalar of text[start, limit): true when it holds for any.
template <typename Test>
bool anyScalar(const icu::UnicodeString& text, int32_t start, int32_t limit, Test&& test) {
    // Steps by code point, so a surrogate pair is tested once as a whole. An empty range gives
    // false.
    for (int32_t i = start; i < limit; i = text.moveIndex32(i, 1))
        if (test(text.char32At(i))) return true;
    return false;
}

// Marks count as letters, so that "e" + U+0301 is a letter in all its scalars.
bool isLetterScalar(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0; }
bool isDigitScalar(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_ND_MASK) != 0; }
// White space, line breaks, controls and punctuation: what a term may not contain.
bool isForbiddenScalar(UChar32 c) {
    // Symbols are not in the mask: "C++" passes because "+" is a math symbol, while "C#" and
    // "Wi-Fi" fail because "#" and "-" are punctuation.
    return (U_GET_GC_MASK(c) & (U_GC_Z_MASK | U_GC_CC_MASK | U_GC_CF_MASK | U_GC_P_MASK)) != 0 ||
           (c >= 0x0A && c <= 0x0D) || c == 0x85;
}

// A text split into user-perceived characters, compared up to canonical equivalence.
struct Characters {
    // Must stay declared before bounds, which the constructor computes from the finished text;
    // members are initialised in declaration order.
    icu::UnicodeString text;
    std::vector<int32_t> bounds;

    explicit Characters(std::string_view utf8) : text(WordCharacter::fromUTF8(utf8)), bounds(Graphemes::boundaries(text)) {}

    // Character i spans bounds[i] to bounds[i + 1], so there is one more boundary than there are
    // characters.
    std::int64_t size() const { return static_cast<std::int64_t>(bounds.size()) - 1; }
    int32_t start(std::int64_t i) const { return bounds[static_cast<std::size_t>(i)]; }
    int32_t limit(std::int64_t i) const { return bounds[static_cast<std::size_t>(i) + 1]; }
    // The result aliases the buffer of text without copying it, so it must not outlive this
    // object.
    icu::UnicodeString at(std::int64_t i) const { return text.tempSubStringBetween(start(i), limit(i)); }

    bool isSpacedWord(std::int64_t i) const { return WordCharacter::isSpacedWord(text, start(i), limit(i)); }
    bool isLetter(std::int64_t i) const {
        // True when no scalar fails the test, that is, when the whole character consists of
        // letters and marks.
        return !anyScalar(text, start(i), limit(i), [](UChar32 c) { return !isLetterScalar(c); });
    }
    bool isDigit(std::int64_t i) const {
        return !anyScalar(text, start(i), limit(i), [](UChar32 c) { return !isDigitScalar(c); });
    }
    std::string slice(std::int64_t from, std::int64_t to) const {
        return WordCharacter::toUTF8(text.tempSubStringBetween(start(from), start(to)));
    }
};

// If ICU fails, the text comes back as it was, and comparisons then fall back to plain code unit
// equality.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString normal = normalizer->normalize(text, status);
    return U_FAILURE(status) ? text : normal;
}

// Texts compared up to canonical equivalence: "é" and "e" + U+0301 are one spelling.
bool sameText(std::string_view a, std::string_view b) {
    return a == b || nfc(WordCharacter::fromUTF8(a)) == nfc(WordCharacter::fromUTF8(b));
}

// Only measures the text: with no room for output, valid non-empty input reports a buffer
// overflow, which therefore counts as success here. Ill-formed bytes give a different error.
bool isWellFormedUTF8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

bool sameCharacter(const Characters& a, std::int64_t i, const Characters& b, std::int64_t j) {
    icu::UnicodeString x = a.at(i), y = b.at(j);
    // Normalising is the costly part, so it runs only for characters whose code units differ.
    return x == y || nfc(x) == nfc(y);
}

// An empty range counts as all digits; candidate() rules out empty ranges before it asks.
bool allDigits(const Characters& text, std::int64_t from, std::int64_t to) {
    for (std::int64_t i = from; i < to; ++i)
        if (!text.isDigit(i)) return false;
    return true;
}

bool isTooLong(std::string_view text) {
    // A character is at least one byte, so short texts need no counting.
    return text.size() > static_cast<std::size_t>(CorrectionLearner::maximumCharacters) &&
           Graphemes::count(text) > CorrectionLearner::maximumCharacters;
}

} // namespace

// Composing comes last because case folding can itself produce decomposed text: U+01F0 folds to
// "j" + U+030C, which NFC joins again. " Teh " and "TEH" both become "teh".
std::string CorrectionLearner::readingKey(std::string_view text) {
    icu::UnicodeString key = WordCharacter::trimmed(WordCharacter::fromUTF8(text));
    key.foldCase(U_FOLD_CASE_DEFAULT);
    // Composed, so both spellings of an accented term share one key.
    return WordCharacter::toUTF8(nfc(key));
}

bool CorrectionLearner::isSafeTerm(std::string_view term) {
    const Characters t(term);
    const std::int64_t n = t.size();
    if (n < 2 || n > 40) return false;
    if (!anyScalar(t.text, 0, t.text.length(), isLetterScalar)) return false;
    const icu::UnicodeString dot(u".");
    for (std::int64_t i = 0; i < n; ++i) {
        // The dot is itself punctuation, so it has to be handled before the general test.
        // "node.js" passes, ".net" fails at the first position, and "v1.2" fails because the dot's
        // neighbours are not both letters.
        if (t.at(i) == dot) {
            if (i == 0 || i == n - 1 || !t.isLetter(i - 1) || !t.isLetter(i + 1)) return false;
        } else if (anyScalar(t.text, t.start(i), t.limit(i), isForbiddenScalar)) {
            return false;
        }
    }
    return true;
}

std::optional<CorrectionCandidate> CorrectionLearner::candidate(std::string_view original, std::string_view corrected) {
    if (original == corrected || isTooLong(original) || isTooLong(corrected)) return std::nullopt;
    // Bytes that are not text would be learned as U+FFFD.
    if (!isWellFormedUTF8(original) || !isWellFormedUTF8(corrected)) return std::nullopt;
    const Characters a(original), b(corrected);
    const std::int64_t lengthA = a.size(), lengthB = b.size();

    std::int64_t prefix = 0;
    while (prefix < lengthA && prefix < lengthB && sameCharacter(a, prefix, b, prefix)) ++prefix;
    std::int64_t suffix = 0;
    // The bounds subtract prefix so that no character is counted at both ends. For "aa" and "aaa"
    // the prefix takes both characters of the first text and the suffix stays 0.
    while (suffix < lengthA - prefix && suffix < lengthB - prefix &&
           sameCharacter(a, lengthA - 1 - suffix, b, lengthB - 1 - suffix))
        ++suffix;

    // The number test below looks at this narrow core, before widening: "v15" changed to "v16"
    // leaves "5" and "6" and is refused, although the whole word has a letter.
    std::int64_t start = prefix, endA = lengthA - suffix, endB = lengthB - suffix;
    // Only inserted or only deleted characters: no term was replaced.
    if (start >= endA || start >= endB) return std::nullopt;
    // A corrected number is not a term.
    if (allDigits(a, start, endA) && allDigits(b, start, endB)) return std::nullopt;

    while (start > 0 && a.isSpacedWord(start - 1) && (a.isSpacedWord(start) || b.isSpacedWord(start))) --start;
    if (suffix > 0) {
        // The ends move together because the characters behind them are the shared suffix. The
        // front needs one index for both texts, since the shared prefix has equal positions in
        // each.
        while (endA < lengthA && a.isSpacedWord(endA) && (a.isSpacedWord(endA - 1) || b.isSpacedWord(endB - 1))) {
            ++endA;
            ++endB;
        }
    }

    CorrectionCandidate candidate{a.slice(start, endA), b.slice(start, endB)};
    // Two separate changes are cut out as one span: "new yrok ciyt" against "new york city" gives
    // "yrok ciyt", whose blank makes it unsafe, so nothing is learned.
    if (!isSafeTerm(candidate.reading) || !isSafeTerm(candidate.replacement) ||
        sameText(candidate.reading, candidate.replacement))
        return std::nullopt;
    return candidate;
}

// --- Evidence ----------------------------------------------------------------------

std::optional<DictionaryEntry> CorrectionLearner::observe(std::string_view original, std::string_view corrected,
                                                          const UUID& recordID) {
    auto found = candidate(original, corrected);
    if (!found) return std::nullopt;
    const std::string key = readingKey(found->reading);
    if (suppressedReadings_.count(key)) return std::nullopt;

    auto existing = evidence_.find(key);
    if (existing != evidence_.end()) {
        // Case matters here although the key is case-folded: "iPhone" and then "iphone" for the
        // same reading is a conflict. The conflicting record is not added, and nothing in this
        // class clears the flag afterwards.
        if (!sameText(existing->second.replacement, found->replacement)) {
            existing->second.hasConflict = true;
            return std::nullopt;
        }
        if (existing->second.hasConflict) return std::nullopt;
    } else {
        existing = evidence_.emplace(key, Evidence{found->reading, found->replacement, {}, false, false}).first;
    }

    Evidence& evidence = existing->second;
    // A set, so observing the same record again does not bring the term closer to the threshold.
    evidence.recordIDs.insert(recordID);
    const bool wasEmitted = evidence.hasEmitted;
    if (evidence.recordIDs.size() >= threshold && !wasEmitted) evidence.hasEmitted = true;
    // Only the observation that crosses the threshold gets past this line. With records A, B and C
    // the third returns an entry; a fourth returns nothing.
    if (wasEmitted || evidence.recordIDs.size() < threshold) return std::nullopt;

    DictionaryEntry entry;
    entry.id = UUID::random();
    // Uses the spellings stored at the first observation, which may differ in case from the
    // reading seen now.
    entry.reading = evidence.reading;
    entry.replacement = evidence.replacement;
    entry.category = "自動学習";
    entry.enabled = true;
    entry.origin = DictionaryOrigin::learned;
    return entry;
}

void CorrectionLearner::retract(const UUID& recordID) {
    for (auto& [key, evidence] : evidence_) {
        evidence.recordIDs.erase(recordID);
        // Re-arms the proposal: three records less one leaves two, and the next new record
        // proposes the entry again. Evidence without records stays in the map, so its replacement
        // can still cause a conflict.
        if (evidence.recordIDs.size() < threshold) evidence.hasEmitted = false;
    }
}

int CorrectionLearner::count(std::string_view reading, std::string_view replacement) const {
    const std::string key = readingKey(reading);
    if (suppressedReadings_.count(key)) return 0;
    auto found = evidence_.find(key);
    if (found == evidence_.end() || found->second.hasConflict || !sameText(found->second.replacement, replacement))
        return 0;
    return static_cast<int>(found->second.recordIDs.size());
}

// Leaves collected evidence in place; observe() and count() test this set before they look at the
// evidence.
void CorrectionLearner::suppress(std::string_view reading) { suppressedReadings_.insert(readingKey(reading)); }

void CorrectionLearner::suppress(const DictionaryEntry& entry) { suppress(entry.reading); }

bool CorrectionLearner::isSuppressed(std::string_view reading) const {
    return suppressedReadings_.count(readingKey(reading)) > 0;
}

bool CorrectionLearner::isConflicted(std::string_view reading) const {
    auto found = evidence_.find(readingKey(reading));
    return found != evidence_.end() && found->second.hasConflict;
}

std::vector<std::string> CorrectionLearner::conflictedReadings() const {
    // Ordered by the scalars of the canonically composed texts (UTF-8 byte order is scalar order).
    std::vector<std::pair<std::string, std::string>> readings;
    for (const auto& [key, evidence] : evidence_) {
        if (!evidence.hasConflict) continue;
        // The composed text is the sort key and the stored spelling is what gets returned; equal
        // keys are ordered by the stored spelling.
        readings.emplace_back(WordCharacter::toUTF8(nfc(WordCharacter::fromUTF8(evidence.reading))), evidence.reading);
    }
    std::sort(readings.begin(), readings.end());
    std::vector<std::string> out;
    for (auto& [_, reading] : readings) out.push_back(std::move(reading));
    return out;
}

} // namespace VoiceCore
