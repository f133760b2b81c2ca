#pragma once
// Reading the arguments of the device and session commands: EUI words, JSON
// objects, the listing target words, and finding a device by its DevEUI.

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Console/CommandParser.h"
#include "Console/Listing.h"
#include "Device/Device.h"
#include "Lora/EUI.h"
#include "Utilities/JsonText.h"

namespace Console {

// An EUI text of 16 or 23 characters that reads as 8 bytes (separators allowed).
bool ReadEui(const Json::Value& value, Lora::EUI& eui);
bool ReadEui(const std::string& text, Lora::EUI& eui);

// Parses a JSON text from outside (comments allowed, depth limited) into
// `object`: Parsed only for an object, NotJson for any other value.
JsonTextOutcome ParseObject(const std::string& text, Json::Value& object);
// The failure message of an argument that is no object: `objectExpected`,
// and JsonDepthNote's reason when the text nests too deep.
std::string ObjectExpected(const std::string& objectExpected, JsonTextOutcome outcome);
// Parses the JSON argument into `object`; false after answering the failure
// ObjectExpected(objectExpected, ...), or TextsWithoutNul's.
bool ReadObjectArgument(const std::string& text, const std::string& objectExpected, Json::Value& object);
// Whether no member name or text of `object`, at any depth, holds a NUL
// character (an escaped "\u0000"): stored texts end at their first one. False
// after answering "Invalid <member>: its text holds a NUL character".
bool TextsWithoutNul(const Json::Value& object);

// Whether `value`, a member of an update's object, repeats `stored`, the
// same member of the row it updates as the listing shows that row: texts by
// their bytes, whole numbers by value, null by null. Such a member is no new
// reference: it names what is stored, whoever stored it (the cloud, an
// earlier version), so the rules for new ones (an id's text, a listed record
// it must name) are not its.
bool RepeatsStored(const Json::Value& value, const Json::Value& stored);

// The words after a listing command: "json" selects JSON, then "file" and a path
// a file. Takes up to three words.
ListingTarget ReadListingTarget(CommandParser& parser);

// The id of the default network profile of a class text: "DEFAULT-CLASS-B"
// for "B", "DEFAULT-CLASS-C" for "C", "DEFAULT-CLASS-A" for anything else.
std::string DefaultNetworkProfileId(const std::string& classText);
// The database row id of the listed network profile `id`; false when none.
bool NetworkProfileRowId(const std::string& id, uint32_t& rowId);

// The DevAddr of the stored session of `devEui`; false when it has none.
bool StoredDevAddr(const Lora::EUI& devEui, uint32_t& devAddr);
// The database knows the device.
bool DeviceStored(const Lora::EUI& devEui);

// A 16-byte key text that is not all zero (HexToBytes: short texts are
// zero-filled on the left).
bool ReadKey(const std::string& text, uint8_t key[16]);

// Decimal digits at the start of `text` (0 when there are none).
uint32_t LeadingDecimal(const std::string& text);

}  // namespace Console
