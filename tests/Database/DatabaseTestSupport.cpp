/*
 * Lets storage tests reach a database file outside LoraDatabase. BuildDatabase runs SQL through
 * the SQLite C library, and SqliteCli feeds SQL to the separate sqlite3 command-line program and
 * returns its text. TestData reads fixture text from the source tree, found through an environment
 * variable set by ctest.
 */
#include "DatabaseTestSupport.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

void BuildDatabase(const std::string& file, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + file);
    char* error = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // The message is copied before sqlite3_free releases it, and the handle is closed before any
    // throw.
    std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("fixture SQL failed: " + message);
}

std::string SqliteCli(const std::string& scratch, const std::string& file, const std::string& sql) {
    std::string script = scratch + "/cli.sql";
    // The SQL goes through a scratch file rather than the command line; each call overwrites
    // cli.sql.
    std::ofstream(script, std::ios::trunc) << sql;
    // Merging stderr into stdout means SQL errors come back in the returned text.
    std::string command = "sqlite3 -batch -noheader -nullvalue '(none)' '" + file + "' < '" + script + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run sqlite3");
    std::string output;
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    // pclose's exit status is not returned, so a failed statement shows up only as error text in
    // the output.
    pclose(pipe);
    return output;
}

std::string TestData(const std::string& name) {
    // The source tree comes from ctest's environment: __FILE__ may be relative
    // to the build folder when a compiler cache rewrites paths.
    const char* source = std::getenv("NIMBRA_SOURCE_DIR");
    // Without the variable no path can be built, so the test fails with an explicit message rather
    // than reading a wrong file.
    if (!source) throw std::runtime_error("NIMBRA_SOURCE_DIR is not set (run the tests through ctest)");
    std::string path = std::string(source) + "/tests/Database/data/" + name;
    std::ifstream in(path);
    if (!in) throw std::runtime_error("missing test data " + path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}
