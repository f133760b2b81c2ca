/*
 * Runs console command lines: ExecuteLine trims, logs with keys masked, splits into words and
 * drops the comment, then dispatches the first word. Handlers take further words with NextWord and
 * raise SyntaxError through RaiseSyntaxError. ExecuteLine reports syntax errors and rethrows them,
 * and answers database and JSON type failures. Include reads a file line by line through
 * RunStream, each line on a new parser one level deeper, so the depth limit is checked at every
 * nested include.
 */
#include "Console/CommandParser.h"

#include <json/json.h>

#include <cctype>
#include <sstream>
#include <vector>

#include "Console/CommandChannel.h"
#include "Console/CommandTable.h"
#include "Console/IncludeFile.h"
#include "Console/Replies.h"
#include "Database/SqlDb.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"
#include "Vdr/Text.h"

namespace {

// Hex runs this long are keys.
constexpr size_t KeyDigits = 32;

bool IsHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// "k 00112233445566778899aabbccddeeff" becomes "k " and 32 '*'. Runs shorter than 32 digits stay
// as they are, and a 40-digit run is masked whole.
std::string RedactKeys(const std::string& line) {
    std::string text = line;
    size_t start = 0;
    while (start < text.size()) {
        if (!IsHexDigit(text[start])) {
            ++start;
            continue;
        }
        size_t end = start;
        while (end < text.size() && IsHexDigit(text[end])) ++end;
        // The same count of '*' keeps the text's length and the positions after it.
        if (end - start >= KeyDigits) text.replace(start, end - start, end - start, '*');
        start = end;
    }
    return text;
}

void CommandParser::ExecuteLine(const std::string& line) {
    // A blank line leaves the words of the previous line untouched.
    if (IsBlank(line)) return;
    words_.clear();
    const std::string trimmed = VDR::Text::trim(line);
    LOG_TRACE("line: '%s' %d", LogSafeText(RedactKeys(trimmed), PeerMessageLogLimit).c_str(),
              static_cast<int32_t>(trimmed.size()));
    std::vector<std::string> split;
    SplitWords(trimmed, split);
    for (const std::string& word : split) {
        if (word[0] == '#') break;
        words_.push_back(word);
    }
    wordCount_ = static_cast<uint16_t>(words_.size());
    CommandWrites writes;
    try {
        ExecuteCommand();
    } catch (const SyntaxError& error) {
        // The report is written here, then rethrown so the receive loop can log it or flush its
        // sockets.
        WriteSyntaxReport(trimmed, error.word);
        throw SyntaxError{error.word};
    } catch (const SqlDb::Exception& e) {
        // A database failure is answered and ends the command; it is not rethrown.
        Channel().Write("Unable to access to database - any requested change may not have occurred " + e.file + ":" +
                        std::to_string(e.line) + ": " + e.message + "\n");
    } catch (const Json::Exception& e) {
        LOG_WARNING("Console command with a JSON value of the wrong type: %s", e.what());
        ReplyFail(kWrongValueType);
    }
}

void CommandParser::ExecuteCommand() {
    const std::string command = NextWord();
    LOG_TRACE("command: '%s' %d", LogSafeText(command, PeerMessageLogLimit).c_str(),
              static_cast<int32_t>(command.size()));
    if (command.empty()) return;
    DispatchCommand(*this, command);
}

void CommandParser::WriteSyntaxReport(const std::string& line, uint32_t word) const {
    std::ostringstream report;
    report << "Syntax error in command \"" << line << "\"\n";
    if (!includeFile_.empty()) report << "File :" << includeFile_ << " Line :" << includeLine_ << "\n";
    report << "Word " << word << "\n";
    Channel().WriteStream(report);
}

std::string CommandParser::NextWord() {
    if (words_.empty()) return std::string();
    std::string word = std::move(words_.front());
    words_.pop_front();
    return word;
}

std::string CommandParser::TakeRestAsText() {
    std::string text;
    while (!words_.empty()) text += NextWord() + " ";
    return text;
}

void CommandParser::RaiseSyntaxError() const {
    // Words taken so far: for "add x y", after taking "add" and "x" with one word left, this is 3
    // - 1 = 2.
    throw SyntaxError{static_cast<uint32_t>(wordCount_ - words_.size())};
}

bool CommandParser::RunStream(IncludeFile& file, const std::string& name) {
    includeFile_ = name;
    includeLine_ = 1;
    // An empty file counts as run, so Include answers "OK".
    if (file.AtEnd()) return true;
    std::string line;
    for (;;) {
        const IncludeFile::Line read = file.Next(line);
        if (read == IncludeFile::Line::TooLong || read == IncludeFile::Line::Unreadable) {
            Channel().Write("Include file \"" + name + "\" line " + std::to_string(includeLine_) +
                            (read == IncludeFile::Line::TooLong
                                 ? " is longer than " + std::to_string(IncludeFile::LineLimit) + " bytes, not run\n"
                                 : " could not be read\n"));
            return false;
        }
        // A new parser for each line keeps one line's words from reaching the next; any exception
        // from a line ends the run.
        CommandParser(includeDepth_ + 1).ExecuteLine(line);
        ++includeLine_;
        if (read == IncludeFile::Line::Last) return true;
    }
}

void CommandParser::Include() {
    const std::string name = NextWord();
    if (name.empty()) RaiseSyntaxError();
    // The top parser has depth 0, so an include on a parser at depth 8 is refused.
    if (includeDepth_ >= IncludeDepthLimit) {
        Channel().Write("Include files nested deeper than " + std::to_string(IncludeDepthLimit) +
                        " levels, not running \"" + name + "\"\n");
        throw IncludeTooDeep{};
    }
    IncludeFile file(name);
    if (file.Status() != FileOpening::Regular) {
        ReplyUnopenedFile("include", name, file.Status());
        return;
    }
    bool ran;
    try {
        ran = RunStream(file, name);
    } catch (const IncludeTooDeep&) {
        // Only the outermost Include swallows IncludeTooDeep, so no level answers "OK" after it.
        if (includeDepth_ > 0) throw;
        return;
    }
    // "OK" only when every line was read and run.
    if (ran) Channel().Write("OK\r\n");
}
