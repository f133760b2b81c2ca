#pragma once
// Conversions of the text columns of a row into the fields of row records.
// Numbers are read as the C library reads them (leading blanks, a sign, digits
// up to the first other character) in 64 bits and cut to the field width, so
// the result does not depend on the width of `long`. A text without a number
// reads as 0.

#include <cstdint>
#include <string>

#include "Database/OptionalField.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"

namespace RowReading {

int64_t Signed(const std::string& text);
uint64_t Unsigned(const std::string& text);
float Float(const std::string& text);
bool Flag(const std::string& text);  // a number other than 0
Lora::EUI Eui(const std::string& text);
Lora::CypherKey Key(const std::string& text);

// Sets the field from a non-empty text; an empty text leaves it not set.
template <typename T>
void Optional(const std::string& text, OptionalField<T>& field) {
    if (!text.empty()) field.Set(static_cast<T>(Signed(text)));
}
void Optional(const std::string& text, OptionalField<float>& field);

// Raises the malformed-row Exception of the row readers.
[[noreturn]] void Malformed(int32_t line);

}  // namespace RowReading
