/*
 * Runs shell commands through popen() and reads whole files into strings.
 */
#include "Vdr/System.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace VDR {
namespace System {

int32_t cmd(const std::string& command, std::string& output) {
    output.clear();
    // The exec line redirects the shell's own error output for the rest of the script, not just
    // the command's.
    const std::string quiet = "exec 2>/dev/null\n" + command;
    FILE* pipe = popen(quiet.c_str(), "r");
    if (!pipe) return -1;
    char buffer[1024];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
    int status = pclose(pipe);
    if (status == -1) return -1;
    // Both a death by signal and a non-zero exit give 1. -1 is returned only when popen or pclose
    // fails.
    return (WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : 1;
}

int32_t readFile(const std::string& path, std::string& content) {
    content.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    content = buffer.str();
    return 0;
}

}  // namespace System
}  // namespace VDR
