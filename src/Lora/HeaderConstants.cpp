#include "Lora/HeaderConstants.h"

// Maps an MType number to its display name, falling back to "Unknown Type".
const char* MessageTypeText(uint32_t type) {
    static constexpr const char* Names[] = {"Join Request", "Join Accept",  "Unconfirmed Up",
                                            "Unconfirmed Down", "Confirmed Up", "Confirmed Down"};
    // Indexes 0 to 5 have names; 6, 7 and larger values fall back.
    return type < sizeof Names / sizeof Names[0] ? Names[type] : "Unknown Type";
}
