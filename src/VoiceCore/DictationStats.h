#pragma once
// The popover's seven-day card: characters dictated per calendar day, the
// number of dictations and an estimate of minutes saved against typing.
// Computed on demand from the history; nothing is stored.
//
//   auto stats = DictationStats::lastSevenDays(history, now);   // machine's local calendar
//   show(stats.daily, stats.savedMinutes());

#include <array>
#include <cstdint>
#include <vector>

#include <unicode/calendar.h>

#include "VoiceCore/Json.h"
#include "VoiceCore/Models.h"

namespace VoiceCore {

struct DictationStats {
    static constexpr std::int64_t typingCharactersPerMinute = 50;

    std::int64_t characters = 0;  // grapheme clusters of trimmed final text
    std::int64_t sessions = 0;
    double speakingSeconds = 0;
    std::array<std::int64_t, 7> daily{};  // index 0 is six days before today, 6 is today

    // Day boundaries come from `calendar` (its time zone and rules); the
    // calendar itself is not changed.
    static DictationStats lastSevenDays(const std::vector<TranscriptRecord>& records, Date now,
                                        const icu::Calendar& calendar);
    // The same in the machine's current local time zone (read afresh each call).
    static DictationStats lastSevenDays(const std::vector<TranscriptRecord>& records, Date now);

    // characters / 50 - speakingSeconds / 60, halves rounded away from zero, never negative.
    std::int64_t savedMinutes() const;

    friend bool operator==(const DictationStats&, const DictationStats&) = default;
};

}  // namespace VoiceCore
