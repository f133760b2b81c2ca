#pragma once
// Whether a database file the work copy was loaded from is whole, and the
// copy kept of one that is not: a damaged disk file must never be rebuilt
// and saved over itself. SqlDb::Open checks the work copy right after its
// load, before anything writes to it.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace DatabaseFileCheck {

// Whether `rc`, a result of reading a database, says that the file is
// malformed or no database at all.
bool IsDamage(int32_t rc);

// Runs SQLite's quick check on the main database of `connection`: "" when it
// is whole, else the check's first finding (or, when the check stopped on the
// damage, SQLite's reason). A check that could not run for another reason
// (out of memory, say) finds nothing.
std::string QuickCheck(sqlite3* connection);

// Copies the file beside itself as "<path>.damaged" ("<path>.damaged.2" and so
// on when a different file has that name; a copy with the same bytes is
// reused). The copy is written under a temporary name, flushed and renamed,
// so a partial copy never carries the name. Returns the copy's path, or ""
// with `error` set when it could not be written. The file itself is only read.
std::string KeepCopy(const std::string& path, std::string& error);

}  // namespace DatabaseFileCheck
