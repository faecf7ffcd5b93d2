/*
 * Hands out numbered tokens and accepts only the latest, until it is consumed or cancelled.
 */
#include "VoiceCore/SessionGate.h"

namespace VoiceCore {

JsonValue SessionToken::toJSON() const {
    JsonValue obj = JsonValue::object();
    obj["generation"] = generation;
    return obj;
}

SessionToken SessionToken::fromJSON(const JsonValue& value) {
    json::requireObject(value);
    return SessionToken{json::requireUInt64(value, "generation")};
}

SessionToken SessionGate::begin() {
    // The counter survives cancel and consume: after token 1 is cancelled, the next is 2, so a
    // late result carrying 1 is still refused.
    ++generation_;
    current_ = SessionToken{generation_};
    return *current_;
}

bool SessionGate::accepts(const SessionToken& token) const {
    return current_ && *current_ == token;
}

bool SessionGate::consume(const SessionToken& token) {
    if (!accepts(token)) return false;
    current_.reset();
    return true;
}

void SessionGate::cancel() {
    current_.reset();
}

}  // namespace VoiceCore
