/*
 * Thin wrappers over the C library's strto* parsers and the EUI and key SetText calls, shared by
 * the row record constructors.
 */
#include "Database/RowReading.h"

#include <cstdlib>

#include "Utilities/Exception.h"
#include "Vdr/Logger.h"

namespace RowReading {

int64_t Signed(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

uint64_t Unsigned(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

float Float(const std::string& text) { return static_cast<float>(std::strtod(text.c_str(), nullptr)); }

// Flag parses an integer, so "0.5" reads as 0 and gives false, while "2" gives true.
bool Flag(const std::string& text) { return Signed(text) != 0; }

Lora::EUI Eui(const std::string& text) {
    Lora::EUI eui;
    // The EUI starts default-constructed, and whatever SetText makes of the text is returned.
    eui.SetText(text);
    return eui;
}

Lora::CypherKey Key(const std::string& text) {
    Lora::CypherKey key;
    key.SetText(text);
    return key;
}

void Optional(const std::string& text, OptionalField<float>& field) {
    if (!text.empty()) field.Set(Float(text));
}

void Malformed(int32_t line) {
    throw Exception(VDR::Logger::ERROR_LEVEL, line, "src/Database/Lora-Database", "", Exception::NoCode);
}

}  // namespace RowReading
