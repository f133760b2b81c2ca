#pragma once
// The records the cloud sends (device profiles, network profiles,
// application networks) mapped onto the server's record keys, as tables of
// cloud member, expected type and record key. Pure functions; thread-safe.

#include <json/json.h>

#include <cstdint>
#include <string>

namespace CloudRecords {

// The LoRaWAN MaxDCycle exponent n (duty cycle 1/2^n) of a duty-cycle ratio:
// 0 for ratios above 1 or below 0; else the smallest n up to 15 for which the
// ratio is within 10 % of 2^-n or at least 2^-n; 15 when none is.
uint8_t DutyCycleToExponent(double ratio);

enum class Kind { DeviceProfile, NetworkProfile, ApplicationNetwork };

// The record key a kind of record is listed and stored by.
const char* IdKey(Kind kind);
// "device profile", "network profile", "application network".
const char* Name(Kind kind);

// Builds `record` from the cloud object `attributes` by the kind's table: a
// member present with its table type or null is copied (null clears); one of
// another type is logged and left out. False, `record` unusable, when the id
// the record is listed by is missing or not a text (logged), and, with a
// WARNING that names the member, when an id (the key, or an application
// network's id) breaks the cloud's rules for new ids (IdRefusal) or a member
// holds a NUL character in its text or anywhere inside it (the options'
// texts and names): the console and the check-in could not name the row the
// cloud meant, and a stored text would end at the NUL.
bool Map(Kind kind, const Json::Value& attributes, Json::Value& record);

}  // namespace CloudRecords
