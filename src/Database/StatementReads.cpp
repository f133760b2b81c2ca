#include "Database/StatementReads.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// The words and brackets of one SQL text, with blanks, comments and quoted
// texts and names passed over.
class SqlWords {
public:
    SqlWords(const char* text, size_t length) : next_(text), end_(text + length) {}

    // The next word in upper case; "" for a bracket or other sign (`sign`
    // tells which) and at the end (`sign` 0).
    std::string Next(char& sign) {
        SkipBlanksAndComments();
        sign = 0;
        if (next_ >= end_) return std::string();
        if (IsWordStart(*next_)) {
            std::string word;
            while (next_ < end_ && IsWordPart(*next_))
                word += static_cast<char>(std::toupper(static_cast<unsigned char>(*next_++)));
            return word;
        }
        sign = *next_++;
        const char close = sign == '[' ? ']' : sign;
        if (sign == '\'' || sign == '"' || sign == '`' || sign == '[') SkipQuoted(close);
        return std::string();
    }

private:
    static bool IsWordStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
    static bool IsWordPart(char c) { return IsWordStart(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

    void SkipBlanksAndComments() {
        for (;;) {
            while (next_ < end_ && std::isspace(static_cast<unsigned char>(*next_))) ++next_;
            if (Starts("--")) {
                while (next_ < end_ && *next_ != '\n') ++next_;
            } else if (Starts("/*")) {
                next_ += 2;
                while (next_ < end_ && !Starts("*/")) ++next_;
                next_ = next_ < end_ ? next_ + 2 : end_;
            } else {
                return;
            }
        }
    }

    bool Starts(const char* two) const { return end_ - next_ >= 2 && next_[0] == two[0] && next_[1] == two[1]; }

    // Past the closing `close`; a doubled one inside stands for itself.
    void SkipQuoted(char close) {
        while (next_ < end_) {
            if (*next_++ != close) continue;
            if (next_ < end_ && *next_ == close && close != ']') {
                ++next_;
                continue;
            }
            return;
        }
    }

    const char* next_;
    const char* end_;
};

bool IsReadVerb(const std::string& word) { return word == "SELECT" || word == "VALUES"; }

bool IsVerb(const std::string& word) {
    return IsReadVerb(word) || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

// The verb of a statement that starts with a WITH clause: the first verb
// outside the clause's brackets; "" when there is none.
std::string VerbAfterWith(SqlWords& words) {
    int32_t depth = 0;
    for (;;) {
        char sign = 0;
        const std::string word = words.Next(sign);
        if (!word.empty()) {
            if (depth == 0 && IsVerb(word)) return word;
        } else if (sign == '(') {
            ++depth;
        } else if (sign == ')') {
            --depth;
        } else if (sign == 0 || (sign == ';' && depth == 0)) {
            return std::string();
        }
    }
}

}  // namespace

bool PreparedStatementOnlyReads(sqlite3_stmt* statement) {
    if (statement == nullptr || sqlite3_stmt_readonly(statement) == 0) return false;
    const char* text = sqlite3_sql(statement);
    if (text == nullptr) return true;
    SqlWords words(text, std::strlen(text));
    char sign = 0;
    const std::string verb = words.Next(sign);
    return verb != "COMMIT" && verb != "END" && verb != "RELEASE";
}

bool StatementTextOnlyReads(const char* text, size_t length) {
    SqlWords words(text, length);
    char sign = 0;
    std::string verb = words.Next(sign);
    if (verb == "WITH") verb = VerbAfterWith(words);
    return IsReadVerb(verb);
}
