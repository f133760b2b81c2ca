#pragma once
// The sqlite3 command-line tool on a database file the server saved: what
// black-box tests read the stored rows with.

#include <string>

// What the tool prints (standard output and error) for `statement` on
// `file`; rows one a line, columns joined by '|'.
std::string SqliteOutput(const std::string& file, const std::string& statement);
