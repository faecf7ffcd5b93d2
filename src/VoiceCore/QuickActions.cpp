/*
 * Finds the newest transcript with text in it, guards the reading of a selected word, and ties
 * microphone levels to the check they belong to. For a selection, mayRead judges the processes and
 * the field, acceptsRange the range, and word the text itself. In MicrophoneCheckSession, begin
 * issues a token and receive ignores levels whose token is not accepted.
 */
#include "VoiceCore/QuickActions.h"

#include <cmath>

#include <unicode/utf8.h>

#include "VoiceCore/TextTrimming.h"

namespace VoiceCore {

std::optional<TranscriptRecord> RecentTranscript::latest(const std::vector<TranscriptRecord>& in) {
    const TranscriptRecord* best = nullptr;
    for (const auto& record : in) {
        if (TextTrimming::isBlank(record.finalText)) continue;
        // The strict comparison keeps the earlier element when two records finished at the same
        // moment.
        if (!best || record.finishedAt > best->finishedAt) best = &record;
    }
    if (!best) return std::nullopt;
    return *best;
}

bool SelectedWordPolicy::mayRead(bool authorized, bool secure, std::int32_t expectedPID, std::int32_t frontPID,
                                 std::int32_t ownerPID, std::int32_t ownPID, bool knownTextRole,
                                 bool retainedPopoverFront) {
    // This app may itself be in front, but only while its popover is retained; otherwise the
    // expected process must be.
    const bool frontOK = frontPID == expectedPID || (frontPID == ownPID && retainedPopoverFront);
    return authorized && !secure && knownTextRole && expectedPID > 0 && expectedPID != ownPID &&
           expectedPID == ownerPID && frontOK;
}

bool SelectedWordPolicy::acceptsRange(std::int64_t location, std::int64_t length) {
    return location >= 0 && length >= 1 && length <= maximumUTF16Length;
}

namespace {

// UTF-16 length of UTF-8 text, and whether any character starts with a line
// break. Invalid bytes give nullopt.
struct Scan {
    std::int64_t utf16Length = 0;
    bool hasLineBreak = false;
};

std::optional<Scan> scan(std::string_view text) {
    Scan result;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (c < 0) return std::nullopt;
        // Characters above U+FFFF take a surrogate pair, so "a" followed by U+1F600 counts as 3.
        result.utf16Length += c > 0xFFFF ? 2 : 1;
        // A cluster whose first scalar is a line break; checking every scalar
        // is the same, since these never extend a preceding cluster.
        if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) result.hasLineBreak = true;
    }
    return result;
}

}  // namespace

std::optional<std::string> SelectedWordPolicy::word(std::string_view text, std::int64_t expectedUTF16Length) {
    if (expectedUTF16Length < 1 || expectedUTF16Length > maximumUTF16Length) return std::nullopt;
    const auto facts = scan(text);
    // Lengths are compared before trimming, since the expected one covers surrounding blanks too.
    if (!facts || facts->utf16Length != expectedUTF16Length || facts->hasLineBreak) return std::nullopt;
    auto trimmed = TextTrimming::trimmed(text);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

UUID MicrophoneCheckSession::begin() {
    token_ = UUID::random();
    // Cleared with the new token, so sound heard in an earlier check does not count for this one.
    heardLevel_ = false;
    return *token_;
}

bool MicrophoneCheckSession::receive(float level, const UUID& token) {
    if (!accepts(token)) return false;
    // Infinity would pass the threshold test alone, hence the finite check. The result reports
    // only that the token was accepted, so silence also returns true.
    if (std::isfinite(level) && level > heardThreshold) heardLevel_ = true;
    return true;
}

}  // namespace VoiceCore
