/*
 * Keeps a 16-byte key and its hex text in step: every constructor and SetText end in Refresh,
 * which rebuilds the text from the bytes.
 */
#include "Lora/CypherKey.h"

#include "Utilities/HexCodec.h"

namespace Lora {

CypherKey::CypherKey() { Refresh(); }

CypherKey::CypherKey(const uint8_t* sixteenBytes) : DataRecordFL<16>(sixteenBytes, 16) { Refresh(); }

CypherKey::CypherKey(const std::string& hex) { SetText(hex); }

bool CypherKey::SetText(const std::string& hex) {
    const bool ok = HexToBytes(hex, bytes, sizeof bytes, true);
    Refresh();
    return ok;
}

// The text is lower case with no separator between bytes.
void CypherKey::Refresh() { text = BytesToHex(bytes, sizeof bytes, true, 0); }

}  // namespace Lora
