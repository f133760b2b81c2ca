#include "Device/RecordMemoryList.h"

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
