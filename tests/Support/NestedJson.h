#pragma once
// Deeply nested JSON texts for the tests and the stack measurement of
// outside JSON.

#include <cstdint>
#include <string>

// `levels` arrays and objects nested in turn, the outermost an array,
// around the number 1 (no level is the number alone).
inline std::string NestedJson(uint32_t levels) {
    std::string open;
    std::string close;
    for (uint32_t level = 0; level < levels; ++level) {
        const bool array = level % 2 == 0;
        open += array ? "[" : "{\"a\":";
        close.insert(0, array ? "]" : "}");
    }
    return open + "1" + close;
}
