/*
 * Turns JSON text into checked values and back, so that callers see one decoding and one encoding
 * error type instead of the library's own exceptions. Text goes through a nesting scan and then
 * the parser; readers then pull fields from the resulting object by key. The typed readers build
 * on require(), which rejects absent and null keys, and the optional readers ask has() first and
 * then hand over to the required form. Failures carry the key as a path, which outer decoders
 * extend through prefixed(). The same code holds the text form and hash of UUIDs and the
 * conversion of dates to and from the system clock.
 */
#include "VoiceCore/Json.h"

#include <cmath>
#include <limits>
#include <random>

namespace VoiceCore {

namespace {

std::string describe(JsonDecodingError::Kind kind) {
    using K = JsonDecodingError::Kind;
    switch (kind) {
    case K::malformed: return "malformed JSON";
    case K::missingField: return "missing required field";
    case K::wrongType: return "wrong type";
    case K::unknownEnumValue: return "unknown enumeration value";
    case K::nonFiniteNumber: return "non-finite number";
    case K::invalidValue: return "invalid value";
    }
    // Reached only for a value that is none of the enumerators, such as one made by a cast.
    return "decoding error";
}

// Leaves out whichever part is empty: missingField with path "id" and no detail reads: missing
// required field at "id".
std::string composeMessage(JsonDecodingError::Kind kind, const std::string& path, const std::string& detail) {
    std::string message = describe(kind);
    if (!path.empty()) message += " at \"" + path + "\"";
    if (!detail.empty()) message += ": " + detail;
    return message;
}

const char* kindName(const JsonValue& value) {
    return value.type_name();
}

// Being [[noreturn]], it can end a function that returns a value, as integerValue does. The key
// becomes the error's path.
[[noreturn]] void throwWrongType(std::string_view key, const char* expected, const JsonValue& value) {
    throw JsonDecodingError(JsonDecodingError::Kind::wrongType, std::string(key),
                            std::string("expected ") + expected + ", found " + kindName(value));
}

}  // namespace

// The base class is initialised first, so the message is composed from path and detail before they
// are moved into the members.
JsonDecodingError::JsonDecodingError(Kind kind, std::string path, std::string detail)
    : std::runtime_error(composeMessage(kind, path, detail)),
      kind_(kind), path_(std::move(path)), detail_(std::move(detail)) {}

// Builds a new error from the kind and detail rather than from what(), so the message is composed
// afresh with the longer path and not nested. An error without a path takes the prefix alone, with
// no trailing dot.
JsonDecodingError JsonDecodingError::prefixed(std::string_view prefix) const {
    std::string p(prefix);
    if (!path_.empty()) p += "." + path_;
    return JsonDecodingError(kind_, std::move(p), detail_);
}

// ---------------------------------------------------------------------------

UUID UUID::random() {
    // std::random_device reads the kernel's random source on Linux.
    static thread_local std::random_device device;
    UUID id;
    // Four draws of 32 bits fill the 16 bytes, the lowest byte of each draw first.
    for (std::size_t i = 0; i < id.bytes.size(); i += 4) {
        const std::uint32_t r = device();
        for (std::size_t k = 0; k < 4; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
    // These two lines must follow the fill, which would overwrite them. They fix six bits and
    // leave 122 random: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // variant 1
    return id;
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    // Digit values by byte, -1 for anything else: the history load parses an
    // id per row, so this is a table look-up per digit and no branch per place.
    static constexpr auto digitValues = [] {
        std::array<std::int8_t, 256> table{};
        table.fill(-1);
        for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
        for (int c = 'a'; c <= 'f'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c) table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
        return table;
    }();
    // Where each byte's two digits start in the 8-4-4-4-12 form.
    static constexpr std::array<std::uint8_t, 16> digitOffsets{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    // The length is tested first, which keeps the hyphen tests here and the digit offsets below,
    // the last being 34 + 1, within the text.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return std::nullopt;
    UUID id;
    int invalid = 0;
    for (std::size_t i = 0; i < id.bytes.size(); ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from becoming negative indexes where
        // char is signed.
        const int hi = digitValues[static_cast<unsigned char>(text[digitOffsets[i]])];
        const int lo = digitValues[static_cast<unsigned char>(text[digitOffsets[i] + 1])];
        // Valid digits are 0 to 15 and leave the sign bit clear; a single -1 sets it for good, so
        // one test after the loop covers all 32 digits.
        invalid |= hi | lo;
        // For "7f" this is 7 << 4 | 15 = 127. After a bad digit the byte is meaningless, but the
        // id is then discarded.
        id.bytes[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    if (invalid < 0) return std::nullopt;
    return id;
}

// Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23,
// where fromString expects them. An id parsed from lower-case text comes back in upper case.
std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

// ---------------------------------------------------------------------------

Date Date::fromTimePoint(std::chrono::system_clock::time_point tp) {
    // Goes through floating-point seconds, so the clock's finest ticks may be rounded away.
    const std::chrono::duration<double> sinceEpoch = tp.time_since_epoch();
    return fromUnixSeconds(sinceEpoch.count());
}

std::chrono::system_clock::time_point Date::toTimePoint() const {
    using Clock = std::chrono::system_clock;
    // Stored dates are any finite double; the clock's integer ticks cover only
    // about +-292 years, and converting a value beyond them is undefined.
    const double seconds = unixSeconds();
    const double ticks = seconds * Clock::period::den / Clock::period::num;
    // NaN compares false with both limits below and would otherwise reach the cast. Infinities are
    // caught by those limits.
    if (std::isnan(ticks)) return Clock::time_point{};
    // With 64-bit ticks the maximum rounds up to 2^63 as a double, which itself does not fit;
    // hence >= and not >.
    if (ticks >= static_cast<double>(Clock::duration::max().count())) return Clock::time_point::max();
    if (ticks <= static_cast<double>(Clock::duration::min().count())) return Clock::time_point::min();
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

// ---------------------------------------------------------------------------

namespace json {

// One pass with a counter and no recursion, so hostile depth costs no stack here. It does not
// check that brackets match, which is left to the parser. "[[]]" reaches depth 2, "[][]" only 1.
bool nestsTooDeeply(std::string_view text) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so \" does not end the string. A backslash at the very
            // end moves i past the size and the loop stops.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // 512 open levels pass; the 513th is refused.
            if (++depth > maximumNesting) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The depth > 0 test keeps a stray closing bracket from wrapping the unsigned counter
            // round to a huge value.
            --depth;
        }
    }
    return false;
}

JsonValue parse(std::string_view text) {
    if (nestsTooDeeply(text))
        throw JsonDecodingError(JsonDecodingError::Kind::malformed, {},
                                "nested deeper than " + std::to_string(maximumNesting) + " levels");
    try {
        return JsonValue::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        // The empty path marks the document itself as the culprit; the library's text becomes the
        // detail.
        throw JsonDecodingError(JsonDecodingError::Kind::malformed, {}, e.what());
    }
}

std::string dump(const JsonValue& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        throw JsonEncodingError(std::string("cannot encode JSON: ") + e.what());
    }
}

JsonValue number(double value, std::string_view field) {
    // The library writes NaN and infinities as null, which require() would later report as a
    // missing field, so they are stopped here while the field's name is still known.
    if (!std::isfinite(value))
        throw JsonEncodingError("cannot encode non-finite number for \"" + std::string(field) + "\"");
    return JsonValue(value);
}

JsonValue date(Date value, std::string_view field) {
    return number(value.secondsSinceReferenceDate, field);
}

JsonValue uuid(const UUID& value) {
    return JsonValue(value.uuidString());
}

const JsonValue& requireObject(const JsonValue& value, std::string_view path) {
    if (!value.is_object()) throwWrongType(path, "an object", value);
    return value;
}

// A value that is not an object gives false rather than an error, so the optional readers return
// nullopt for it, whereas require() throws wrongType.
bool has(const JsonValue& object, std::string_view key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && !it->is_null();
}

// The result refers into `object` and is valid only while that object lives unchanged.
const JsonValue& require(const JsonValue& object, std::string_view key) {
    requireObject(object);
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        throw JsonDecodingError(JsonDecodingError::Kind::missingField, std::string(key), {});
    return *it;
}

std::string requireString(const JsonValue& object, std::string_view key) {
    const JsonValue& v = require(object, key);
    // Checked before get(), which would throw the library's own exception on a mismatch.
    if (!v.is_string()) throwWrongType(key, "a string", v);
    return v.get<std::string>();
}

bool requireBool(const JsonValue& object, std::string_view key) {
    const JsonValue& v = require(object, key);
    if (!v.is_boolean()) throwWrongType(key, "a Boolean", v);
    return v.get<bool>();
}

namespace {

// An integral JSON number as int64/uint64; floats are accepted only when they
// hold an exact integer in range (a stored 3.0 still reads as 3).
template <class Int>
Int integerValue(const JsonValue& v, std::string_view key) {
    // Must come before the signed test: is_number_integer() is also true for unsigned values, and
    // one above the int64 maximum would then be read as negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        // For int64, 9223372036854775808 is refused; for uint64 the test cannot fail.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, std::string(key), "integer out of range");
        return static_cast<Int>(u);
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (std::is_unsigned_v<Int> && s < 0)
            throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, std::string(key), "negative integer");
        return static_cast<Int>(s);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // Parsed text cannot yield such a value, but a JsonValue built in code can hold one.
        if (!std::isfinite(d))
            throw JsonDecodingError(JsonDecodingError::Kind::nonFiniteNumber, std::string(key), {});
        // 2^63 and 2^64 are exact doubles; compare against them, not against max().
        const double upper = std::is_unsigned_v<Int> ? 18446744073709551616.0 : 9223372036854775808.0;
        const double lower = std::is_unsigned_v<Int> ? 0.0 : -9223372036854775808.0;
        // The bounds are those of 64-bit types, so Int must be one. 3.0 passes and 3.5 fails; 1e19
        // fails for int64 but fits uint64. Testing the range first matters because casting a
        // double outside it is undefined.
        if (std::trunc(d) != d || d < lower || d >= upper)
            throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, std::string(key), "not an integer");
        return static_cast<Int>(d);
    }
    throwWrongType(key, "an integer", v);
}

}  // namespace

std::int64_t requireInt64(const JsonValue& object, std::string_view key) {
    return integerValue<std::int64_t>(require(object, key), key);
}

std::uint64_t requireUInt64(const JsonValue& object, std::string_view key) {
    return integerValue<std::uint64_t>(require(object, key), key);
}

double requireDouble(const JsonValue& object, std::string_view key) {
    const JsonValue& v = require(object, key);
    if (!v.is_number()) throwWrongType(key, "a number", v);
    // Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
    const double d = v.get<double>();
    if (!std::isfinite(d)) throw JsonDecodingError(JsonDecodingError::Kind::nonFiniteNumber, std::string(key), {});
    return d;
}

UUID requireUUID(const JsonValue& object, std::string_view key) {
    const std::string text = requireString(object, key);
    if (auto id = UUID::fromString(text)) return *id;
    throw JsonDecodingError(JsonDecodingError::Kind::invalidValue, std::string(key), "not a UUID: \"" + text + "\"");
}

// Takes a number only, never date text, and does not limit its range beyond being finite.
Date requireDate(const JsonValue& object, std::string_view key) {
    return Date{requireDouble(object, key)};
}

const JsonValue& requireArray(const JsonValue& object, std::string_view key) {
    const JsonValue& v = require(object, key);
    if (!v.is_array()) throwWrongType(key, "an array", v);
    return v;
}

// As in the other optional readers, has() settles absence first, so only the required reader's
// type and value errors can still be thrown.
std::optional<std::string> optionalString(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireString(object, key);
}

std::optional<bool> optionalBool(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireBool(object, key);
}

std::optional<std::int64_t> optionalInt64(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireInt64(object, key);
}

std::optional<double> optionalDouble(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireDouble(object, key);
}

// An empty string counts as present and throws invalidValue.
std::optional<UUID> optionalUUID(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireUUID(object, key);
}

// A stored 0 is the reference date itself, not an absent one.
std::optional<Date> optionalDate(const JsonValue& object, std::string_view key) {
    if (!has(object, key)) return std::nullopt;
    return requireDate(object, key);
}

}  // namespace json
}  // namespace VoiceCore

// Each byte is XORed in before the multiplication, so the bytes' order affects the result. The
// unsigned product wraps by definition, and equal ids give equal hashes, as unordered containers
// need.
std::size_t std::hash<VoiceCore::UUID>::operator()(const VoiceCore::UUID& id) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto b : id.bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}
