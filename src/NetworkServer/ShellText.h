#pragma once
// Building shell command texts. Commands are made of fixed words and platform
// paths only; a path is always passed single-quoted so that no character of it
// (the platform root may be any folder) is read by the shell.

#include <string>

namespace ShellText {

// `text` between single quotes, each single quote inside written as '\''.
std::string Quote(const std::string& text);

// The fixed platform path `absolute` resolved (PlatformPaths) and quoted.
std::string PlatformPath(const std::string& absolute);

}  // namespace ShellText
