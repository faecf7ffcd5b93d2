#pragma once
// The measurements of one live Soniox session (SonioxLiveSession::Timing) and their JSON form.
// Times are whole milliseconds since the session was opened.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace Hushwright {

struct SonioxTiming {
    std::optional<std::int64_t> connected;      // the start message had been sent
    std::optional<std::int64_t> firstResponse;  // the first server message had been folded without error
    std::optional<std::int64_t> released;       // finish() was called
    std::optional<std::int64_t> endSent;        // the end-of-audio message had been sent
    std::optional<std::int64_t> finished;       // a message with "finished" true had been folded
    std::int64_t audioSentMs = 0;               // sum over sent chunks of samples / 16
    std::int64_t frames = 0;                    // binary messages sent
    std::int64_t serverFinalMs = 0;             // latest "final_audio_proc_ms"
    std::int64_t serverTotalMs = 0;             // latest "total_audio_proc_ms"
    std::optional<std::int64_t> serverFinalAtRelease;
    std::optional<std::int64_t> serverTotalAtRelease;
    std::string outcome = "open";  // "ok" or a description of the failure once finish() has completed

    bool operator==(const SonioxTiming&) const = default;
};

// Members in field order; absent optionals are left out.
// Only the ordered form: a plain nlohmann::json would sort the members.
void to_json(nlohmann::ordered_json& j, const SonioxTiming& t);
// Absent optionals decode as absent; every other member is required (nlohmann::json::exception otherwise).
void from_json(const nlohmann::ordered_json& j, SonioxTiming& t);
void from_json(const nlohmann::json& j, SonioxTiming& t);

}  // namespace Hushwright
