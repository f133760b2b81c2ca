/*
 * Tests DateTime, a record of calendar and clock fields with a valid flag. The tests cover parsing
 * full or partial ISO text, fixed-width formatting, reading the current UTC time, and counting
 * seconds from now or milliseconds on the GPS scale. A ManualClock fixes the real-time clock for
 * as long as it lives, so Now, SecondsFromNow and FormatIsoMicroseconds without an argument all
 * see one set instant, including instants past 32-bit time limits.
 */
#include <gtest/gtest.h>

#include "Support/ManualClock.h"
#include "Utilities/DateTime.h"

namespace {

// Marks the record valid, so it compares equal only with successfully parsed records.
DateTime Make(uint32_t year, uint32_t month, uint32_t day, uint32_t hour, uint32_t minute, uint32_t second,
              uint32_t microseconds = 0) {
    DateTime record;
    record.year = year;
    record.month = month;
    record.day = day;
    record.hour = hour;
    record.minute = minute;
    record.second = second;
    record.microseconds = microseconds;
    record.valid = 1;
    return record;
}

}  // namespace

TEST(DateTimeTest, ParseReadsBothIsoFormsAndForwarderTimes) {
    struct Case {
        const char* text;
        bool ok;
        DateTime expected;
    };
    // Both a 'T' and a blank may separate the date from the time. The fraction reads from the
    // left: ".5" is 500000 microseconds, and ".000042" is 42.
    const Case cases[] = {
        {"2024-02-29T23:59:59Z", true, Make(2024, 2, 29, 23, 59, 59)},
        {"2024-02-29T23:59:59.5Z", true, Make(2024, 2, 29, 23, 59, 59, 500000)},
        {"2024-02-29 23:59:59.1234567", true, Make(2024, 2, 29, 23, 59, 59, 123456)},  // 7th digit ignored
        {"2024-02-29T23:59:59.000042Z", true, Make(2024, 2, 29, 23, 59, 59, 42)},
        {"2024-02-29T23:59:59.12x4Z", true, Make(2024, 2, 29, 23, 59, 59, 120000)},    // stops at a non-digit
        {"2024-02-29T23:59:59Z\", \"tmst\": 5.25", true, Make(2024, 2, 29, 23, 59, 59)},  // no "." past a quote
        {"2024-02-29", false, DateTime()},
        {"23:59:59", false, DateTime()},
        {"", false, DateTime()},
    };
    for (const Case& c : cases) {
        DateTime record;
        EXPECT_EQ(record.Parse(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(record, c.expected) << c.text;
        } else {
            // A failed parse leaves valid at 0.
            EXPECT_EQ(record.valid, 0) << c.text;
        }
    }
    DateTime record;
    EXPECT_FALSE(record.Parse(nullptr));
}

TEST(DateTimeTest, ParseClearsValidOnFailure) {
    DateTime record = Make(2020, 1, 1, 0, 0, 0);
    EXPECT_FALSE(record.Parse("garbage"));
    EXPECT_EQ(record.valid, 0);
}

TEST(DateTimeTest, ParseDateOrTimeOverwritesOnlyTheFieldsTheTextNames) {
    struct Case {
        const char* text;
        bool ok;
        DateTime expected;
    };
    // start carries 777 microseconds. Every successful case resets them to 0 unless the text gives
    // a fraction, even a date alone. Date-only text keeps the hour, minute and second.
    const DateTime start = Make(2023, 6, 7, 8, 9, 10, 777);
    const Case cases[] = {
        {"12:30:45", true, Make(2023, 6, 7, 12, 30, 45)},
        {"12:30:45.25", true, Make(2023, 6, 7, 12, 30, 45, 250000)},
        {"2024-03-05", true, Make(2024, 3, 5, 8, 9, 10)},
        {"2024-03-05T12:30:45", true, Make(2024, 3, 5, 12, 30, 45)},
        {"12:30", false, DateTime()},
        {"2024-03", false, DateTime()},
    };
    for (const Case& c : cases) {
        DateTime record = start;
        EXPECT_EQ(record.ParseDateOrTime(c.text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(record, c.expected) << c.text;
        } else {
            EXPECT_EQ(record.valid, 0) << c.text;
        }
    }
    DateTime record;
    EXPECT_FALSE(record.ParseDateOrTime(nullptr));
}

TEST(DateTimeTest, FormatsPadEveryFieldAndMicrosecondsToSixDigits) {
    struct Case {
        DateTime record;
        const char* iso;
        const char* isoMicroseconds;
    };
    // Years are padded to four digits, for example 800 as "0800". Second 60 is accepted. Each
    // record must also survive formatting with microseconds and parsing back.
    const Case cases[] = {
        {Make(2024, 3, 5, 7, 8, 9, 42), "2024-03-05T07:08:09Z", "2024-03-05T07:08:09.000042Z"},
        {Make(1999, 12, 31, 23, 59, 60, 999999), "1999-12-31T23:59:60Z", "1999-12-31T23:59:60.999999Z"},
        {Make(800, 1, 1, 0, 0, 0), "0800-01-01T00:00:00Z", "0800-01-01T00:00:00.000000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::FormatIso(c.record), c.iso);
        EXPECT_EQ(DateTime::FormatIsoMicroseconds(c.record), c.isoMicroseconds);
        DateTime parsed;
        ASSERT_TRUE(parsed.Parse(DateTime::FormatIsoMicroseconds(c.record).c_str()));
        EXPECT_EQ(parsed, c.record);
    }
}

TEST(DateTimeTest, NowReadsTheRealTimeClockInUtc) {
    // ManualClock takes monotonic milliseconds first, then real-time microseconds since the Unix
    // epoch.
    ManualClock clock(1000, 1709622489000042ULL);  // 2024-03-05T07:08:09.000042Z
    DateTime now;
    now.Now();
    EXPECT_EQ(now, Make(2024, 3, 5, 7, 8, 9, 42));
    // Without an argument, FormatIsoMicroseconds formats the current time.
    EXPECT_EQ(DateTime::FormatIsoMicroseconds(), "2024-03-05T07:08:09.000042Z");
}

// The cases straddle 2^31 and 2^32 seconds after the epoch.
TEST(DateTimeTest, NowStaysRightPastTheEndOf32BitTimes) {
    struct Case {
        uint64_t unixUs;
        const char* iso;
    } cases[] = {
        {2147483647999999ULL, "2038-01-19T03:14:07.999999Z"},  // the last second of a 32-bit time_t
        {2147483648000001ULL, "2038-01-19T03:14:08.000001Z"},
        {2214131696789999ULL, "2040-02-29T12:34:56.789999Z"},
        {4294967296000000ULL, "2106-02-07T06:28:16.000000Z"},  // past an unsigned 32-bit one
    };
    for (const Case& c : cases) {
        ManualClock clock(1000, c.unixUs);
        DateTime now;
        now.Now();
        EXPECT_EQ(DateTime::FormatIsoMicroseconds(now), c.iso);
        // UnixSeconds returns int64_t, so seconds past 2^32 keep their value.
        EXPECT_EQ(now.UnixSeconds(), static_cast<int64_t>(c.unixUs / 1000000)) << c.iso;
        EXPECT_EQ(DateTime::SecondsFromNow(now), 0) << c.iso;
    }
}

TEST(DateTimeTest, SecondsFromNowAndGpsMillisecondsCountFromTheFields) {
    ManualClock clock(1000, 1709622489000042ULL);  // 2024-03-05T07:08:09Z
    // The result is the record's time minus now: one minute ahead gives 60, one day back gives
    // -86400.
    EXPECT_EQ(DateTime::SecondsFromNow(Make(2024, 3, 5, 7, 9, 9)), 60);
    EXPECT_EQ(DateTime::SecondsFromNow(Make(2024, 3, 4, 7, 8, 9)), -86400);
    EXPECT_EQ(DateTime::SecondsFromNow(Make(2024, 3, 1, 7, 8, 9)), -4 * 86400);  // across 29 February
    // The zero point here is 1980-01-05T23:59:42 UTC, Unix second 315964782. Microseconds are
    // truncated to whole milliseconds, so 5999 gives 5.
    EXPECT_EQ(DateTime::ToGpsMilliseconds(Make(1980, 1, 5, 23, 59, 42, 5999)), 5);
    EXPECT_EQ(DateTime::ToGpsMilliseconds(Make(2024, 3, 5, 7, 8, 9, 42)), (1709622489LL - 315964782LL) * 1000);
    // Times before the zero point come out negative.
    EXPECT_LT(DateTime::ToGpsMilliseconds(Make(1970, 1, 1, 0, 0, 0)), 0);
}

TEST(DateTimeTest, IsEarlierThanComparesWholeSecondsOnly) {
    struct Case {
        DateTime a;
        DateTime b;
        bool earlier;
    };
    // Microseconds are ignored, so 0.999999 s later is not later. Comparisons carry across day,
    // month and year boundaries.
    const Case cases[] = {
        {Make(2020, 1, 1, 0, 0, 0), Make(2020, 1, 1, 0, 0, 0, 999999), false},
        {Make(2020, 1, 1, 0, 0, 0), Make(2020, 1, 1, 0, 0, 1), true},
        {Make(2020, 1, 1, 0, 0, 1), Make(2020, 1, 1, 0, 0, 0), false},
        {Make(2019, 12, 31, 23, 59, 59), Make(2020, 1, 1, 0, 0, 0), true},
        {Make(2020, 2, 1, 0, 0, 0), Make(2020, 1, 31, 23, 59, 59), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DateTime::IsEarlierThan(c.a, c.b), c.earlier)
            << DateTime::FormatIso(c.a) << " < " << DateTime::FormatIso(c.b);
    }
}

TEST(DateTimeTest, DefaultRecordIsAllZeroAndNotValid) {
    const DateTime record;
    EXPECT_EQ(record.valid, 0);
    EXPECT_EQ(DateTime::FormatIso(record), "0000-00-00T00:00:00Z");
    // Make sets valid to 1, so equality compares the valid flag along with the fields.
    EXPECT_NE(record, Make(0, 0, 0, 0, 0, 0));  // differs by the valid flag only
}
