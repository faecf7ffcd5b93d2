/*
 * Converts speaker turns to RTTM text and back. Writing goes from toRTTM through formatRTTM to
 * rttmLine, which cleans the names and fixes the decimals; parseRTTM reads line by line and skips
 * what it cannot use instead of failing. A round trip keeps times to three decimals but not
 * speaker ids: the reader numbers names afresh, so a text whose first label is "speaker_3" comes
 * back with id 0.
 */
#include "SpeechVAD/RTTM.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <system_error>

namespace SpeechVAD {

namespace {

// to_chars ignores the locale. The largest float has 39 digits before the point, so with sign,
// point and three decimals it needs 44 characters and fits in the 64; an error would give an empty
// string.
std::string fixed3(float value) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    return std::string(buffer, r.ec == std::errc() ? r.ptr : buffer);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string oneField(const std::string& text) {
    if (text.empty()) return "_";
    std::string out = text;
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and UTF-8
        // names would turn into underscores.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == ' ') c = '_';
    }
    return out;
}

// The whole field as a finite number; a leading "+" is allowed as strtod allows it.
std::optional<float> number(std::string_view field) {
    // from_chars itself refuses a leading plus.
    if (!field.empty() && field.front() == '+') field.remove_prefix(1);
    float value = 0;
    const auto r = std::from_chars(field.data(), field.data() + field.size(), value);
    // Trailing characters make the field invalid, as in "1.5x"; from_chars also reads "inf" and
    // "nan", hence the finite test.
    if (r.ec != std::errc() || r.ptr != field.data() + field.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

} // namespace

std::string RTTMSegment::rttmLine() const {
    return "SPEAKER " + oneField(filename) + " 1 " + fixed3(startTime) + " " + fixed3(duration) + " <NA> <NA> " +
           oneField(speakerLabel) + " <NA> <NA>";
}

std::vector<RTTMSegment> toRTTM(const std::vector<AudioCommon::DiarizedSegment>& segments, const std::string& filename) {
    std::vector<RTTMSegment> out;
    out.reserve(segments.size());
    for (const auto& s : segments) {
        out.push_back({filename, s.startTime, s.endTime - s.startTime, "speaker_" + std::to_string(s.speakerId)});
    }
    return out;
}

std::string formatRTTM(const std::vector<RTTMSegment>& segments) {
    std::string text;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) text += '\n';
        text += segments[i].rttmLine();
    }
    return text;
}

std::vector<AudioCommon::DiarizedSegment> parseRTTM(std::string_view text) {
    std::vector<AudioCommon::DiarizedSegment> out;
    std::map<std::string, int, std::less<>> speakers;
    std::size_t pos = 0;
    // With <= a text ending in a line feed yields one last empty line, which is skipped; after the
    // final line pos is size + 1 and the loop ends.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (!line.starts_with("SPEAKER")) continue;

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && isSpace(line[i])) ++i;
            const std::size_t start = i;
            while (i < line.size() && !isSpace(line[i])) ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        // The label is field 7 counted from 0, so the two closing <NA> fields may be absent.
        if (fields.size() < 8) continue;
        const auto onset = number(fields[3]);
        if (!onset) continue;
        const auto duration = number(fields[4]);
        if (!duration) continue;
        const float endTime = *onset + *duration;
        if (!std::isfinite(endTime)) continue;
        // The new id is the map size before insertion: 0, 1, 2 and so on, while a known name keeps
        // its id. This comes after every check, so a skipped line uses up no number.
        const auto [it, added] = speakers.try_emplace(std::string(fields[7]), static_cast<int>(speakers.size()));
        out.push_back({*onset, endTime, it->second});
    }
    // Ids follow the order of the text, not of time: "B" at 5.0 followed by "A" at 1.0 gives A
    // first, with id 1.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    return out;
}

} // namespace SpeechVAD
