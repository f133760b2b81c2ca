/*
 * Small converters from program values (the clock, EUIs, JSON) to the strings and SqlValues that
 * statements bind.
 */
#include "Database/StatementValues.h"

#include <memory>

#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"
#include "Vdr/Text.h"

namespace StatementValues {

std::string Now() {
    DateTime now;
    now.Now();
    return DateTime::FormatIso(now);
}

std::string Eui16(uint64_t value) { return U64ToHex(value, 16); }

std::string WithoutQuotes(const std::string& text) { return VDR::Text::replace(text, "\"", ""); }

SqlValue Scalar(const Json::Value& value) {
    if (value.isBool()) return SqlValue(value.asBool() ? 1 : 0);
    if (value.isInt64()) return SqlValue(value.asInt64());
    // This is checked after isInt64, so only values above the int64 range reach here, and they
    // lose digits through the double: 18446744073709551615 becomes "1.84467e+19".
    if (value.isUInt64()) return SqlValue::Decimal(value.asDouble());
    if (value.isDouble()) return SqlValue::Decimal(value.asDouble());
    if (value.isString()) return SqlValue(value.asString());
    return SqlValue::Null();
}

std::string CompactJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    // Empty indentation makes the writer emit the whole value on one line.
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace StatementValues
