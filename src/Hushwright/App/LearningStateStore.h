#pragma once
// The learning-state calls of the local store. The SQLite store implements them; tests use an in-memory one.

#include "Hushwright/Recognition/CorrectionLearningState.h"

namespace Hushwright {

class LearningStateStore {
public:
    virtual ~LearningStateStore() = default;
    // The stored state, or the empty state when none is stored. Throws the store's error when it cannot read,
    // VoiceCore::JsonDecodingError when the stored value does not decode.
    virtual CorrectionLearningState learningState() = 0;
    // Replaces the stored state with `state`'s compact JSON. Throws the store's error on failure.
    virtual void saveLearningState(const CorrectionLearningState& state) = 0;
};

}  // namespace Hushwright
