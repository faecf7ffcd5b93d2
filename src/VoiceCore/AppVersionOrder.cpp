/*
 * Ranks two application versions. Each version string is cut at full stops into integers, which
 * are compared from left to right; the build numbers decide only when all of them are equal. Text
 * that cannot be read as a number counts as 0 instead of raising an error, so malformed input
 * still gets an answer.
 */
#include "VoiceCore/AppVersionOrder.h"

#include <charconv>
#include <string>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace VoiceCore::AppVersionOrder {

namespace {

// Keeps the piece's numeric characters (any script, fractions, Roman and
// ideographic numerals included), then reads them as ASCII decimal digits.
std::int64_t componentValue(std::string_view piece) {
    std::string kept;
    bool onlyASCIIDigits = true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(piece.data());
    const auto length = static_cast<std::int32_t>(piece.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT has already moved i past the malformed bytes, so skipping them cannot stall the
        // loop.
        if (c < 0) continue;
        if (u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) == U_NT_NONE) continue;
        // Letters are dropped, so "12beta3" reads as 123, but a non-ASCII numeral spoils the whole
        // piece: "1²" gives 0, not 1.
        if (c < '0' || c > '9') onlyASCIIDigits = false;
        kept.append(piece.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    if (kept.empty() || !onlyASCIIDigits) return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(kept.data(), kept.data() + kept.size(), value);
    // A number beyond the int64 range lands here too and becomes 0.
    if (ec != std::errc() || end != kept.data() + kept.size()) return 0;
    return value;
}

// An optional sign and one or more ASCII digits, nothing else; 0 otherwise.
std::int64_t buildValue(std::string_view build) {
    std::string_view digits = build;
    bool negative = false;
    // from_chars accepts a minus but no plus, so the sign is taken off here and only a minus is
    // put back.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    // Parse with the sign so that INT64_MIN is readable.
    std::string text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

}  // namespace

std::vector<std::int64_t> components(std::string_view version) {
    std::vector<std::int64_t> out;
    std::size_t start = 0;
    while (start <= version.size()) {
        // Without a further full stop, find gives npos; min turns that into the end of the string,
        // which also ends the loop.
        const std::size_t stop = std::min(version.find('.', start), version.size());
        // Empty pieces add nothing, so "1..2" yields the same {1, 2} as "1.2".
        if (stop > start) out.push_back(componentValue(version.substr(start, stop - start)));
        start = stop + 1;
    }
    return out;
}

bool isNewer(std::string_view version, std::string_view build, std::string_view currentVersion,
             std::string_view currentBuild) {
    const auto a = components(version);
    const auto b = components(currentVersion);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter list is padded with zeros: "1.2" and "1.2.0" tie and go on to the build
        // numbers.
        const std::int64_t x = i < a.size() ? a[i] : 0;
        const std::int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return buildValue(build) > buildValue(currentBuild);
}

}  // namespace VoiceCore::AppVersionOrder
