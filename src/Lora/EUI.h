#pragma once
// A 64-bit IEEE identifier (DevEUI, AppEUI/JoinEUI, gateway EUI): 8 bytes,
// first byte most significant, with its text form and 64-bit value kept in
// step with the bytes. A plain value.

#include <cstdint>
#include <string>

#include "Lora/DataRecord.h"

namespace Lora {

class EUI : public DataRecordFL<8> {
public:
    std::string text;    // "xx-xx-xx-xx-xx-xx-xx-xx", lower case
    uint64_t value = 0;  // the bytes read big-endian

    // Eight 0xFF bytes.
    EUI();
    // From a hex text, separators ":" and "-" allowed, short texts filled with
    // zeros on the left; a malformed text keeps what was read (see SetText).
    explicit EUI(const std::string& hex);
    explicit EUI(uint64_t value);

    // Reads the bytes from a hex text as the constructor does; false when the
    // text holds a character that is neither a hex digit nor an allowed separator.
    bool SetText(const std::string& hex);
    void SetValue(uint64_t value);

    // Rebuilds `text` and `value` from the bytes and returns the value. Call it
    // after writing `bytes` directly.
    uint64_t Refresh();
};

// EUIs compare by their 64-bit value.
inline bool operator==(const EUI& a, const EUI& b) { return a.value == b.value; }
inline bool operator!=(const EUI& a, const EUI& b) { return a.value != b.value; }
inline bool operator<(const EUI& a, const EUI& b) { return a.value < b.value; }

}  // namespace Lora
