#pragma once
// Shared pieces of every stored or exchanged JSON form: the value type, the
// decoding and encoding errors, enumerations as raw-value strings, UUIDs in
// their upper-case text form, and dates as seconds since 2001-01-01 UTC.
//
//   auto obj = VoiceCore::json::parse(text);                 // JsonDecodingError on bad JSON
//   auto id  = VoiceCore::json::requireUUID(obj, "id");       // JsonDecodingError when missing/wrong
//   auto e   = VoiceCore::json::requireEnum<EngineID>(obj, "engine");
//
// Everything here is pure and may be called from any thread.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace VoiceCore {

// Keeps keys in insertion order, so records are written in field order.
using JsonValue = nlohmann::ordered_json;

// ---------------------------------------------------------------------------
// Errors

class JsonDecodingError : public std::runtime_error {
public:
    enum class Kind {
        malformed,         // not JSON at all (or not UTF-8)
        missingField,      // a required key is absent or null
        wrongType,         // a value of the wrong JSON kind
        unknownEnumValue,  // a string that is not one of the enumeration's raw values
        nonFiniteNumber,   // NaN or an infinity where a number is required
        invalidValue,      // right kind, unusable value (e.g. not a UUID, out of range)
    };

    // `path` names the offending value ("appliedDictionaryEntries[0].entryID"),
    // empty for the document itself.
    JsonDecodingError(Kind kind, std::string path, std::string detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& detail() const noexcept { return detail_; }

    // The same error one level further out: prefix "items[3]" turns path "id" into "items[3].id".
    JsonDecodingError prefixed(std::string_view prefix) const;

private:
    Kind kind_;
    std::string path_;
    std::string detail_;
};

// Raised when a value cannot be represented: a non-finite number or a text
// that is not valid UTF-8.
class JsonEncodingError : public std::runtime_error {
public:
    explicit JsonEncodingError(const std::string& message) : std::runtime_error(message) {}
};

// ---------------------------------------------------------------------------
// Enumerations as raw-value strings
//
// An enumeration takes part by specialising EnumRawValues:
//
//   template <> struct EnumRawValues<EngineID> {
//       static constexpr std::string_view typeName = "EngineID";
//       static constexpr std::array cases{std::pair{EngineID::qwen06, std::string_view{"qwen06"}}, ...};
//   };
//
// `cases` is in declaration order; allCases<E>() lists the cases in that order.

template <class E>
struct EnumRawValues;

template <class E>
concept RawRepresentable = std::is_enum_v<E> && requires {
    EnumRawValues<E>::typeName;
    EnumRawValues<E>::cases;
};

template <RawRepresentable E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [c, raw] : EnumRawValues<E>::cases)
        if (c == value) return raw;
    return {};
}

// Exact match only: no case folding, no trimming.
template <RawRepresentable E>
constexpr std::optional<E> fromRawValue(std::string_view raw) {
    for (const auto& [c, r] : EnumRawValues<E>::cases)
        if (r == raw) return c;
    return std::nullopt;
}

template <RawRepresentable E>
std::vector<E> allCases() {
    std::vector<E> out;
    out.reserve(EnumRawValues<E>::cases.size());
    for (const auto& entry : EnumRawValues<E>::cases) out.push_back(entry.first);
    return out;
}

// ---------------------------------------------------------------------------
// UUID

// A 128-bit identifier. Its text form is 36 characters, 8-4-4-4-12 upper-case
// hexadecimal digits; parsing also accepts lower-case digits.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    // A new random (version 4, variant 1) identifier from the system's random source.
    static UUID random();
    static std::optional<UUID> fromString(std::string_view text);

    std::string uuidString() const;

    friend auto operator<=>(const UUID&, const UUID&) = default;
};

// ---------------------------------------------------------------------------
// Date

// A point in time as seconds (with fraction) since 2001-01-01 00:00:00 UTC,
// the unit of every stored date. Plain double so that stored values round-trip
// exactly; convert at the edges with fromTimePoint/toTimePoint.
struct Date {
    double secondsSinceReferenceDate = 0;

    // 2001-01-01 00:00:00 UTC as seconds since 1970-01-01 00:00:00 UTC.
    static constexpr double referenceDateAsUnixSeconds = 978307200.0;

    static Date fromTimePoint(std::chrono::system_clock::time_point tp);
    // Saturates at the clock's range (about 1678 to 2262); NaN gives the clock's epoch.
    std::chrono::system_clock::time_point toTimePoint() const;
    static Date fromUnixSeconds(double seconds) { return {seconds - referenceDateAsUnixSeconds}; }
    double unixSeconds() const { return secondsSinceReferenceDate + referenceDateAsUnixSeconds; }

    Date addingSeconds(double seconds) const { return {secondsSinceReferenceDate + seconds}; }
    // Seconds from `other` to this date (positive when this date is later).
    double secondsSince(Date other) const { return secondsSinceReferenceDate - other.secondsSinceReferenceDate; }

    friend auto operator<=>(const Date&, const Date&) = default;
};

// ---------------------------------------------------------------------------
// Reading and writing

namespace json {

// Documents nested deeper than this are refused before parsing: the parser recurses per level, and no
// stored or exchanged form comes anywhere near it.
inline constexpr std::size_t maximumNesting = 512;

// True when `text` opens more than `maximumNesting` arrays/objects at once (strings are skipped).
bool nestsTooDeeply(std::string_view text);

// Parses a JSON document; throws JsonDecodingError (malformed) on any syntax
// error or invalid UTF-8. Never lets a nlohmann exception escape.
JsonValue parse(std::string_view text);

// Compact text form. Throws JsonEncodingError when a number is not finite or a
// text is not valid UTF-8 (nothing is silently replaced).
std::string dump(const JsonValue& value);

// A finite double as a JSON number; throws JsonEncodingError naming `field` otherwise.
JsonValue number(double value, std::string_view field);
JsonValue date(Date value, std::string_view field);
JsonValue uuid(const UUID& value);

template <RawRepresentable E>
JsonValue enumValue(E value) {
    return JsonValue(std::string(rawValue(value)));
}

// The object itself; throws wrongType (with `path`) when `value` is not an object.
const JsonValue& requireObject(const JsonValue& value, std::string_view path = {});

// A key that is absent and a key holding null both count as missing.
bool has(const JsonValue& object, std::string_view key);

// Required fields: throw missingField / wrongType / nonFiniteNumber / invalidValue.
const JsonValue& require(const JsonValue& object, std::string_view key);
std::string requireString(const JsonValue& object, std::string_view key);
bool requireBool(const JsonValue& object, std::string_view key);
std::int64_t requireInt64(const JsonValue& object, std::string_view key);
std::uint64_t requireUInt64(const JsonValue& object, std::string_view key);
double requireDouble(const JsonValue& object, std::string_view key);  // any JSON number
UUID requireUUID(const JsonValue& object, std::string_view key);
Date requireDate(const JsonValue& object, std::string_view key);
const JsonValue& requireArray(const JsonValue& object, std::string_view key);

// Optional fields: absent or null give nullopt; a present value of the wrong kind throws.
std::optional<std::string> optionalString(const JsonValue& object, std::string_view key);
std::optional<bool> optionalBool(const JsonValue& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const JsonValue& object, std::string_view key);
std::optional<double> optionalDouble(const JsonValue& object, std::string_view key);
std::optional<UUID> optionalUUID(const JsonValue& object, std::string_view key);
std::optional<Date> optionalDate(const JsonValue& object, std::string_view key);

// Decodes one string value as an enumeration; `path` is used in the error.
template <RawRepresentable E>
E decodeEnum(const JsonValue& value, std::string_view path) {
    if (!value.is_string())
        throw JsonDecodingError(JsonDecodingError::Kind::wrongType, std::string(path),
                                std::string("expected a ") + std::string(EnumRawValues<E>::typeName) + " string");
    const auto& text = value.get_ref<const std::string&>();
    if (auto e = fromRawValue<E>(text)) return *e;
    throw JsonDecodingError(JsonDecodingError::Kind::unknownEnumValue, std::string(path),
                            "unknown " + std::string(EnumRawValues<E>::typeName) + " value \"" + text + "\"");
}

template <RawRepresentable E>
E requireEnum(const JsonValue& object, std::string_view key) {
    return decodeEnum<E>(require(object, key), key);
}

template <RawRepresentable E>
std::optional<E> optionalEnum(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return decodeEnum<E>(object.find(key).value(), key);
}

// Decodes every element of the required array `key` with `decode`; an element's
// error is reported with the path "key[i]...".
template <class Decode>
auto requireArrayOf(const JsonValue& object, std::string_view key, Decode&& decode)
    -> std::vector<std::invoke_result_t<Decode&, const JsonValue&>> {
    const JsonValue& array = requireArray(object, key);
    std::vector<std::invoke_result_t<Decode&, const JsonValue&>> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        try {
            out.push_back(decode(array[i]));
        } catch (const JsonDecodingError& e) {
            throw e.prefixed(std::string(key) + "[" + std::to_string(i) + "]");
        }
    }
    return out;
}

// Runs a decoder on a parsed document, turning any stray nlohmann exception into
// a JsonDecodingError so callers only ever see one error type.
template <class Decode>
auto decodeText(std::string_view text, Decode&& decode) -> std::invoke_result_t<Decode&, const JsonValue&> {
    JsonValue value = parse(text);
    try {
        return decode(value);
    } catch (const JsonDecodingError&) {
        throw;
    } catch (const nlohmann::json::exception& e) {
        throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, {}, e.what());
    }
}

}  // namespace json
}  // namespace VoiceCore

template <>
struct std::hash<VoiceCore::UUID> {
    std::size_t operator()(const VoiceCore::UUID& id) const noexcept;
};
