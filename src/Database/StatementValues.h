#pragma once
// The stored forms of the values that the database operations bind: times,
// EUIs, texts taken from JSON and JSON scalars.

#include <json/json.h>

#include <cstdint>
#include <string>

#include "Database/SqlValue.h"
#include "Lora/EUI.h"

namespace StatementValues {

// The current UTC time as YYYY-MM-DDTHH:MM:SSZ.
std::string Now();
// An EUI's 64-bit value as 16 lower-case hex digits without separators.
std::string Eui16(uint64_t value);
inline std::string Eui16(const Lora::EUI& eui) { return Eui16(eui.value); }
// A text with every double-quote character removed.
std::string WithoutQuotes(const std::string& text);
// A JSON scalar as it is stored: integers as integers, other numbers in the
// six-digit decimal form, texts and booleans (1/0) as they are, anything
// else (null, missing, array, object) as NULL.
SqlValue Scalar(const Json::Value& value);
// The compact JSON text of a value (no line end).
std::string CompactJson(const Json::Value& value);

}  // namespace StatementValues
