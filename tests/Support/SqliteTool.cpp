#include "Support/SqliteTool.h"

#include <cstdio>

namespace {

// `text` as one word for the shell: between single quotes, each single quote
// closed, escaped and opened again.
std::string ShellWord(const std::string& text) {
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

}  // namespace

std::string SqliteOutput(const std::string& file, const std::string& statement) {
    const std::string command = "sqlite3 " + ShellWord(file) + " " + ShellWord(statement) + " 2>&1";
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        size_t count;
        while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
        pclose(pipe);
    }
    return output;
}
