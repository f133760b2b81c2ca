#pragma once
// The gateway's concentrator counter: a free-running count of microseconds
// in 32 bits (the packet forwarder's tmst), so it wraps at 2^32, every 71.6
// minutes. Every booking keeps its gateway time in this form, the txpk tmst
// is this form, and two counter times are compared on the counter's circle:
// a transmission just before the wrap and one just after it are neighbours.

#include <cstdint>

constexpr uint64_t ConcentratorCounterSpan = 1ull << 32;

// A counter time (µs, possibly past the wrap) as the counter shows it.
constexpr uint64_t ConcentratorTime(uint64_t microseconds) { return microseconds & (ConcentratorCounterSpan - 1); }

// The closed intervals [a, a + lengthA] and [b, b + lengthB] of counter times
// share a point on the counter's circle. A length of a whole turn or more
// covers all of it.
constexpr bool ConcentratorIntervalsIntersect(uint64_t a, uint64_t lengthA, uint64_t b, uint64_t lengthB) {
    return ConcentratorTime(b - a) <= lengthA || ConcentratorTime(a - b) <= lengthB;
}
