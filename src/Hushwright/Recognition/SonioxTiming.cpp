/*
 * Converts the timing record of a live session to and from JSON through the nlohmann hooks to_json
 * and from_json. Both directions use the same keys: a measurement that was never taken is left out
 * when writing and read back as empty, while the other fields are required. Reading checks the
 * types strictly and throws the library's own errors.
 */
#include "Hushwright/Recognition/SonioxTiming.h"

namespace Hushwright {
namespace {

template <class Json>
void encode(Json& j, const SonioxTiming& t) {
    j = Json::object();
    // A time of 0 is written like any other; only an unset value drops its key.
    auto optional = [&j](const char* key, const std::optional<std::int64_t>& value) {
        if (value) j[key] = *value;
    };
    optional("connected", t.connected);
    optional("firstResponse", t.firstResponse);
    optional("released", t.released);
    optional("endSent", t.endSent);
    optional("finished", t.finished);
    j["audioSentMs"] = t.audioSentMs;
    j["frames"] = t.frames;
    j["serverFinalMs"] = t.serverFinalMs;
    j["serverTotalMs"] = t.serverTotalMs;
    optional("serverFinalAtRelease", t.serverFinalAtRelease);
    optional("serverTotalAtRelease", t.serverTotalAtRelease);
    j["outcome"] = t.outcome;
}

// The explicit check is needed because the library's get() would quietly turn 12.7 into 12. A
// missing key throws from at().
template <class Json>
std::int64_t integer(const Json& j, const char* key) {
    const auto& value = j.at(key);
    if (!value.is_number_integer()) throw Json::type_error::create(302, std::string("\"") + key + "\" must be an integer", &value);
    return value.template get<std::int64_t>();
}

template <class Json>
void decode(const Json& j, SonioxTiming& t) {
    if (!j.is_object()) throw Json::type_error::create(302, "timing must be an object", &j);
    // Only an absent key counts as unset; a key holding null is an error.
    auto optional = [&j](const char* key) -> std::optional<std::int64_t> {
        if (!j.contains(key)) return std::nullopt;
        return integer(j, key);
    };
    // Filled separately and moved at the end, so a throw halfway leaves the caller's record
    // unchanged.
    SonioxTiming out;
    out.connected = optional("connected");
    out.firstResponse = optional("firstResponse");
    out.released = optional("released");
    out.endSent = optional("endSent");
    out.finished = optional("finished");
    out.audioSentMs = integer(j, "audioSentMs");
    out.frames = integer(j, "frames");
    out.serverFinalMs = integer(j, "serverFinalMs");
    out.serverTotalMs = integer(j, "serverTotalMs");
    out.serverFinalAtRelease = optional("serverFinalAtRelease");
    out.serverTotalAtRelease = optional("serverTotalAtRelease");
    const auto& outcome = j.at("outcome");
    if (!outcome.is_string()) throw Json::type_error::create(302, "\"outcome\" must be a string", &outcome);
    out.outcome = outcome.template get<std::string>();
    t = std::move(out);
}

}  // namespace

// The ordered type keeps keys in the order encode() assigns them.
void to_json(nlohmann::ordered_json& j, const SonioxTiming& t) { encode(j, t); }
void from_json(const nlohmann::ordered_json& j, SonioxTiming& t) { decode(j, t); }
void from_json(const nlohmann::json& j, SonioxTiming& t) { decode(j, t); }

}  // namespace Hushwright
