/*
 * String helpers that work byte by byte, with ASCII-only white space and case rules that ignore
 * the locale.
 */
#include "Vdr/Text.h"

#include <algorithm>

namespace VDR {
namespace Text {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::vector<std::string> split(const std::string& text, char delimiter) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    for (;;) {
        // "a,,b" gives "a", "", "b". An empty text gives one empty piece, and a trailing delimiter
        // adds an empty last piece.
        std::string::size_type end = text.find(delimiter, start);
        if (end == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

std::string trim(const std::string& text) {
    std::string::size_type first = 0;
    while (first < text.size() && IsSpace(text[first])) ++first;
    std::string::size_type last = text.size();
    while (last > first && IsSpace(text[last - 1])) --last;
    // A text of only white space gives an empty string: first reaches the size and last stops
    // there.
    return text.substr(first, last - first);
}

std::string replace(const std::string& text, const std::string& from, const std::string& to) {
    // An empty pattern would match at every position, so the text is returned unchanged.
    if (from.empty()) return text;
    std::string result;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type found = text.find(from, start);
        if (found == std::string::npos) break;
        result.append(text, start, found - start);
        result += to;
        // The search resumes after the match, so matches never overlap: replacing "aa" with "b" in
        // "aaa" gives "ba".
        start = found + from.size();
    }
    result.append(text, start, std::string::npos);
    return result;
}

std::string toLowerCase(const std::string& text) {
    std::string result = text;
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return result;
}

std::string toUpperCase(const std::string& text) {
    std::string result = text;
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return result;
}

}  // namespace Text
}  // namespace VDR
