/*
 * Adds up the dictations finished within the last seven calendar dates, today included, and
 * estimates the minutes saved against typing. lastSevenDays() finds the window with calendar
 * arithmetic, then places each record by the difference between Julian day numbers, which does not
 * depend on how long a day lasts. If the window cannot be worked out, the result is all zeros.
 */
#include "VoiceCore/DictationStats.h"

#include <cmath>
#include <memory>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "VoiceCore/CalendarDays.h"
#include "VoiceCore/Graphemes.h"
#include "VoiceCore/TextTrimming.h"

namespace VoiceCore {

using CalendarDays::julianDay;
using CalendarDays::startOfDay;

namespace {

UDate toUDate(Date date) { return date.unixSeconds() * 1000.0; }

}  // namespace

DictationStats DictationStats::lastSevenDays(const std::vector<TranscriptRecord>& records, Date now,
                                             const icu::Calendar& calendarIn) {
    DictationStats stats;
    if (!std::isfinite(now.secondsSinceReferenceDate)) return stats;
    // Works on a clone because setTime() and add() below change the calendar.
    std::unique_ptr<icu::Calendar> calendar(calendarIn.clone());
    if (!calendar) return stats;

    // The window starts at the start of the calendar date six days back (not six
    // days' length before the start of today, which a skipped midnight shifts).
    const auto today = julianDay(*calendar, toUDate(now));
    if (!today) return stats;
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(toUDate(now), status);
    calendar->add(UCAL_DATE, -6, status);  // add, not roll: the month moves too
    const UDate sixDaysBack = calendar->getTime(status);
    // ICU calls do nothing once status holds an error, so one check covers all three.
    if (U_FAILURE(status)) return stats;
    const auto startMillis = startOfDay(*calendar, sixDaysBack);
    const auto firstDay = julianDay(*calendar, sixDaysBack);
    // The slots in daily rely on exactly six day numbers between the first day and today.
    if (!startMillis || !firstDay || *today - *firstDay != 6) return stats;
    const Date start = Date::fromUnixSeconds(*startMillis / 1000.0);

    for (const auto& record : records) {
        if (!(record.finishedAt >= start && record.finishedAt <= now)) continue;
        const auto count = Graphemes::count(TextTrimming::trimmed(record.finalText));
        // Blank text does not count as a session either.
        if (count == 0) continue;

        const auto day = julianDay(*calendar, toUDate(record.finishedAt));
        const std::int64_t index = day ? std::int64_t(*day) - *firstDay : 0;
        if (index < 0 || index > 6) continue;

        stats.daily[static_cast<std::size_t>(index)] += count;
        stats.characters += count;
        stats.sessions += 1;
        // Started at 0 s, finished at 12 s with 2000 ms of processing gives 10 s of speaking.
        const double speaking =
            record.finishedAt.secondsSince(record.startedAt) - record.processingMilliseconds / 1000.0;
        if (speaking > 0) stats.speakingSeconds += speaking;
    }
    return stats;
}

DictationStats DictationStats::lastSevenDays(const std::vector<TranscriptRecord>& records, Date now) {
    UErrorCode status = U_ZERO_ERROR;
    icu::GregorianCalendar calendar(icu::TimeZone::detectHostTimeZone(), status);
    if (U_FAILURE(status)) return {};
    return lastSevenDays(records, now, calendar);
}

std::int64_t DictationStats::savedMinutes() const {
    // 500 characters and 150 s give 10 - 2.5 = 7.5, rounded to 8.
    const double minutes = double(characters) / double(typingCharactersPerMinute) - speakingSeconds / 60.0;
    const double rounded = std::round(minutes);  // halves away from zero
    // Written as a negation so that NaN also yields 0.
    if (!(rounded > 0)) return 0;
    return static_cast<std::int64_t>(rounded);
}

}  // namespace VoiceCore
