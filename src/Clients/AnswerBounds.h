#pragma once
// Bounds of the answers read whole into memory from outside: the cloud
// connector's messages and the answers of HTTP(S) requests (the join
// server's). A larger answer, or one holding more JSON values than its bounds
// allow, is refused unparsed (the heap a large one took goes back to the
// system with Utilities/HeapGivenBack.h).

#include <cstddef>
#include <string>

// The most an answer may hold: bytes, and JSON values (`baseValues`, plus one
// per `bytesPerValue` bytes of its text when that is not 0). A parsed JSON
// value takes about 100 bytes on a 64-bit build, less on the 32-bit gateway:
// many times its text when the text is dense ("0,0,0").
struct AnswerBounds {
    size_t bytes;
    size_t baseValues;
    size_t bytesPerValue;
};

// The cloud connector's answers: lists of records, applied on the MQTT thread.
constexpr AnswerBounds CloudAnswerBounds{1048576, 1024, 8};
// The answers of HTTP(S) requests (a join server's answer holds a few dozen
// values): read on the thread of the request (the join server client's),
// where an answer of 131,000 values took 2 s and 24 MB on the 32-bit target
// (bench/README.md, "Join server answers").
constexpr AnswerBounds HttpsAnswerBounds{1048576, 4096, 0};

// Empty when an answer of this text is within `bounds`; else why not:
// "larger than 1048576 bytes", or "<n> JSON values where at most <m> are
// taken". Counts without parsing, in one pass.
std::string AnswerRefusal(const std::string& text, const AnswerBounds& bounds);
