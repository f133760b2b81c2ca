#pragma once
// Whether a statement that failed only read, so that its failure lost nothing
// stored: SqlDb counts every other failure for want of storage as a failed
// write of the work copy.

#include <sqlite3.h>

#include <cstddef>

// A prepared statement as SQLite tells it, except that a COMMIT, END or
// RELEASE writes what its transaction changed. Null counts as a write.
bool PreparedStatementOnlyReads(sqlite3_stmt* statement);

// The first statement of `text` (`length` bytes), which could not be
// prepared, judged by its words: a SELECT or VALUES, also one that follows a
// WITH clause, only reads; anything else may write.
bool StatementTextOnlyReads(const char* text, size_t length);
