/*
 * Reads single keys from a JSON configuration document under the shared configuration mutex, then
 * turns the copies into typed values. Only ConfigurationValue locks; LoraSetting reads the process
 * document's `lora` section through it, and the other helpers work on a copy already taken.
 */
#include "Lora/ConfigurationValue.h"

#include <mutex>

#include "Utilities/Configuration.h"

namespace Lora {

Json::Value ConfigurationValue(const Json::Value& document, const char* section, const char* key) {
    // The lock covers only the lookup and the copy made by the return, so the caller's value stays
    // whole even if another thread edits the document later.
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    if (!document.isObject()) return Json::Value();
    const Json::Value* sectionValue = document.find(section, section + std::char_traits<char>::length(section));
    if (sectionValue == nullptr || !sectionValue->isObject()) return Json::Value();
    const Json::Value* value = sectionValue->find(key, key + std::char_traits<char>::length(key));
    return value == nullptr ? Json::Value() : *value;
}

Json::Value LoraSetting(const char* key) { return ConfigurationValue(ConfigurationDocument(), "lora", key); }

bool IsInt(const Json::Value& value) { return !value.isBool() && value.isInt(); }

bool IsUnsigned(const Json::Value& value) { return !value.isBool() && value.isUInt(); }

int64_t IntegerOr(const Json::Value& value, int64_t fallback) {
    if (value.isBool() || !value.isInt64()) return fallback;
    return value.asInt64();
}

uint32_t UnsignedOr(const Json::Value& value, uint32_t fallback) {
    return IsUnsigned(value) ? value.asUInt() : fallback;
}

bool IsTrue(const Json::Value& value) { return value.isBool() && value.asBool(); }

std::string TextOf(const Json::Value& value) {
    if (value.isString()) return value.asString();
    // An integral number becomes decimal text (42 gives "42"). Booleans and any other value give
    // an empty string.
    if (!value.isBool() && value.isInt64()) return std::to_string(value.asInt64());
    return std::string();
}

}  // namespace Lora
