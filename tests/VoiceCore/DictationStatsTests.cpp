/*
 * Checks how dictation history is summed over the seven calendar days ending today, and how saved
 * minutes follow from the totals. Records are built from UTC instants, while the day a record
 * falls on depends on the local zone or on a calendar passed in. In the daily array slot 6 is
 * today and slot 0 is six days ago. Most of the boundary tests feed in one record of three
 * characters, so a 3 in a slot shows which day it was assigned to.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include "VoiceCore/DictationStats.h"

using namespace VoiceCore;

namespace {

// Fixes the machine's time zone for one test and restores it afterwards.
class LocalTimeZone {
public:
    // The old value is copied before setenv, which may invalidate the pointer from getenv. TZ
    // belongs to the whole process, so code running at the same time in other threads would see
    // the change.
    explicit LocalTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library read the changed TZ value.
        tzset();
    }
    // Runs on early exit from a test too, so a failed fatal check does not leak the zone into
    // later tests.
    ~LocalTimeZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Empty means TZ was not set at all, in which case it is removed again instead of being set to
    // an empty string.
    std::optional<std::string> previous_;
};

// timegm reads the fields as UTC, so the result does not move with the zone a test has set. The tm
// fields count years from 1900 and months from 0: March 2026 becomes 126 and 2.
Date utc(int year, int month, int day, int hour, int minute = 0, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return Date::fromUnixSeconds(double(timegm(&tm)));
}

// The end time is the given one and the start is derived from it, so a record is placed by when it
// finished. The default text has three characters.
TranscriptRecord finished(Date at, std::string text = "abc", double durationSeconds = 10,
                          double processingMilliseconds = 0) {
    TranscriptRecord r;
    r.finishedAt = at;
    r.startedAt = at.addingSeconds(-durationSeconds);
    r.finalText = std::move(text);
    r.processingMilliseconds = processingMilliseconds;
    return r;
}

using Daily = std::array<std::int64_t, 7>;

TEST(DictationStats, EmptyHistory) {
    const auto stats = DictationStats::lastSevenDays({}, utc(2026, 6, 1, 12));
    EXPECT_EQ(stats, DictationStats{});
    EXPECT_EQ(stats.savedMinutes(), 0);
}

TEST(DictationStats, DayBoundariesAcrossSpringForward) {
    LocalTimeZone zone("America/New_York");
    // Today is Tuesday 10 March 2026 (EDT); Sunday 8 March had 23 hours.
    const Date now = utc(2026, 3, 10, 16);  // 12:00 EDT
    struct Case {
        const char* name;
        Date at;
        std::optional<std::size_t> index;
    };
    // Midnight is 05:00 UTC under EST and 04:00 UTC under EDT. Stepping back six times 24 hours
    // from today's midnight would land on 4 March at 04:00 UTC, an hour early, and wrongly count
    // the record at 04:59:59.
    const Case cases[] = {
        {"start of the day six days ago", utc(2026, 3, 4, 5), 0},  // 00:00 EST
        {"a second earlier", utc(2026, 3, 4, 4, 59, 59), std::nullopt},
        {"last second of Saturday", utc(2026, 3, 8, 4, 59, 59), 3},
        {"Sunday midnight", utc(2026, 3, 8, 5), 4},
        {"last second of the short Sunday", utc(2026, 3, 9, 3, 59, 59), 4},
        {"Monday midnight, after the change", utc(2026, 3, 9, 4), 5},
        {"today", utc(2026, 3, 10, 4), 6},
        {"exactly now", now, 6},
        {"after now", now.addingSeconds(1), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto stats = DictationStats::lastSevenDays({finished(c.at)}, now);
        Daily daily{};
        // An absent index leaves all seven slots at zero, so records outside the window must not
        // show up anywhere.
        if (c.index) daily[*c.index] = 3;
        EXPECT_EQ(stats.daily, daily) << c.name;
        EXPECT_EQ(stats.sessions, c.index ? 1 : 0) << c.name;
    }
}

TEST(DictationStats, DayBoundariesAcrossFallBack) {
    LocalTimeZone zone("America/New_York");
    // Today is Tuesday 3 November 2026 (EST); Sunday 1 November had 25 hours.
    const Date now = utc(2026, 11, 3, 17);
    struct Case {
        Date at;
        std::optional<std::size_t> index;
    };
    // Here six times 24 hours back from today's midnight, 05:00 UTC, would be an hour late and
    // lose the record at 00:00 EDT on 28 October.
    const Case cases[] = {
        {utc(2026, 10, 28, 4), 0},  // 00:00 EDT
        {utc(2026, 10, 28, 3, 59, 59), std::nullopt},
        {utc(2026, 11, 1, 4), 4},   // Sunday 00:00 EDT
        {utc(2026, 11, 2, 4, 30), 4},  // Sunday 23:30 EST, the 25th hour
        {utc(2026, 11, 2, 5), 5},   // Monday 00:00 EST
        {utc(2026, 11, 3, 5), 6},
    };
    for (const auto& c : cases) {
        const auto stats = DictationStats::lastSevenDays({finished(c.at)}, now);
        Daily daily{};
        if (c.index) daily[*c.index] = 3;
        EXPECT_EQ(stats.daily, daily) << c.at.unixSeconds();
    }
}

TEST(DictationStats, DaysAreCalendarDatesWhenTodaysMidnightIsSkipped) {
    LocalTimeZone zone("America/Santiago");
    // Sunday 11 September 2022 began at 01:00 (-03): its midnight never happened.
    const Date now = utc(2022, 9, 11, 15);  // 12:00 -03
    struct Case {
        const char* name;
        Date at;
        std::optional<std::size_t> index;
    };
    // Today starts at 04:00 UTC, which is 01:00 local. Carrying that 01:00 back to 5 September
    // would start the window at 05:00 UTC and drop the 00:30 record, so days must be told apart by
    // date.
    const Case cases[] = {
        {"00:30 six days ago", utc(2022, 9, 5, 4, 30), 0},  // Monday 5 September, -04
        {"a second before that day", utc(2022, 9, 5, 3, 59, 59), std::nullopt},
        {"yesterday evening", utc(2022, 9, 11, 2, 30), 5},  // Saturday 22:30 -04
        {"the last second of yesterday", utc(2022, 9, 11, 3, 59, 59), 5},
        {"the first instant of today", utc(2022, 9, 11, 4), 6},  // 01:00 -03
        {"today at noon", now, 6},
    };
    for (const auto& c : cases) {
        const auto stats = DictationStats::lastSevenDays({finished(c.at)}, now);
        Daily daily{};
        if (c.index) daily[*c.index] = 3;
        EXPECT_EQ(stats.daily, daily) << c.name;
    }
}

TEST(DictationStats, ExplicitCalendarDecidesTheDays) {
    // 16:00 UTC on 1 June is already 01:00 on 2 June in Tokyo.
    const Date now = utc(2026, 6, 2, 3);
    const std::vector<TranscriptRecord> history{finished(utc(2026, 6, 1, 16))};
    UErrorCode status = U_ZERO_ERROR;
    // The calendar takes ownership of the zone object. ICU calls return early on a failed status,
    // so one check after both constructors is enough.
    icu::GregorianCalendar tokyo(icu::TimeZone::createTimeZone("Asia/Tokyo"), status);
    icu::GregorianCalendar utcCalendar(icu::TimeZone::createTimeZone("UTC"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    // Now is noon on 2 June in Tokyo, so the record belongs to today, slot 6. In UTC it is still
    // from the day before, slot 5.
    EXPECT_EQ(DictationStats::lastSevenDays(history, now, tokyo).daily, (Daily{0, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(DictationStats::lastSevenDays(history, now, utcCalendar).daily, (Daily{0, 0, 0, 0, 0, 3, 0}));
}

TEST(DictationStats, CountingAndSpeakingTime) {
    LocalTimeZone zone("UTC");
    const Date now = utc(2026, 6, 7, 12);
    // Characters are counted as grapheme clusters after trimming: the family emoji is 1, and "été"
    // is 3 however its accents are encoded. The blank, too old and undated records must not count.
    const std::vector<TranscriptRecord> history{
        finished(utc(2026, 6, 7, 10), "  こんにちは \n", 20, 4000),           // 5 characters, 16 s
        finished(utc(2026, 6, 6, 10), "👨\u200D👩\u200D👧", 3, 5000),         // one cluster; processing > duration
        finished(utc(2026, 6, 5, 10), " \n\t ", 30, 0),                      // blank: not a session
        finished(utc(2026, 6, 5, 11), "e\u0301t\u00E9", 4, 0),               // é two ways: 3 clusters
        finished(utc(2026, 5, 20, 10), "far too old", 10, 0),
        finished(Date{std::nan("")}, "no date", 10, 0),
        finished(utc(2026, 6, 4, 10), "abc", 10, std::numeric_limits<double>::quiet_NaN()),
    };
    const auto stats = DictationStats::lastSevenDays(history, now);
    EXPECT_EQ(stats.characters, 5 + 1 + 3 + 3);
    EXPECT_EQ(stats.sessions, 4);
    // Speaking time is duration less processing: 20 - 4 gives 16 and 4 - 0 gives 4. The record
    // with 3 - 5 adds nothing instead of a negative, and so does the one whose processing time is
    // NaN, though its text still counts.
    EXPECT_DOUBLE_EQ(stats.speakingSeconds, 16 + 4);
    EXPECT_EQ(stats.daily, (Daily{0, 0, 0, 3, 3, 1, 5}));
}

// The record itself is valid, so the zero totals come from now alone: not a number, infinite, or
// too far from the record's date.
TEST(DictationStats, FarAwayOrInvalidNow) {
    const std::vector<TranscriptRecord> history{finished(utc(2026, 6, 7, 10))};
    for (double now : {std::nan(""), std::numeric_limits<double>::infinity(), 1e16, -1e16, 1e13, -1e13}) {
        const auto stats = DictationStats::lastSevenDays(history, Date{now});
        EXPECT_EQ(stats.sessions, 0) << now;
        EXPECT_EQ(stats.savedMinutes(), 0) << now;
    }
}

TEST(DictationStats, SavedMinutes) {
    struct Case {
        std::int64_t characters;
        double speakingSeconds;
        std::int64_t minutes;
    };
    // The rows fit characters / 50 - speakingSeconds / 60, rounded and never below zero. For 125
    // and 60 that is 2.5 - 1 = 1.5, giving 2; for 0 and 600 it is -10, giving 0.
    const Case cases[] = {
        {125, 60, 2},  // 1.5 rounds away from zero
        {40, 60, 0},   // -0.2
        {25, 0, 1},    // 0.5
        {124, 60, 1},  // 1.48
        {100, 0, 2},   {0, 0, 0}, {0, 600, 0}, {10, 36, 0},  // -0.4 rounds to -0 → 0
        {5000, 0, 100},
    };
    for (const auto& c : cases) {
        // Totals are set directly, so the formula is tested without any history or time zone.
        DictationStats stats;
        stats.characters = c.characters;
        stats.speakingSeconds = c.speakingSeconds;
        EXPECT_EQ(stats.savedMinutes(), c.minutes) << c.characters << " " << c.speakingSeconds;
    }
}

}  // namespace
