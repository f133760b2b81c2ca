/*
 * Scans the status file for the line starting with `name:`; strtoull skips the spaces and stops at
 * the unit, so "VmRSS:  1234 kB" gives 1234.
 */
#include "Support/ProcessMemory.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

uint64_t ProcessMemoryKb(pid_t pid, const char* name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(name) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
    return 0;
}
