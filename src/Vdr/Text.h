#pragma once
// Stand-in for the support library's text helpers.

#include <string>
#include <vector>

namespace VDR {
namespace Text {

// Splits at every occurrence of `delimiter`; empty pieces are kept.
std::vector<std::string> split(const std::string& text, char delimiter);
// Removes leading and trailing white space.
std::string trim(const std::string& text);
// Replaces every occurrence of `from` (non-empty) with `to`.
std::string replace(const std::string& text, const std::string& from, const std::string& to);
std::string toLowerCase(const std::string& text);
std::string toUpperCase(const std::string& text);

}  // namespace Text
}  // namespace VDR
