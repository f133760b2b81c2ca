#pragma once
// Helpers for the storage tests: build a database file from SQL text and read
// a file back with the sqlite3 command-line tool.

#include <string>

// Runs `sql` on `file` (created when missing) with the SQLite library.
void BuildDatabase(const std::string& file, const std::string& sql);

// Runs `sql` on `file` with the sqlite3 command-line tool and returns what it
// prints: one line per row, columns separated by '|', NULL shown as "(none)".
// `scratch` is a folder for the SQL text.
std::string SqliteCli(const std::string& scratch, const std::string& file, const std::string& sql);

// The content of a file under tests/Database/data.
std::string TestData(const std::string& name);
