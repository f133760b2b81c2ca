#include "Console/ProfileCommands.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "Console/CommandArguments.h"
#include "Console/CommandChannel.h"
#include "Console/Replies.h"
#include "Console/RowRenderers.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/AdrPolicy.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "Utilities/JsonText.h"
#include "Utilities/RecordTexts.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace Console {

namespace {

// The in-memory list of a kind, reached through plain functions.
struct ListOperations {
    bool (*contains)(const std::string& key);
    void (*reload)(const Json::Value& object);  // adds the record from its stored row
    int32_t (*update)(const Json::Value& object);
    bool (*remove)(const std::string& key);
    bool (*accepts)(const Json::Value& object);  // every value fits the record
};

template <typename List, List& (*Lists)()>
ListOperations OperationsOf() {
    return {[](const std::string& key) { return Lists().Contains(key); },
            [](const Json::Value& object) { Lists().AddFromJson(object); },
            [](const Json::Value& object) { return Lists().UpdateFromJson(object); },
            [](const std::string& key) {
                std::lock_guard<std::mutex> guard(Lists().ListMutex());
                return Lists().Remove(key);
            },
            &List::Accepts};
}

struct EditKind {
    const char* name;  // in log lines
    const char* objectExpected;
    bool echoInput;  // the add's object-expected reply carries the argument text
    std::vector<const char*> required;
    const char* key;
    std::vector<const char*> ids;  // the members that name the record, the key first
    const char* existsMessage;  // the key goes before " already exists"
    const char* addFailure;
    // Update: the device profile checks the required keys; the others a key
    // member and a list of updatable fields.
    bool updateChecksRequired;
    const char* missingKey;
    std::vector<const char*> updatable;
    const char* noFields;
    const char* notFound;
    const char* updateFailure;
    // Delete.
    const char* usage;
    const char* deleteNotFound;  // the key goes before " does not exist"
    bool warnWhenNotListed;
    int32_t (ILoraDatabase::*exists)(const std::string& key);
    int32_t (*add)(ILoraDatabase& db, Json::Value& object);
    int32_t (*store)(ILoraDatabase& db, Json::Value& object);
    void (ILoraDatabase::*erase)(const std::string& key);
    // The stored row `key` as the kind's listing shows it; null when none.
    Json::Value (*listedRow)(ILoraDatabase& db, const std::string& key);
    ListOperations list;
};

template <typename Row, Row (ILoraDatabase::*Read)(const std::string&),
          Json::Value& (*Render)(Json::Value&, const Row&)>
Json::Value ListedRow(ILoraDatabase& db, const std::string& key) {
    const Row row = (db.*Read)(key);
    Json::Value object;
    return row.id == -1 ? object : Render(object, row);
}

const EditKind kDeviceProfile{
    "device profile",
    "Invalid json device configuration, object expected",
    false,
    {"device_profile_id", "supports_class_b", "supports_class_c", "mac_version", "reg_params_revision",
     "supports_join", "max_eirp", "rf_region"},
    "device_profile_id",
    {"device_profile_id"},
    "Failed to create device profile, profile with ID ",
    "Failed to create device profile",
    true,
    "",
    {},
    "",
    "Failed to update device profile, profile with ID ",
    "Failed to update device profile",
    "usage: profiles device delete <DEV-PROFILE-ID>\n",
    "Device Profile ",
    true,
    &ILoraDatabase::DeviceProfileExists,
    [](ILoraDatabase& db, Json::Value& object) { return db.AddDeviceProfile(object); },
    [](ILoraDatabase& db, Json::Value& object) { return db.UpdateDeviceProfile(object); },
    &ILoraDatabase::DeleteDeviceProfile,
    &ListedRow<DeviceProfileRow, &ILoraDatabase::GetDeviceProfile, &DeviceProfileRowToJson>,
    OperationsOf<DeviceProfileMemoryList, &DeviceProfiles>()};

const EditKind kNetworkProfile{
    "network profile",
    "Invalid json network profile configuration, object expected",
    false,
    {"network_profile_id"},
    "network_profile_id",
    {"network_profile_id"},
    "Failed to create network profile, profile with ID ",
    "Failed to create network profile",
    false,
    "'network_profile_id' required to update device",
    {"rx1_delay", "rx1_datarate_offset", "rx2_datarate_index", "rx2_frequency", "channel_mask", "redundancy",
     "max_duty_cycle", "downlink_dwell_time", "uplink_dwell_time", "max_eirp", "uplink_channels", "downlink_channels",
     "adr_ack_limit", "adr_ack_delay", "ping_slot_periodicity", "ping_slot_datarate", "ping_slot_frequency",
     "device_class", "class_b_timeout", "class_c_timeout"},
    "No network profile fields found in json configuration",
    "network profile not found",
    "failed to update network profile",
    "usage: profiles network delete <NETWORK-PROFILE-ID>\n",
    "Network Profile ",
    false,
    &ILoraDatabase::NetworkProfileExists,
    [](ILoraDatabase& db, Json::Value& object) { return db.AddNetworkProfile(object); },
    [](ILoraDatabase& db, Json::Value& object) { return db.UpdateNetworkProfile(object); },
    &ILoraDatabase::DeleteNetworkProfile,
    &ListedRow<NetworkProfileRow, &ILoraDatabase::GetNetworkProfile, &NetworkProfileRowToJson>,
    OperationsOf<NetworkProfileMemoryList, &NetworkProfiles>()};

const EditKind kApplicationNetwork{
    "application network",
    "Invalid json application network configuration, object expected",
    true,
    {"app_net_id", "app_net_uuid", "eui", "url"},
    "app_net_uuid",
    {"app_net_uuid", "app_net_id"},
    "Failed to create application network, app_net with ID ",
    "Failed to create application network",
    false,
    "'app_net_uuid' required to update application network",
    {"app_net_id", "app_net_uuid", "eui", "url", "options"},
    "No application network fields found in json configuration",
    "application network not found",
    "failed to update application network",
    "usage: appnet delete <APP-NET-UUID>\n",
    "Application Network ",
    false,
    &ILoraDatabase::ApplicationNetworkExists,
    [](ILoraDatabase& db, Json::Value& object) { return db.AddApplicationNetwork(object); },
    [](ILoraDatabase& db, Json::Value& object) { return db.UpdateApplicationNetwork(object); },
    &ILoraDatabase::DeleteApplicationNetwork,
    &ListedRow<ApplicationNetworkRow, &ILoraDatabase::GetApplicationNetwork, &ApplicationNetworkRowToJson>,
    OperationsOf<ApplicationNetworkMemoryList, &ApplicationNetworks>()};

const EditKind kAdrPolicy{
    "adr policy",
    "Invalid json adr policy configuration, object expected",
    true,
    {"adr_policy_id", "adr_policy_uuid"},
    "adr_policy_uuid",
    {"adr_policy_uuid", "adr_policy_id"},
    "Failed to create adr policy, adr_policy with ID ",
    "Failed to create adr policy",
    false,
    "'adr_policy_uuid' required to update adr policy",
    {"adr_policy_id", "adr_policy_uuid", "type", "limit_type", "limit_values", "adr_ack_limit_type",
     "adr_ack_limit_value", "adr_step", "adr_min_dr", "adr_max_dr"},
    "No adr policy fields found in json configuration",
    "adr policy not found",
    "failed to update adr policy",
    "usage: adr delete <ADR-POLICY-UUID>\n",
    "Adr Policy ",
    false,
    &ILoraDatabase::AdrPolicyUuidExists,
    [](ILoraDatabase& db, Json::Value& object) { return db.AddAdrPolicy(object); },
    [](ILoraDatabase& db, Json::Value& object) { return db.UpdateAdrPolicy(object); },
    &ILoraDatabase::DeleteAdrPolicy,
    &ListedRow<AdrPolicyRow, &ILoraDatabase::GetAdrPolicy, &AdrPolicyRowToJson>,
    OperationsOf<AdrPolicyMemoryList, &AdrPolicies>()};

// The key of a request as text: a text as is, a number or boolean as its
// text, null as the empty text.
std::string KeyOf(const Json::Value& value) { return value.isNull() ? std::string() : value.asString(); }

bool IsTrue(const Json::Value& value) { return value.isBool() ? value.asBool() : value.isNumeric() && value.asDouble() != 0; }

// The argument object; false after answering the object-expected failure,
// with the argument text as `input` when `echoInput`, or a text that holds a
// NUL character.
bool ReadObject(CommandParser& parser, const EditKind& kind, bool echoInput, Json::Value& object) {
    const std::string text = parser.TakeRestAsText();
    const JsonTextOutcome outcome = ParseObject(text, object);
    if (outcome == JsonTextOutcome::Parsed) return TextsWithoutNul(object);
    Json::Value reply(Json::objectValue);
    reply["status"] = "fail";
    reply["message"] = ObjectExpected(kind.objectExpected, outcome);
    if (echoInput) reply["input"] = text;
    ReplyJson(reply);
    return false;
}

// The required keys, with the class B and C keys of a device profile that
// supports them; false after answering the first missing one.
bool CheckRequired(const Json::Value& object, const EditKind& kind) {
    std::vector<const char*> keys = kind.required;
    if (&kind == &kDeviceProfile) {
        if (IsTrue(object["supports_class_b"]))
            keys.insert(keys.end(), {"class_b_timeout", "ping_slot_datarate", "ping_slot_frequency",
                                     "ping_slot_periodicity"});
        if (IsTrue(object["supports_class_c"])) keys.push_back("class_c_timeout");
    }
    for (const char* key : keys) {
        if (object.isMember(key)) continue;
        ReplyFail(std::string("Missing required field ") + key);
        return false;
    }
    return true;
}

// Whether the in-memory record takes every value of the object; false after
// answering the failure. Checked before the database is written, so that a
// refused request changes neither the table nor the list. Texts are left to
// the database, whose statement fails for a text in a column that is not
// one (answered as a database failure).
bool CheckValueTypes(const Json::Value& object, const EditKind& kind) {
    Json::Value values(Json::objectValue);
    for (const std::string& name : object.getMemberNames())
        if (!object[name].isString()) values[name] = object[name];
    bool idsAreScalars = true;
    for (const char* id : kind.ids) idsAreScalars = idsAreScalars && !object[id].isArray() && !object[id].isObject();
    if (idsAreScalars && kind.list.accepts(values)) return true;
    ReplyFail(kWrongValueType);
    return false;
}

// Whether the id `value` of the member `name` can be carried; false after
// answering why not.
bool CheckId(const char* name, const std::string& value) {
    const char* refusal = IdRefusal(value, IdSource::Console);
    if (refusal == nullptr) return true;
    ReplyFail(std::string("Invalid ") + name + ": the id " + refusal);
    return false;
}

// The new ids of the request must be ones the console can carry; false after
// answering the first that is not. Every id of an add is new. An update
// names its row by the key, whatever the key's text, and its other ids are
// new unless they repeat the row's (`updated`: the row as its listing shows
// it, null when there is none): an unchanged id names what is stored,
// whoever stored it (the cloud, an earlier version).
bool CheckNewIds(const Json::Value& object, const EditKind& kind, const char* key = nullptr,
                 const Json::Value& updated = Json::Value()) {
    for (const char* id : kind.ids) {
        if (!object.isMember(id) || (key != nullptr && std::strcmp(id, key) == 0)) continue;
        if (updated.isObject() && RepeatsStored(object[id], updated[id])) continue;
        if (!CheckId(id, KeyOf(object[id]))) return false;
    }
    return true;
}

// Whether a row of the kind is stored with exactly the id `key`. Ids are
// stored without double quotes and the database's look-ups drop them from
// what they are given, so a key holding one names no row (rather than
// another one).
bool IsStoredId(ILoraDatabase& db, const EditKind& kind, const std::string& key) {
    return key.find('"') == std::string::npos && (db.*kind.exists)(key) == 1;
}

// The id a delete names: the words left joined by single blanks or, when
// they start with a double quote, the JSON text they spell, as the JSON
// listings write ids (escapes carry what a command line cannot: "\t",
// "\u0001", "\u0020" for a second blank, "\u0023" for a '#' after one).
std::string DeleteKey(CommandParser& parser) {
    std::string words = parser.NextWord();
    while (parser.WordsLeft() > 0) words += " " + parser.NextWord();
    Json::Value id;
    if (words.front() == '"' && ParseJsonText(words, id) && id.isString()) return id.asString();
    return words;
}

// Reads the stored row `key` into the list, replacing a listed record, and
// tells whether the list holds the record now: what the console answers
// success for is listed, or the command fails.
bool ListStoredRow(const EditKind& kind, const Json::Value& object, const std::string& key) {
    kind.list.reload(object);
    if (kind.list.contains(key)) return true;
    LOG_ERROR("Console: %s %s is stored but could not be listed: its row was not read back", kind.name,
              LogSafeText(key, PeerMessageLogLimit).c_str());
    return false;
}

void Add(CommandParser& parser, const EditKind& kind) {
    Json::Value object;
    if (!ReadObject(parser, kind, kind.echoInput, object) || !CheckRequired(object, kind) ||
        !CheckValueTypes(object, kind) || !CheckNewIds(object, kind))
        return;
    const std::string key = KeyOf(object[kind.key]);
    if (kind.list.contains(key)) {
        ReplyFail(kind.existsMessage + key + " already exists");
        return;
    }
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) {
        ReplyFail(kind.addFailure);
        return;
    }
    if (kind.add(*db, object) == 0) {
        // The table refuses a second row of an id: stored by the cloud, which
        // lists it after its write, or by an add whose row was not listed.
        // Either way the id exists, and the list takes its row now.
        if (IsStoredId(*db, kind, key)) {
            ListStoredRow(kind, object, key);
            ReplyFail(kind.existsMessage + key + " already exists");
        } else {
            ReplyFail(kind.addFailure);
        }
        return;
    }
    if (!ListStoredRow(kind, object, key)) {
        ReplyFail(kind.addFailure);
        return;
    }
    ReplySuccess();
}

void Update(CommandParser& parser, const EditKind& kind) {
    Json::Value object;
    if (!ReadObject(parser, kind, false, object)) return;
    if (kind.updateChecksRequired) {
        if (!CheckRequired(object, kind)) return;
    } else {
        if (!object.isMember(kind.key)) {
            ReplyFail(kind.missingKey);
            return;
        }
        bool any = false;
        for (const char* field : kind.updatable) any = any || object.isMember(field);
        if (!any) {
            ReplyFail(kind.noFields);
            return;
        }
    }
    if (!CheckValueTypes(object, kind)) return;
    const std::string key = KeyOf(object[kind.key]);
    ILoraDatabase* db = ProcessDatabase();
    const bool rowStored = db != nullptr && IsStoredId(*db, kind, key);
    if (!CheckNewIds(object, kind, kind.key, rowStored ? kind.listedRow(*db, key) : Json::Value())) return;
    if (!rowStored) {
        ReplyFail(kind.updateChecksRequired ? std::string(kind.notFound) + key + " does not exist" : kind.notFound);
        return;
    }
    Json::Value stored = object;
    if (kind.store(*db, stored) == 0) {
        ReplyFail(kind.updateFailure);
        return;
    }
    // A stored row the list lacks (the cloud lists its new rows after their
    // write) is read in whole, the update included.
    if (kind.list.update(object) == 0 && !ListStoredRow(kind, object, key)) {
        ReplyFail(kind.updateFailure);
        return;
    }
    ReplySuccess();
}

void Delete(CommandParser& parser, const EditKind& kind) {
    if (parser.WordsLeft() == 0) {
        Channel().Write(kind.usage);
        return;
    }
    const std::string key = DeleteKey(parser);
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr || !IsStoredId(*db, kind, key)) {
        ReplyFail(kind.deleteNotFound + key + " does not exist");
        return;
    }
    if (!kind.list.remove(key) && kind.warnWhenNotListed) LOG_WARNING("failed to delete profile from memory");
    (db->*kind.erase)(key);
    ReplySuccess();
}

}  // namespace

void DeviceProfileAdd(CommandParser& parser) { Add(parser, kDeviceProfile); }
void DeviceProfileUpdate(CommandParser& parser) { Update(parser, kDeviceProfile); }
void DeviceProfileDelete(CommandParser& parser) { Delete(parser, kDeviceProfile); }
void NetworkProfileAdd(CommandParser& parser) { Add(parser, kNetworkProfile); }
void NetworkProfileUpdate(CommandParser& parser) { Update(parser, kNetworkProfile); }
void NetworkProfileDelete(CommandParser& parser) { Delete(parser, kNetworkProfile); }
void AppNetAdd(CommandParser& parser) { Add(parser, kApplicationNetwork); }
void AppNetUpdate(CommandParser& parser) { Update(parser, kApplicationNetwork); }
void AppNetDelete(CommandParser& parser) { Delete(parser, kApplicationNetwork); }
void AdrAdd(CommandParser& parser) { Add(parser, kAdrPolicy); }
void AdrUpdate(CommandParser& parser) { Update(parser, kAdrPolicy); }
void AdrDelete(CommandParser& parser) { Delete(parser, kAdrPolicy); }

}  // namespace Console
