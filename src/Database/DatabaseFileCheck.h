#pragma once
// The integrity check of the disk file at start-up, before the file is loaded
// and before any schema script runs on it: a damaged file must never be
// rebuilt and saved over itself. Main thread only.

#include <string>

namespace DatabaseFileCheck {

struct Outcome {
    // False only when SQLite found the file damaged (or not a database).
    bool whole = true;
    // What SQLite reported first when the file is damaged.
    std::string problem;
};

// Runs SQLite's quick check on the file at `path`. A missing or empty file is
// whole; a hot journal beside it is rolled back first, as the load would.
// A file that cannot be opened or read for another reason (locked, no access)
// counts as whole here: its load fails and says so.
Outcome Check(const std::string& path);

// Copies the file beside itself as "<path>.damaged" ("<path>.damaged.2" and so
// on when a different file has that name; a copy with the same bytes is
// reused). The copy is written under a temporary name, flushed and renamed,
// so a partial copy never carries the name. Returns the copy's path, or ""
// with `error` set when it could not be written. The file itself is only read.
std::string KeepCopy(const std::string& path, std::string& error);

}  // namespace DatabaseFileCheck
