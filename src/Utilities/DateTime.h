#pragma once
// A broken-down UTC date and time with its parsers and its two ISO 8601 text
// forms: YYYY-MM-DDTHH:MM:SSZ (database timestamps) and
// YYYY-MM-DDTHH:MM:SS.ffffffZ (JSON times). The current time comes from the
// real-time clock of the clock seam. A plain value; no shared state.

#include <cstdint>
#include <string>

class DateTime {
public:
    uint32_t year = 0;
    uint32_t month = 0;  // 1..12
    uint32_t day = 0;    // 1..31
    uint32_t hour = 0;
    uint32_t minute = 0;
    uint32_t second = 0;  // 0..60
    uint32_t microseconds = 0;
    uint8_t valid = 0;  // 1 when the fields hold a parsed or current time

    // Fills every field with the current UTC time and sets `valid`.
    void Now();

    // The UTC time of Unix `seconds` (microseconds 0); not valid where the
    // system cannot break it down.
    static DateTime FromUnixSeconds(int64_t seconds);

    // Reads "year-month-day", any one separator character, "hour:minute:second"
    // and an optional fraction of up to 6 digits after a "." (further digits
    // are ignored); the text may go on after that, e.g. with "Z" or a closing
    // double quote. False (and `valid` clear) when the six numbers are not all
    // there or `text` is null.
    bool Parse(const char* text);

    // Reads a date "year-month-day" over the date fields, a time of day
    // "hour:minute:second" over the time fields, or a date, one separator and a
    // time over both; the fields the text does not name keep their values.
    // Sets microseconds from an optional fraction (else 0) and `valid`. False
    // (and `valid` clear) when neither form is complete or `text` is null.
    bool ParseDateOrTime(const char* text);

    // YYYY-MM-DDTHH:MM:SSZ.
    static std::string FormatIso(const DateTime& record);
    // YYYY-MM-DDTHH:MM:SS.ffffffZ, of the record or of the current time.
    static std::string FormatIsoMicroseconds(const DateTime& record);
    static std::string FormatIsoMicroseconds();

    // The record's time minus the current time in whole seconds (positive
    // when the record lies in the future).
    static int64_t SecondsFromNow(const DateTime& record);

    // Milliseconds since the GPS epoch (negative before it).
    static int64_t ToGpsMilliseconds(const DateTime& record);

    // True when `a` is earlier than `b` by year, month, day, hour, minute and
    // second; microseconds and the valid flag are not compared.
    static bool IsEarlierThan(const DateTime& a, const DateTime& b);

    // Seconds since the Unix epoch of the fields (microseconds not counted).
    int64_t UnixSeconds() const;
};

// Field-by-field comparisons (every field, `valid` included).
bool operator==(const DateTime& a, const DateTime& b);
bool operator!=(const DateTime& a, const DateTime& b);
