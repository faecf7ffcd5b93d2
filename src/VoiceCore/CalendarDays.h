#pragma once
// Calendar days of an ICU calendar (its time zone and rules), for the views
// that count or group by local day. The calendar's time is changed.

#include <cstdint>
#include <optional>

#include <unicode/calendar.h>

namespace VoiceCore::CalendarDays {

// The start of the day containing `at` (milliseconds since 1970); on a day
// whose midnight is skipped, the first instant that exists.
std::optional<UDate> startOfDay(icu::Calendar& calendar, UDate at);
// The date containing `at` as a Julian day number, so that whole days are
// differences of dates whatever the lengths of the days between.
std::optional<std::int32_t> julianDay(icu::Calendar& calendar, UDate at);

}  // namespace VoiceCore::CalendarDays
