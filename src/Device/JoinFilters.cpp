/*
 * Matches an EUI against a JSON list whose elements are single EUI texts or [low, high] text
 * pairs. All are compared as 64-bit values; any match gives true, and a non-array gives false.
 */
#include "Device/JoinFilters.h"

#include "Utilities/HexCodec.h"

namespace {

// The 64-bit value of an EUI text, as the whitelist reads `deveui`.
uint64_t EuiValue(const Json::Value& text) {
    Lora::EUI eui;
    HexToBytes(text.asString(), eui.bytes, sizeof eui.bytes, true);
    return eui.Refresh();
}

}  // namespace

bool MatchEuiFilter(const Lora::EUI& eui, const Json::Value& filters) {
    if (!filters.isArray()) return false;
    for (const Json::Value& element : filters) {
        if (element.isArray() && element.size() == 2) {
            if (!element[0].isString() || !element[1].isString()) continue;
            // Both bounds are inclusive; a reversed pair matches nothing.
            if (EuiValue(element[0]) <= eui.value && eui.value <= EuiValue(element[1])) return true;
        } else if (element.isString()) {
            if (EuiValue(element) == eui.value) return true;
        }
    }
    return false;
}
