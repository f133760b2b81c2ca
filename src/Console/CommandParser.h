#pragma once
// The interpreter of one console command line: splits it into words at white
// space (no quoting), drops a comment (the first word starting with '#' and
// every word after it), dispatches the command word through the command table
// and reports malformed commands. Handlers take their further words with
// NextWord and answer through the reply channel (Console/CommandChannel.h).
//
// One parser runs on one thread at a time.

#include <cstdint>
#include <deque>
#include <string>

class IncludeFile;

class CommandParser {
public:
    // A malformed command; `word` is the number of words the parser had
    // taken when it was raised (the 1-based index of the offending word).
    struct SyntaxError {
        uint32_t word;
    };
    // The command "quit".
    struct QuitCommand {};
    // An include file nested deeper than IncludeDepthLimit; already answered.
    struct IncludeTooDeep {};

    // Include files may include further files up to this many levels.
    static constexpr uint32_t IncludeDepthLimit = 8;

    explicit CommandParser(uint32_t includeDepth = 0) : includeDepth_(includeDepth) {}

    // Executes one line (it may hold several physical lines). A blank line
    // does nothing. Raises SyntaxError after writing the syntax-error report,
    // QuitCommand for "quit", and passes on the Exception of a handler. A JSON
    // value of a type a handler cannot read is answered as a failure.
    void ExecuteLine(const std::string& line);

    // Takes the next word; "" when none is left.
    std::string NextWord();
    // The next word, left to be taken; "" when none is left.
    std::string PeekWord() const { return words_.empty() ? std::string() : words_.front(); }
    size_t WordsLeft() const { return words_.size(); }
    // Takes every word left and joins them, each followed by one blank (the
    // JSON argument of the add and update commands).
    std::string TakeRestAsText();
    // Raises SyntaxError at the current word position.
    [[noreturn]] void RaiseSyntaxError() const;

    // Executes every line of `file`, each on a fresh parser, counting lines
    // for the syntax-error report; any exception ends the run. False, after
    // answering why, when a line was too long or could not be read (the
    // lines after it are not run).
    bool RunStream(IncludeFile& file, const std::string& name);
    // The command "include <file>": runs a regular file; anything else is
    // answered as a file that cannot be opened.
    void Include();

private:
    void WriteSyntaxReport(const std::string& line, uint32_t word) const;
    void ExecuteCommand();

    uint16_t wordCount_ = 0;
    std::deque<std::string> words_;
    std::string includeFile_;
    uint32_t includeLine_ = 0;
    uint32_t includeDepth_;
};

// Log text of a command line: runs of 32 or more hex digits (session keys)
// are masked, so that no key reaches the log.
std::string RedactKeys(const std::string& line);
