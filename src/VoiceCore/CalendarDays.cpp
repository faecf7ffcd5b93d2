/*
 * Maps an instant to its local day by moving the caller's ICU calendar to it and reading back a
 * start time or a day number.
 */
#include "VoiceCore/CalendarDays.h"

namespace VoiceCore::CalendarDays {

std::optional<UDate> startOfDay(icu::Calendar& calendar, UDate at) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(at, status);
    calendar.set(UCAL_HOUR_OF_DAY, 0);
    calendar.set(UCAL_MINUTE, 0);
    calendar.set(UCAL_SECOND, 0);
    calendar.set(UCAL_MILLISECOND, 0);
    const UDate start = calendar.getTime(status);
    // ICU calls do nothing once status holds a failure, so one check covers both setTime and
    // getTime.
    if (U_FAILURE(status)) return std::nullopt;
    return start;
}

std::optional<std::int32_t> julianDay(icu::Calendar& calendar, UDate at) {
    UErrorCode status = U_ZERO_ERROR;
    calendar.setTime(at, status);
    const std::int32_t day = calendar.get(UCAL_JULIAN_DAY, status);
    if (U_FAILURE(status)) return std::nullopt;
    return day;
}

}  // namespace VoiceCore::CalendarDays
