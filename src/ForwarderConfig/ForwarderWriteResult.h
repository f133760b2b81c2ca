#pragma once
// What one run of a forwarder-configuration writer did with its files.

#include <cstdint>
#include <string>
#include <vector>

struct ForwarderWriteResult {
    // Files written whole.
    uint32_t written = 0;
    // One text per file that could not be written: its path and the reason
    // (the text of its ERROR line).
    std::vector<std::string> failures;
};
