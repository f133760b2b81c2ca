/*
 * Keeps the fields of a raise and builds its two log lines from them. The C-string constructor
 * turns a null file or message into empty text; the std::string constructor takes the message as
 * given.
 */
#include "Utilities/Exception.h"

namespace {

std::string TextOrEmpty(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

}  // namespace

Exception::Exception(int32_t level, int32_t line, const char* file, const char* message, int32_t code)
    : level(level), line(line), file(TextOrEmpty(file)), message(TextOrEmpty(message)), code(code) {}

Exception::Exception(int32_t level, int32_t line, const char* file, const std::string& message, int32_t code)
    : level(level), line(line), file(TextOrEmpty(file)), message(message), code(code) {}

std::string Exception::StartupText() const {
    std::string text = "File " + file + " Line " + std::to_string(line) + ": " + message;
    // The code -1 (NoCode) leaves this suffix off, so a failure without an error number ends with
    // its message.
    if (code != NoCode) text += "   Error #" + std::to_string(code);
    return text;
}

std::string Exception::ThreadText(const std::string& context) const {
    std::string text = context + file + ":" + std::to_string(line) + ": " + message;
    if (code != NoCode) text += " " + std::to_string(code);
    return text;
}
