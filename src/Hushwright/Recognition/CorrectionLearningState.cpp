/*
 * Turns the learning record into JSON text and back. encoded() dumps what toJSON() builds, and
 * decode() parses the text and leaves the rest to fromJSON(), which throws on a missing or
 * malformed key instead of returning a partly filled state.
 */
#include "Hushwright/Recognition/CorrectionLearningState.h"

namespace Hushwright {

namespace json = VoiceCore::json;

VoiceCore::JsonValue CorrectionLearningState::toJSON() const {
    VoiceCore::JsonValue out = VoiceCore::JsonValue::object();
    out["learner"] = learner.toJSON();
    auto list = VoiceCore::JsonValue::array();
    for (const auto& entry : candidates) list.push_back(entry.toJSON());
    out["candidates"] = std::move(list);
    return out;
}

CorrectionLearningState CorrectionLearningState::fromJSON(const VoiceCore::JsonValue& value) {
    const auto& object = json::requireObject(value);
    CorrectionLearningState state;
    try {
        state.learner = VoiceCore::CorrectionLearner::fromJSON(json::require(object, "learner"));
    } catch (const VoiceCore::JsonDecodingError& e) {
        // The nested decoder does not know where it sits in the record, so the key is put in front
        // of its error.
        throw e.prefixed("learner");
    }
    state.candidates = json::requireArrayOf(object, "candidates", [](const VoiceCore::JsonValue& entry) {
        return VoiceCore::DictionaryEntry::fromJSON(entry);
    });
    return state;
}

std::string CorrectionLearningState::encoded() const { return toJSON().dump(); }

CorrectionLearningState CorrectionLearningState::decode(std::string_view text) {
    return json::decodeText(text, [](const VoiceCore::JsonValue& value) { return fromJSON(value); });
}

}  // namespace Hushwright
