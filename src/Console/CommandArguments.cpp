/*
 * Turns console command words and JSON argument texts into checked values (EUIs, 16-byte keys,
 * objects, listing targets) and looks up stored profiles and devices. ReadObjectArgument runs
 * ParseObject and then TextsWithoutNul, and answers any failure through ReplyFail itself, so a
 * caller only returns on false. The database lookups give false when the process has no database.
 */
#include "Console/CommandArguments.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "Console/Replies.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/NetworkProfile.h"
#include "Utilities/HexCodec.h"
#include "Utilities/RecordTexts.h"

namespace Console {

namespace {

constexpr size_t EuiDigits = 16;
constexpr size_t EuiWithSeparators = 23;

}  // namespace

bool ReadEui(const std::string& text, Lora::EUI& eui) {
    // 16 is the bare digits; 23 is those digits plus 7 separators between the 8 bytes. Any other
    // length fails before the hex is read.
    if (text.size() != EuiDigits && text.size() != EuiWithSeparators) return false;
    uint8_t bytes[8];
    // The bytes only check the text; the EUI is then built from the text itself.
    if (!HexToBytes(text, bytes, sizeof bytes, true)) return false;
    eui = Lora::EUI(text);
    return true;
}

bool ReadEui(const Json::Value& value, Lora::EUI& eui) { return value.isString() && ReadEui(value.asString(), eui); }

JsonTextOutcome ParseObject(const std::string& text, Json::Value& object) {
    Json::Value parsed;
    const JsonTextOutcome outcome = ReadJsonText(text, parsed, true);
    if (outcome != JsonTextOutcome::Parsed) return outcome;
    if (!parsed.isObject()) return JsonTextOutcome::NotJson;
    // The swap leaves `object` untouched on every failure.
    object.swap(parsed);
    return JsonTextOutcome::Parsed;
}

std::string ObjectExpected(const std::string& objectExpected, JsonTextOutcome outcome) {
    return objectExpected + JsonDepthNote(outcome);
}

bool ReadObjectArgument(const std::string& text, const std::string& objectExpected, Json::Value& object) {
    const JsonTextOutcome outcome = ParseObject(text, object);
    // Even a parsed object fails when a text holds a NUL; TextsWithoutNul has already answered
    // that.
    if (outcome == JsonTextOutcome::Parsed) return TextsWithoutNul(object);
    ReplyFail(ObjectExpected(objectExpected, outcome));
    return false;
}

bool TextsWithoutNul(const Json::Value& object) {
    const std::optional<std::string> holder = MemberHoldingNul(object, std::string());
    if (!holder) return true;
    ReplyFail("Invalid " + *holder + ": its text holds a NUL character");
    return false;
}

bool RepeatsStored(const Json::Value& value, const Json::Value& stored) {
    if (value.isString() && stored.isString()) return value.asString() == stored.asString();
    // Two unsigned values compare unsigned, so values above the int64 range still match. For -1
    // against 18446744073709551615, -1 is not UInt64, so the signed path runs, where the stored
    // value is not Int64, giving false.
    if (value.isIntegral() && stored.isIntegral()) {
        if (value.isUInt64() && stored.isUInt64()) return value.asUInt64() == stored.asUInt64();
        return value.isInt64() && stored.isInt64() && value.asInt64() == stored.asInt64();
    }
    // Booleans and objects never count as repeats, even when equal.
    return value.isNull() && stored.isNull();
}

ListingTarget ReadListingTarget(CommandParser& parser) {
    ListingTarget target;
    // Each word looked at is taken, even when it does not match.
    if (parser.NextWord() != "json") return target;
    target.form = ListingForm::Json;
    if (parser.NextWord() != "file") return target;
    target.form = ListingForm::JsonFile;
    target.path = parser.NextWord();
    return target;
}

std::string DefaultNetworkProfileId(const std::string& classText) {
    if (classText == "B") return "DEFAULT-CLASS-B";
    if (classText == "C") return "DEFAULT-CLASS-C";
    return "DEFAULT-CLASS-A";
}

bool NetworkProfileRowId(const std::string& id, uint32_t& rowId) {
    std::shared_ptr<NetworkProfile> profile = NetworkProfiles().Find(id);
    if (!profile) return false;
    std::lock_guard<NetworkProfile> guard(*profile);
    rowId = static_cast<uint32_t>(profile->id);
    return true;
}

bool StoredDevAddr(const Lora::EUI& devEui, uint32_t& devAddr) {
    ILoraDatabase* db = ProcessDatabase();
    return db != nullptr && db->GetDeviceAddress(devEui, devAddr);
}

bool DeviceStored(const Lora::EUI& devEui) {
    ILoraDatabase* db = ProcessDatabase();
    return db != nullptr && db->DeviceExists(devEui);
}

bool ReadKey(const std::string& text, uint8_t key[16]) {
    if (!HexToBytes(text, key, 16, true)) return false;
    // An all-zero key is refused even when its text reads.
    return std::any_of(key, key + 16, [](uint8_t byte) { return byte != 0; });
}

uint32_t LeadingDecimal(const std::string& text) {
    uint32_t value = 0;
    for (char c : text) {
        // Reading stops at the first non-digit: "42abc" gives 42, "abc" gives 0.
        if (c < '0' || c > '9') break;
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    return value;
}

}  // namespace Console
