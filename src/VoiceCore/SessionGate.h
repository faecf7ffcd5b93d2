#pragma once
// Lets the controller drop results of a superseded dictation: each recognition
// run takes a token, and each asynchronous step applies its result only while
// the gate still accepts that token.
//
//   auto token = gate.begin();          // recognition starts
//   ... await ...
//   if (!gate.accepts(token)) return;   // cancelled or superseded meanwhile
//
// A plain value without locking: the controller uses it on the main thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include "VoiceCore/Json.h"

namespace VoiceCore {

struct SessionToken {
    std::uint64_t generation = 0;

    JsonValue toJSON() const;
    static SessionToken fromJSON(const JsonValue& value);

    friend bool operator==(const SessionToken&, const SessionToken&) = default;
};

class SessionGate {
public:
    SessionGate() = default;

    // Supersedes any earlier token; the first token has generation 1.
    SessionToken begin();
    bool accepts(const SessionToken& token) const;
    // Clears the current token when it is `token`; false and no change otherwise.
    bool consume(const SessionToken& token);
    // Clears the current token; generations are never reused.
    void cancel();

    const std::optional<SessionToken>& current() const { return current_; }

private:
    std::optional<SessionToken> current_;
    std::uint64_t generation_ = 0;
};

}  // namespace VoiceCore

template <>
struct std::hash<VoiceCore::SessionToken> {
    std::size_t operator()(const VoiceCore::SessionToken& t) const noexcept {
        return std::hash<std::uint64_t>{}(t.generation);
    }
};
