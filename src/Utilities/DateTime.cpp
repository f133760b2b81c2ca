/*
 * Converts between broken-down UTC times, Unix seconds, GPS milliseconds and ISO 8601 text. Now()
 * and SecondsFromNow read Clock::Realtime(), so an installed clock source steers them.
 * FromUnixSeconds breaks seconds down through gmtime_r, and UnixSeconds goes back through
 * DaysFromCivil. Both parsers look for the fraction with ReadFraction, starting where their sscanf
 * match ended.
 */
#include "Utilities/DateTime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "Utilities/Clock.h"
#include "Utilities/Time.h"

namespace {

constexpr uint32_t FractionDigits = 6;

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
    // Years are counted from March so that a leap day falls at the end of the year. For year 1970,
    // month 1, day 1 the steps give year 1969, era 4, yearOfEra 369, shiftedMonth 10, dayOfYear
    // 306 and dayOfEra 135080, and 4 * 146097 + 135080 - 719468 is 0.
    year -= month <= 2 ? 1 : 0;
    // Rounds the era toward minus infinity for years before 0; each 400-year era has 146097 days.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    const int64_t shiftedMonth = month > 2 ? static_cast<int64_t>(month) - 3 : static_cast<int64_t>(month) + 9;
    // Days before the month in the March-based year: shiftedMonth 10 (January) gives (1530 + 2) /
    // 5 = 306.
    const int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + static_cast<int64_t>(day) - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

// Microseconds from the first "." found at or after `from` and before a double
// quote or the end of the text; 0 when there is none.
uint32_t ReadFraction(const char* text, size_t from) {
    const size_t length = strlen(text);
    for (size_t i = from; i < length && text[i] != '"'; ++i) {
        if (text[i] != '.') {
            continue;
        }
        // The first digit weighs 100000 and each later one a tenth of the one before; at most six
        // digits are read, so ".5" gives 500000 and ".1234567" gives 123456.
        uint32_t micro = 0;
        uint32_t weight = 100000;
        for (size_t k = i + 1; k < length && k <= i + FractionDigits; ++k) {
            const char c = text[k];
            if (c < '0' || c > '9') {
                break;
            }
            micro += static_cast<uint32_t>(c - '0') * weight;
            weight /= 10;
        }
        return micro;
    }
    return 0;
}

std::string Format(const DateTime& record, bool withMicroseconds) {
    // 96 bytes hold seven 10-digit fields with their separators, so snprintf never cuts the text.
    char text[96];
    if (withMicroseconds) {
        snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%06uZ", record.year, record.month, record.day,
                 record.hour, record.minute, record.second, record.microseconds);
    } else {
        snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", record.year, record.month, record.day,
                 record.hour, record.minute, record.second);
    }
    return text;
}

int64_t NowUnixSeconds() { return static_cast<int64_t>(Clock::Realtime().tv_sec); }

}  // namespace

void DateTime::Now() {
    const timespec now = Clock::Realtime();
    *this = FromUnixSeconds(static_cast<int64_t>(now.tv_sec));
    // `valid` comes from FromUnixSeconds; nanoseconds are truncated to whole microseconds.
    microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
}

DateTime DateTime::FromUnixSeconds(int64_t seconds) {
    const time_t unix = static_cast<time_t>(seconds);
    tm broken{};
    DateTime time;
    // A time that gmtime_r cannot break down gives the all-zero record with `valid` 0.
    if (gmtime_r(&unix, &broken) == nullptr) return time;
    time.year = static_cast<uint32_t>(broken.tm_year + 1900);
    time.month = static_cast<uint32_t>(broken.tm_mon + 1);
    time.day = static_cast<uint32_t>(broken.tm_mday);
    time.hour = static_cast<uint32_t>(broken.tm_hour);
    time.minute = static_cast<uint32_t>(broken.tm_min);
    time.second = static_cast<uint32_t>(broken.tm_sec);
    time.valid = 1;
    return time;
}

bool DateTime::Parse(const char* text) {
    valid = 0;
    if (text == nullptr) {
        return false;
    }
    // Scanning into a copy leaves the fields as they were when the match fails. %*c skips the one
    // separator, and %n (not counted in sscanf's result) marks where the seconds end, so the
    // fraction is looked for only after them.
    DateTime parsed = *this;
    int end = 0;
    if (sscanf(text, "%u-%u-%u%*c%u:%u:%u%n", &parsed.year, &parsed.month, &parsed.day, &parsed.hour,
               &parsed.minute, &parsed.second, &end) != 6) {
        return false;
    }
    *this = parsed;
    microseconds = ReadFraction(text, static_cast<size_t>(end));
    valid = 1;
    return true;
}

bool DateTime::ParseDateOrTime(const char* text) {
    valid = 0;
    if (text == nullptr) {
        return false;
    }
    uint32_t y = 0;
    uint32_t mo = 0;
    uint32_t d = 0;
    uint32_t h = 0;
    uint32_t m = 0;
    uint32_t s = 0;
    int dateEnd = 0;
    int timeEnd = 0;
    size_t fractionFrom = 0;
    if (sscanf(text, "%u-%u-%u%n", &y, &mo, &d, &dateEnd) == 3) {
        year = y;
        month = mo;
        day = d;
        fractionFrom = static_cast<size_t>(dateEnd);
        // The time is scanned from the date's end, so its %n offset is added to dateEnd to find
        // where the fraction starts.
        if (sscanf(text + dateEnd, "%*c%u:%u:%u%n", &h, &m, &s, &timeEnd) == 3) {
            hour = h;
            minute = m;
            second = s;
            fractionFrom += static_cast<size_t>(timeEnd);
        }
    } else if (sscanf(text, "%u:%u:%u%n", &h, &m, &s, &timeEnd) == 3) {
        hour = h;
        minute = m;
        second = s;
        fractionFrom = static_cast<size_t>(timeEnd);
    } else {
        return false;
    }
    // For a date alone the fraction is looked for after the day, so a '.' later in the text is
    // still read.
    microseconds = ReadFraction(text, fractionFrom);
    valid = 1;
    return true;
}

std::string DateTime::FormatIso(const DateTime& record) { return Format(record, false); }

std::string DateTime::FormatIsoMicroseconds(const DateTime& record) { return Format(record, true); }

std::string DateTime::FormatIsoMicroseconds() {
    DateTime now;
    now.Now();
    return Format(now, true);
}

int64_t DateTime::UnixSeconds() const {
    const int64_t days = DaysFromCivil(static_cast<int64_t>(year), month, day);
    return days * 86400 + static_cast<int64_t>(hour) * 3600 + static_cast<int64_t>(minute) * 60 +
           static_cast<int64_t>(second);
}

int64_t DateTime::SecondsFromNow(const DateTime& record) { return record.UnixSeconds() - NowUnixSeconds(); }

int64_t DateTime::ToGpsMilliseconds(const DateTime& record) {
    // Unsigned arithmetic: a nonsense year from outside wraps instead of overflowing.
    const uint64_t gpsSeconds = static_cast<uint64_t>(record.UnixSeconds()) - GpsEpochOffsetSeconds;
    // Microseconds are truncated to milliseconds (1999 gives 1); the cast back to signed makes a
    // time before the GPS epoch negative.
    return static_cast<int64_t>(gpsSeconds * 1000ULL + record.microseconds / 1000U);
}

bool DateTime::IsEarlierThan(const DateTime& a, const DateTime& b) {
    // Fields are compared most significant first and the first that differs decides, so equal
    // records are not earlier.
    const uint32_t left[] = {a.year, a.month, a.day, a.hour, a.minute, a.second};
    const uint32_t right[] = {b.year, b.month, b.day, b.hour, b.minute, b.second};
    for (size_t i = 0; i < 6; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i];
        }
    }
    return false;
}

bool operator==(const DateTime& a, const DateTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
           a.second == b.second && a.microseconds == b.microseconds && a.valid == b.valid;
}

bool operator!=(const DateTime& a, const DateTime& b) { return !(a == b); }
