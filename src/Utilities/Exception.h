#pragma once
// The server's exception for start-up, socket and malformed-row failures.
// Raised by value with the source location of the raise; caught by reference.
// Every raise passes level 10 (the logger's error level). A `code` of -1 means
// the failure has no error number.

#include <cstdint>
#include <string>

class Exception {
public:
    static constexpr int32_t NoCode = -1;

    // A null `file` or `message` is taken as an empty text.
    Exception(int32_t level, int32_t line, const char* file, const char* message, int32_t code);
    Exception(int32_t level, int32_t line, const char* file, const std::string& message, int32_t code);
    virtual ~Exception() = default;

    // The line start-up prints and logs: "File <file> Line <line>: <message>",
    // then "   Error #<code>" unless the code is -1.
    std::string StartupText() const;

    // The line a worker thread logs: `context` (ending " exception : "), then
    // "<file>:<line>: <message>", then " <code>" unless the code is -1.
    std::string ThreadText(const std::string& context) const;

    int32_t level;
    int32_t line;
    std::string file;
    std::string message;
    int32_t code;
};
