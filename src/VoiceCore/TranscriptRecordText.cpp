#include "VoiceCore/TranscriptRecordText.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <unicode/utf8.h>

namespace VoiceCore {

namespace {

// Any doubt ends the direct read; the general path then decides.
struct NeedsGeneralPath {};

// The length of the leading run of bytes that stand for themselves inside a
// JSON string: printable ASCII but the quote and the backslash. Eight bytes at
// a time while no byte of the eight is special; the last ones one by one.
[[gnu::always_inline]] inline std::size_t plainRun(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    auto anyZero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const char* const start = p;
    while (end - p >= 8) {
        std::uint64_t x;
        std::memcpy(&x, p, sizeof x);
        const std::uint64_t special =
            anyZero(x ^ (ones * '"')) | anyZero(x ^ (ones * '\\')) | ((x - ones * 0x20) & ~x & highs) | (x & highs);
        if (special)
            break;
        p += 8;
    }
    for (; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            break;
    }
    return static_cast<std::size_t>(p - start);
}

// The first quote at or after `p`, or `end`. Eight bytes at a time: in a word
// with a zero byte the lowest flagged byte is the first zero.
[[gnu::always_inline]] inline const char* nextQuote(const char* p, const char* end) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    if constexpr (std::endian::native == std::endian::little) {
        while (end - p >= 8) {
            std::uint64_t x;
            std::memcpy(&x, p, sizeof x);
            x ^= ones * '"';
            if (const std::uint64_t zero = (x - ones) & ~x & highs)
                return p + std::countr_zero(zero) / 8;
            p += 8;
        }
    }
    while (p < end && *p != '"')
        ++p;
    return p;
}

class Reader {
public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void skipSpace() {
        // Rows as the store writes them have no white space: one test for that.
        if (p_ < end_ && static_cast<unsigned char>(*p_) > ' ')
            return;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
            ++p_;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }
    // Consumes `c` after white space when it is next.
    bool take(char c) {
        skipSpace();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c))
            throw NeedsGeneralPath{};
    }

    std::string string() {
        std::string out;
        string(out);
        return out;
    }

    // Into `out`, replacing what it held.
    void string(std::string& out) {
        expect('"');
        out.clear();
        const char* run = p_;
        for (;;) {
            if (p_ == end_)
                throw NeedsGeneralPath{};
            const auto c = static_cast<unsigned char>(*p_);
            if (c >= 0x80) {
                utf8Sequence();
                skipThreeByteRun();
            } else if (c == '"') {
                out.append(run, p_);
                ++p_;
                return;
            } else if (c == '\\') {
                out.append(run, p_);
                ++p_;
                escape(out);
                run = p_;
            } else if (c < 0x20) {
                throw NeedsGeneralPath{};
            } else {
                p_ += plainRun(p_, end_);
            }
        }
    }

    // The raw bytes up to the next quote, for a string that must be one of a
    // fixed set of plain ASCII texts (every key, UUID and case name of the
    // record): callers compare it with that set, so an escape, a control byte
    // or a non-ASCII byte inside never matches and goes to the general path.
    std::string_view plain() {
        expect('"');
        const char* start = p_;
        p_ = nextQuote(p_, end_);
        if (p_ == end_)
            throw NeedsGeneralPath{};
        return {start, static_cast<std::size_t>(p_++ - start)};
    }

    // A number as the general path reads it: integers exactly, then as double.
    double number() {
        const Number n = numberToken();
        if (n.integral) {
            if (n.digits <= maxExactIntegerDigits)
                return static_cast<double>(n.signedMantissa());
            std::int64_t value = 0;
            auto [ptr, ec] = std::from_chars(n.start, p_, value);
            if (ec != std::errc{} || ptr != p_)
                throw NeedsGeneralPath{};
            return static_cast<double>(value);
        }
        // Digits and scale both exact in a double: one division rounds correctly,
        // as a full decimal conversion would.
        if (!n.exponent && n.digits <= maxExactIntegerDigits && n.mantissa <= (std::uint64_t(1) << 53) &&
            n.fractionDigits < static_cast<int>(exactPowersOfTen.size())) {
            const double value = static_cast<double>(n.mantissa) / exactPowersOfTen[n.fractionDigits];
            return n.negative ? -value : value;
        }
        double value = 0;
        auto [ptr, ec] = std::from_chars(n.start, p_, value);
        if (ec != std::errc{} || ptr != p_ || !std::isfinite(value))
            throw NeedsGeneralPath{};
        return value;
    }

    std::int64_t integer() {
        const Number n = numberToken();
        if (!n.integral)
            throw NeedsGeneralPath{};
        if (n.digits <= maxExactIntegerDigits)
            return n.signedMantissa();
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(n.start, p_, value);
        if (ec != std::errc{} || ptr != p_)
            throw NeedsGeneralPath{};
        return value;
    }

private:
    // Up to 18 digits always fit a signed 64-bit integer.
    static constexpr int maxExactIntegerDigits = 18;
    static constexpr std::array<double, 23> exactPowersOfTen{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

    struct Number {
        const char* start;            // the token, after white space
        bool negative = false;
        bool integral = true;         // neither fraction nor exponent
        bool exponent = false;
        int digits = 0;               // integer and fraction digits read into `mantissa`
        int fractionDigits = 0;
        std::uint64_t mantissa = 0;   // meaningful while `digits` <= 19

        std::int64_t signedMantissa() const {
            const auto value = static_cast<std::int64_t>(mantissa);
            return negative ? -value : value;
        }
    };

    // Steps over one JSON number, gathering its digits as it goes.
    Number numberToken() {
        skipSpace();
        Number n{p_};
        if (p_ < end_ && *p_ == '-') {
            n.negative = true;
            ++p_;
        }
        if (p_ == end_)
            throw NeedsGeneralPath{};
        if (*p_ == '0') {
            ++p_;
            n.digits = 1;
        } else if (*p_ >= '1' && *p_ <= '9') {
            n.digits = digits(n.mantissa);
        } else {
            throw NeedsGeneralPath{};
        }
        if (p_ < end_ && *p_ == '.') {
            n.integral = false;
            ++p_;
            n.fractionDigits = digits(n.mantissa);
            if (n.fractionDigits == 0)
                throw NeedsGeneralPath{};
            n.digits += n.fractionDigits;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            n.integral = false;
            n.exponent = true;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            std::uint64_t ignored = 0;
            if (digits(ignored) == 0)
                throw NeedsGeneralPath{};
        }
        return n;
    }

    // Steps over a run of digits, appending them to `value` (which wraps past
    // 19 digits; callers look at the count first). Returns the count.
    int digits(std::uint64_t& value) {
        const char* start = p_;
        while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
            value = value * 10 + static_cast<std::uint64_t>(*p_++ - '0');
        return static_cast<int>(p_ - start);
    }

    int hex4() {
        if (end_ - p_ < 4)
            throw NeedsGeneralPath{};
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                value |= c - 'A' + 10;
            else
                throw NeedsGeneralPath{};
        }
        return value;
    }

    void escape(std::string& out) {
        if (p_ == end_)
            throw NeedsGeneralPath{};
        const char c = *p_++;
        switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': break;
        default: throw NeedsGeneralPath{};
        }
        std::uint32_t code = static_cast<std::uint32_t>(hex4());
        if (code >= 0xDC00 && code <= 0xDFFF)
            throw NeedsGeneralPath{};
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                throw NeedsGeneralPath{};
            p_ += 2;
            const auto low = static_cast<std::uint32_t>(hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                throw NeedsGeneralPath{};
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(out, code);
    }

    static void appendUTF8(std::string& out, std::uint32_t code) {
        char bytes[U8_MAX_LENGTH];
        std::int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(code));
        out.append(bytes, static_cast<std::size_t>(length));
    }

    // Further three-byte sequences whose lead byte puts no bound on the second
    // byte (U+1000 to U+CFFF and U+E000 to U+FFFF, kana and kanji among them).
    void skipThreeByteRun() {
        while (end_ - p_ >= 3) {
            const auto b0 = static_cast<unsigned char>(p_[0]);
            const auto b1 = static_cast<unsigned char>(p_[1]);
            const auto b2 = static_cast<unsigned char>(p_[2]);
            if (b0 < 0xE1 || b0 > 0xEF || b0 == 0xED || (b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80)
                return;
            p_ += 3;
        }
    }

    // One well-formed UTF-8 sequence of two to four bytes (no overlong form,
    // no surrogate, nothing above U+10FFFF).
    void utf8Sequence() {
        const auto b0 = static_cast<unsigned char>(*p_);
        int length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            if (b0 == 0xE0)
                low = 0xA0;
            else if (b0 == 0xED)
                high = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            if (b0 == 0xF0)
                low = 0x90;
            else if (b0 == 0xF4)
                high = 0x8F;
        } else {
            throw NeedsGeneralPath{};
        }
        if (end_ - p_ < length)
            throw NeedsGeneralPath{};
        const auto b1 = static_cast<unsigned char>(p_[1]);
        if (b1 < low || b1 > high)
            throw NeedsGeneralPath{};
        for (int i = 2; i < length; ++i) {
            const auto b = static_cast<unsigned char>(p_[i]);
            if (b < 0x80 || b > 0xBF)
                throw NeedsGeneralPath{};
        }
        p_ += length;
    }

    const char* p_;
    const char* end_;
};

// Each key once; `seen` is a bit set over the object's keys.
void markSeen(std::uint32_t& seen, int bit) {
    if (seen & (1u << bit))
        throw NeedsGeneralPath{};
    seen |= 1u << bit;
}

UUID uuidValue(Reader& in) {
    auto id = UUID::fromString(in.plain());
    if (!id)
        throw NeedsGeneralPath{};
    return *id;
}

template <RawRepresentable E>
E enumValue(Reader& in) {
    auto value = fromRawValue<E>(in.plain());
    if (!value)
        throw NeedsGeneralPath{};
    return *value;
}

// Calls `field(key)` for every key of an object; `field` reads the value.
template <class Field>
void readObject(Reader& in, Field&& field) {
    in.expect('{');
    if (in.take('}'))
        return;
    do {
        const std::string_view key = in.plain();
        in.expect(':');
        field(key);
    } while (in.take(','));
    in.expect('}');
}

DictionaryApplication application(Reader& in) {
    DictionaryApplication a;
    std::uint32_t seen = 0;
    readObject(in, [&](std::string_view key) {
        if (key == "entryID") {
            markSeen(seen, 0);
            a.entryID = uuidValue(in);
        } else if (key == "reading") {
            markSeen(seen, 1);
            a.reading = in.string();
        } else if (key == "replacement") {
            markSeen(seen, 2);
            a.replacement = in.string();
        } else if (key == "occurrences") {
            markSeen(seen, 3);
            a.occurrences = in.integer();
        } else {
            throw NeedsGeneralPath{};
        }
    });
    if (seen != 0xF)
        throw NeedsGeneralPath{};
    return a;
}

// Bit positions of the record's keys, in the order toJSON writes them.
namespace key {
enum : int {
    id, startedAt, finishedAt, rawText, normalizedText, finalText, sourceAppBundleID, sourceAppName, engine,
    modelPath, processingMilliseconds, appliedDictionaryEntries, errorMessage, insertionResult, initialFinalText,
    count,
};
}

constexpr std::array<std::string_view, key::count> recordKeys{
    "id", "startedAt", "finishedAt", "rawText", "normalizedText", "finalText", "sourceAppBundleID",
    "sourceAppName", "engine", "modelPath", "processingMilliseconds", "appliedDictionaryEntries",
    "errorMessage", "insertionResult", "initialFinalText",
};

// The key's bit position, or -1. Stored rows list the keys in order, so the
// search starts at the one after the previous key.
int recordKeyIndex(std::string_view name, int from) {
    for (int i = from; i < key::count; ++i)
        if (recordKeys[static_cast<std::size_t>(i)] == name)
            return i;
    for (int i = 0; i < from; ++i)
        if (recordKeys[static_cast<std::size_t>(i)] == name)
            return i;
    return -1;
}

constexpr std::uint32_t requiredFields = (1u << key::id) | (1u << key::startedAt) | (1u << key::finishedAt) |
                                         (1u << key::rawText) | (1u << key::normalizedText) | (1u << key::finalText) |
                                         (1u << key::engine) | (1u << key::modelPath) |
                                         (1u << key::processingMilliseconds) | (1u << key::appliedDictionaryEntries) |
                                         (1u << key::insertionResult);

} // namespace

std::optional<TranscriptRecord> readTranscriptRecordDirectly(std::string_view text) {
    TranscriptRecord r;
    if (!readTranscriptRecordDirectly(text, r))
        return std::nullopt;
    return r;
}

bool readTranscriptRecordDirectly(std::string_view text, TranscriptRecord& r) {
    try {
        Reader in(text);
        std::uint32_t seen = 0;
        int next = 0;
        readObject(in, [&](std::string_view name) {
            const int field = recordKeyIndex(name, next);
            if (field < 0)
                throw NeedsGeneralPath{};
            markSeen(seen, field);
            next = field + 1;
            switch (field) {
            case key::id: r.id = uuidValue(in); break;
            case key::startedAt: r.startedAt = Date{in.number()}; break;
            case key::finishedAt: r.finishedAt = Date{in.number()}; break;
            case key::rawText: in.string(r.rawText); break;
            case key::normalizedText: in.string(r.normalizedText); break;
            case key::finalText: in.string(r.finalText); break;
            case key::sourceAppBundleID: r.sourceAppBundleID = in.string(); break;
            case key::sourceAppName: r.sourceAppName = in.string(); break;
            case key::engine: r.engine = enumValue<EngineID>(in); break;
            case key::modelPath: in.string(r.modelPath); break;
            case key::processingMilliseconds: r.processingMilliseconds = in.number(); break;
            case key::appliedDictionaryEntries:
                in.expect('[');
                if (!in.take(']')) {
                    do
                        r.appliedDictionaryEntries.push_back(application(in));
                    while (in.take(','));
                    in.expect(']');
                }
                break;
            case key::errorMessage: r.errorMessage = in.string(); break;
            case key::insertionResult: r.insertionResult = enumValue<InsertionResult>(in); break;
            case key::initialFinalText: r.initialFinalText = in.string(); break;
            }
        });
        return (seen & requiredFields) == requiredFields && in.atEnd();
    } catch (const NeedsGeneralPath&) {
        return false;
    }
}

TranscriptRecord decodeTranscriptRecord(std::string_view text) {
    TranscriptRecord r;
    decodeTranscriptRecord(text, r);
    return r;
}

void decodeTranscriptRecord(std::string_view text, TranscriptRecord& into) {
    if (readTranscriptRecordDirectly(text, into))
        return;
    into = json::decodeText(text, [](const JsonValue& value) { return TranscriptRecord::fromJSON(value); });
}

}  // namespace VoiceCore
