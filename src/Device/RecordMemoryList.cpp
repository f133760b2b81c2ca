/*
 * Converts JSON values into record fields and checks beforehand whether a value fits a field type.
 * JsonValueFits is the check and StoreJsonValue the write; a null value clears an optional field.
 */
#include "Device/RecordMemoryList.h"

// Masks to 8 bits, so a value of 300 that skipped the fit check would be stored as 44.
void StoreJsonValue(OptionalField<uint8_t>& member, const Json::Value& value) {
    if (value.isNull()) {
        member.Clear();
        return;
    }
    member.Set(static_cast<uint8_t>(value.asUInt() & 0xFFu));
}

void StoreJsonValue(OptionalField<uint16_t>& member, const Json::Value& value) {
    if (value.isNull()) {
        member.Clear();
        return;
    }
    member.Set(static_cast<uint16_t>(value.asUInt() & 0xFFFFu));
}

void StoreJsonValue(OptionalField<int32_t>& member, const Json::Value& value) {
    if (value.isNull()) {
        member.Clear();
        return;
    }
    member.Set(static_cast<int32_t>(value.asUInt()));
}

void StoreJsonValue(OptionalField<float>& member, const Json::Value& value) {
    if (value.isNull()) {
        member.Clear();
        return;
    }
    member.Set(static_cast<float>(value.asDouble()));
}

void StoreJsonValue(bool& member, const Json::Value& value) { member = value.asBool(); }

void StoreJsonValue(std::string& member, const Json::Value& value) { member = value.asString(); }

namespace {

// A value that converts to an unsigned 32-bit integer and is at most `limit`.
bool UnsignedUpTo(const Json::Value& value, uint32_t limit) {
    if (value.isNull()) return true;
    // Strings are refused even when they would convert, so the text "5" does not fit a numeric
    // field. Negative numbers fail the conversion check.
    if (!value.isConvertibleTo(Json::uintValue) || value.isString()) return false;
    return value.asUInt() <= limit;
}

}  // namespace

template <>
bool JsonValueFits<OptionalField<uint8_t>>(const Json::Value& value) {
    return UnsignedUpTo(value, 0xFFu);
}

template <>
bool JsonValueFits<OptionalField<uint16_t>>(const Json::Value& value) {
    return UnsignedUpTo(value, 0xFFFFu);
}

template <>
bool JsonValueFits<OptionalField<int32_t>>(const Json::Value& value) {
    // Capped at 0x7FFFFFFF so that the cast to int32_t in StoreJsonValue stays non-negative.
    return UnsignedUpTo(value, 0x7FFFFFFFu);
}

template <>
bool JsonValueFits<OptionalField<float>>(const Json::Value& value) {
    // Booleans and any number fit, because StoreJsonValue converts them through asDouble.
    return value.isNull() || value.isNumeric() || value.isBool();
}

template <>
bool JsonValueFits<bool>(const Json::Value& value) {
    return value.isNull() || value.isNumeric() || value.isBool();
}

template <>
bool JsonValueFits<std::string>(const Json::Value& value) {
    // Null, numbers and booleans fit as well as strings, because StoreJsonValue turns them into
    // text with asString.
    return !value.isArray() && !value.isObject();
}
