#pragma once
// Decoding helpers the diagnostic and key-binding forms share on top of Json.h:
// range-checked narrow integers and nested objects whose errors carry the
// outer key in their path.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "VoiceCore/Json.h"

namespace VoiceCore::json {

template <class Int>
Int requireInteger(const JsonValue& object, std::string_view key) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) < sizeof(std::int64_t));
    const std::int64_t wide = requireInt64(object, key);
    if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max())
        throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, std::string(key),
                                "integer " + std::to_string(wide) + " out of range");
    return static_cast<Int>(wide);
}

template <class Int>
std::optional<Int> optionalInteger(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireInteger<Int>(object, key);
}

// Decodes the object under `key` with `decode`; errors inside get "key." in front.
template <class Decode>
auto requireNested(const JsonValue& object, std::string_view key, Decode&& decode)
    -> std::invoke_result_t<Decode&, const JsonValue&> {
    const JsonValue& value = require(object, key);
    try {
        return decode(value);
    } catch (const JsonDecodingError& e) {
        throw e.prefixed(key);
    }
}

template <class Decode>
auto optionalNested(const JsonValue& object, std::string_view key, Decode&& decode)
    -> std::optional<std::invoke_result_t<Decode&, const JsonValue&>> {
    if (!has(object, key)) return std::nullopt;
    return requireNested(object, key, decode);
}

}  // namespace VoiceCore::json
