#pragma once
// The persisted learning record: the correction learner and the learned entries still waiting for a decision.
// Stored by the local store as the value of the metadata key "learning".
//
//   auto state = CorrectionLearningState::decode(storedText);   // JsonDecodingError when unreadable
//   store.save(state.encoded());

#include <string>
#include <string_view>
#include <vector>

#include "VoiceCore/CorrectionLearner.h"
#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

namespace Hushwright {

struct CorrectionLearningState {
    VoiceCore::CorrectionLearner learner;
    std::vector<VoiceCore::DictionaryEntry> candidates;

    // {"learner":…,"candidates":[…]}, in this order.
    VoiceCore::JsonValue toJSON() const;
    // Both keys required. Throws VoiceCore::JsonDecodingError.
    static CorrectionLearningState fromJSON(const VoiceCore::JsonValue& value);

    // Compact JSON text (no sorted keys, no indentation).
    std::string encoded() const;
    static CorrectionLearningState decode(std::string_view text);

    friend bool operator==(const CorrectionLearningState&, const CorrectionLearningState&) = default;
};

}  // namespace Hushwright
