#pragma once
// A 16-byte AES-128 key with its text form (32 lower-case hex digits). A plain
// value. Keys are secrets: never log `text` or the bytes.

#include <cstdint>
#include <string>

#include "Lora/DataRecord.h"

namespace Lora {

class CypherKey : public DataRecordFL<16> {
public:
    std::string text;

    // Sixteen zero bytes.
    CypherKey();
    // Copies 16 bytes.
    explicit CypherKey(const uint8_t* sixteenBytes);
    // From a hex text as EUI does (separators allowed, zeros on the left).
    explicit CypherKey(const std::string& hex);

    // False when the text holds a character that is neither a hex digit nor an
    // allowed separator; the bytes read so far are kept.
    bool SetText(const std::string& hex);

    // Rebuilds `text` from the bytes. Call it after writing `bytes` directly.
    void Refresh();
};

}  // namespace Lora
