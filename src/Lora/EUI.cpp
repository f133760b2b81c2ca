/*
 * Keeps an 8-byte identifier, its big-endian 64-bit value and its dash-separated hex text in step.
 * Every writer ends in Refresh, so both derived fields always follow the bytes.
 */
#include "Lora/EUI.h"

#include <cstring>

#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

namespace Lora {

EUI::EUI() {
    memset(bytes, 0xFF, sizeof bytes);
    Refresh();
}

EUI::EUI(const std::string& hex) { SetText(hex); }

EUI::EUI(uint64_t newValue) { SetValue(newValue); }

bool EUI::SetText(const std::string& hex) {
    const bool ok = HexToBytes(hex, bytes, sizeof bytes, true);
    Refresh();
    return ok;
}

void EUI::SetValue(uint64_t newValue) {
    // The first byte takes the most significant byte of the value.
    WriteU64BigEndian(bytes, newValue);
    Refresh();
}

uint64_t EUI::Refresh() {
    value = ReadU64BigEndian(bytes);
    text = BytesToHex(bytes, sizeof bytes, true, '-');
    return value;
}

}  // namespace Lora
