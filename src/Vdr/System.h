#pragma once
// Stand-in for the support library's process helpers.
//
// cmd() runs its text through /bin/sh: callers build that text only from fixed
// words and paths (PlatformPaths), never from datagrams, messages or console input.

#include <cstdint>
#include <string>

namespace VDR {
namespace System {

// Runs `command` through the shell and returns its standard output in `output`.
// Returns 0 when the command ran and exited with status 0, else non-zero.
// What the command and the shell write to their error output is dropped: it
// would go to the server's standard error, which often shares a file with the
// log (a console log kept with its errors), where a tool's text without a line
// end (a progress meter) would run into the server's next line.
int32_t cmd(const std::string& command, std::string& output);

// Reads the whole file into `content`. Returns 0 on success, non-zero when the
// file cannot be read (content is then empty).
int32_t readFile(const std::string& path, std::string& content);

}  // namespace System
}  // namespace VDR
