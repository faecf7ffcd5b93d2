#pragma once
// Learns dictionary entries from the user's own corrections: cuts the one
// changed term out of (dictated, corrected), keeps evidence per term, and
// proposes an entry once the same correction was seen in three history records.
//
//   VoiceCore::CorrectionLearner learner;
//   if (auto entry = learner.observe("I like teh cat", "I like the cat", recordID)) add(*entry);
//   learner.retract(deletedRecordID);
//
// A plain value without I/O, clock or threads; its owner serialises access
// and stores it as JSON. Lengths are in user-perceived characters.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

namespace VoiceCore {

struct CorrectionCandidate {
    std::string reading;     // the term as dictated
    std::string replacement; // the term the user wrote instead

    JsonValue toJSON() const;
    static CorrectionCandidate fromJSON(const JsonValue& value); // both keys required

    friend bool operator==(const CorrectionCandidate&, const CorrectionCandidate&) = default;
};

class CorrectionLearner {
public:
    // What has been seen for one reading key.
    struct Evidence {
        std::string reading;     // as first observed
        std::string replacement; // as first observed
        std::set<UUID> recordIDs;
        bool hasConflict = false; // corrected to something else later; final
        bool hasEmitted = false;  // an entry was proposed for the current run of records

        JsonValue toJSON() const;
        static Evidence fromJSON(const JsonValue& value); // all five keys required

        friend bool operator==(const Evidence&, const Evidence&) = default;
    };

    // Records needed before an entry is proposed.
    static constexpr std::size_t threshold = 3;
    // Longer texts are refused before any work.
    static constexpr std::int64_t maximumCharacters = 100000;

    CorrectionLearner() = default;

    // Trimmed and case-folded: the form a term is stored and looked up under.
    static std::string readingKey(std::string_view text);
    static std::optional<CorrectionCandidate> candidate(std::string_view original, std::string_view corrected);
    // True for 2...40 characters with a letter, no blanks, controls or
    // punctuation, and dots only between letters.
    static bool isSafeTerm(std::string_view term);

    // An entry (category "自動学習", origin learned) exactly when this
    // observation brings a correction to three records.
    std::optional<DictionaryEntry> observe(std::string_view original, std::string_view corrected, const UUID& recordID);
    void retract(const UUID& recordID);
    // Distinct records that support exactly this pair; 0 when suppressed or conflicted.
    int count(std::string_view reading, std::string_view replacement) const;

    void suppress(std::string_view reading);
    void suppress(const DictionaryEntry& entry);
    bool isSuppressed(std::string_view reading) const;
    bool isConflicted(std::string_view reading) const;
    // Readings of conflicted terms in ascending text order.
    std::vector<std::string> conflictedReadings() const;

    const std::unordered_map<std::string, Evidence>& evidence() const { return evidence_; }
    const std::unordered_set<std::string>& suppressedReadings() const { return suppressedReadings_; }

    // {"evidence":{key:evidence…},"suppressedReadings":[…]}; both keys required
    // when decoding. Throws JsonDecodingError.
    JsonValue toJSON() const;
    static CorrectionLearner fromJSON(const JsonValue& value);

    friend bool operator==(const CorrectionLearner&, const CorrectionLearner&) = default;

private:
    std::unordered_map<std::string, Evidence> evidence_;
    std::unordered_set<std::string> suppressedReadings_;
};

} // namespace VoiceCore
