/*
 * Serves the device commands of the console. Adding a device and the JSON form of update check a
 * device object member by member, turn class and profile ids into profile row ids, and write
 * through the process database. The update then applies the profiles to the in-memory Device,
 * found by its stored DevAddr and changed under that Device's lock. The word form of update looks
 * up one field in kDeviceFields and runs its setter on the in-memory device. Config, reset and
 * stats read in-memory devices, while list pages database rows. Answers go through the reply
 * helpers or straight to the command channel.
 */
#include "Console/DeviceCommands.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "Console/CommandArguments.h"
#include "Console/CommandChannel.h"
#include "Console/Listing.h"
#include "Console/Replies.h"
#include "Console/RowRenderers.h"
#include "Database/DatabaseClient.h"
#include "Database/NetworkStatistics.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/Security.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/DateTime.h"
#include "Vdr/Text.h"

namespace Console {

namespace {

// The EUI that means "not set"; no device is added under it or under 0.
constexpr uint64_t UnsetEui = 0xFFFFFFFFFFFFFFFFULL;
// The device listing's table pauses 1 ms after every this many rows (its
// JSON form is paced by bytes, Listing.h).
constexpr uint32_t RowsPerPause = 20;

// ---- Word form of "device update": one field of a device with a session.

enum class FieldResult { Done, BadValue, NotStored };

using FieldSetter = FieldResult (*)(Device& device, const std::string& field, const std::string& value);

// The class word becomes its default network profile id. Every word-form setter passes true, while
// ApplyProfileMembers, whose profiles were already stored, passes false.
FieldResult SetClass(Device& device, const std::string&, const std::string& value) {
    device.SetNetworkProfile(DefaultNetworkProfileId(value), true);
    return FieldResult::Done;
}

FieldResult SetDeviceProfileField(Device& device, const std::string&, const std::string& value) {
    device.SetDeviceProfile(value, true);
    return FieldResult::Done;
}

FieldResult SetNetworkProfileField(Device& device, const std::string&, const std::string& value) {
    device.SetNetworkProfile(value, true);
    return FieldResult::Done;
}

// An unparsable key returns BadValue before the device changes. Otherwise the key is set and the
// session keys are saved.
FieldResult SetNetworkKey(Device& device, const std::string&, const std::string& value) {
    uint8_t key[16];
    if (!ReadKey(value, key)) return FieldResult::BadValue;
    device.SetNetworkSessionKey(key);
    device.SaveSessionKeys();
    return FieldResult::Done;
}

FieldResult SetAppKey(Device& device, const std::string&, const std::string& value) {
    uint8_t key[16];
    if (!ReadKey(value, key)) return FieldResult::BadValue;
    device.SetAppSessionKey(key);
    device.SaveSessionKeys();
    return FieldResult::Done;
}

// The value is taken through LeadingDecimal. This setter never reports BadValue.
FieldResult SetUplinkCounterField(Device& device, const std::string&, const std::string& value) {
    device.SetUplinkCounter(LeadingDecimal(value));
    return FieldResult::Done;
}

FieldResult SetDownlinkCounterField(Device& device, const std::string&, const std::string& value) {
    device.SetDownlinkCounter(LeadingDecimal(value));
    return FieldResult::Done;
}

// Fields without a setter of their own are written to the device's database column by name; a
// false result becomes NotStored.
FieldResult SetStoredField(Device& device, const std::string& field, const std::string& value) {
    return device.UpdateDatabaseField(field, value) ? FieldResult::Done : FieldResult::NotStored;
}

struct DeviceField {
    const char* name;
    FieldSetter set;
};

// Names are matched exactly as the second word of "device update". Any other second word makes
// DeviceUpdate read the whole argument as JSON.
const DeviceField kDeviceFields[] = {
    {"class", &SetClass},
    {"nskey", &SetNetworkKey},
    {"dskey", &SetAppKey},
    {"ulc", &SetUplinkCounterField},
    {"dlc", &SetDownlinkCounterField},
    {"serial_number", &SetStoredField},
    {"product_id", &SetStoredField},
    {"hardware_version", &SetStoredField},
    {"firmware_version", &SetStoredField},
    {"description", &SetStoredField},
    {"device_profile_id", &SetDeviceProfileField},
    {"network_profile_id", &SetNetworkProfileField},
    {"rejoin_count", &SetStoredField},
};

const DeviceField* FindField(const std::string& name) {
    for (const DeviceField& field : kDeviceFields)
        if (name == field.name) return &field;
    return nullptr;
}

// Decides whether a JSON update names any setting at all, using the field names of the word form.
bool HasDeviceField(const Json::Value& object) {
    return std::any_of(std::begin(kDeviceFields), std::end(kDeviceFields),
                       [&object](const DeviceField& field) { return object.isMember(field.name); });
}

// Members that UpdateDevice writes to the device's row.
bool HasStoredMember(const Json::Value& object) {
    // Only when one of these is present is the row written. A class alone also counts once
    // UpdateDeviceJson has turned it into network_profile_id.
    static const char* const kStored[] = {"serial_number", "product_id",        "hardware_version",
                                          "firmware_version", "name",            "tags",
                                          "device_profile_id", "network_profile_id"};
    return std::any_of(std::begin(kStored), std::end(kStored),
                       [&object](const char* name) { return object.isMember(name); });
}

// The members of a device object whose JSON type is fixed: texts, and profile
// ids given as id text or row id.
enum class MemberKind { Text, ProfileId, Count };

struct TypedMember {
    const char* name;
    MemberKind kind;
};

// Checked before any lookup or store. rejoin_count must be an unsigned number, and the profile ids
// may be a text or a number.
const TypedMember kTypedMembers[] = {
    {"deveui", MemberKind::Text},           {"class", MemberKind::Text},
    {"serial_number", MemberKind::Text},    {"product_id", MemberKind::Text},
    {"hardware_version", MemberKind::Text}, {"firmware_version", MemberKind::Text},
    {"name", MemberKind::Text},             {"tags", MemberKind::Text},
    {"device_profile_id", MemberKind::ProfileId}, {"network_profile_id", MemberKind::ProfileId},
    {"rejoin_count", MemberKind::Count},
};

// A negative number fails both ProfileId and Count, because isUInt rejects it.
bool HasKind(const Json::Value& value, MemberKind kind) {
    switch (kind) {
        case MemberKind::Text:
            return value.isString();
        case MemberKind::ProfileId:
            return value.isString() || value.isUInt();
        case MemberKind::Count:
            return value.isUInt();
    }
    return false;
}

// False after answering a member of the wrong JSON type.
bool CheckMemberTypes(const Json::Value& object) {
    // The first wrong member answers and stops, so a command gets one reply.
    for (const TypedMember& member : kTypedMembers) {
        if (!object.isMember(member.name) || HasKind(object[member.name], member.kind)) continue;
        ReplyFail("Invalid json device configuration, '" + std::string(member.name) + "' has the wrong type");
        return false;
    }
    return true;
}

// Only in-memory devices are searched, so a device without a listed session answers "not found".
void UpdateDeviceWords(const std::string& euiWord, uint32_t devAddr, const DeviceField& field,
                       CommandParser& parser) {
    std::shared_ptr<Device> device = Devices().Find(devAddr);
    if (!device) {
        ReplyFail("Device '" + euiWord + "' not found");
        return;
    }
    std::lock_guard<Device> guard(*device);
    // The value is trimmed and upper-cased before any setter sees it. Stored fields such as
    // description are therefore written in upper case too.
    const std::string value = VDR::Text::trim(VDR::Text::toUpperCase(parser.NextWord()));
    switch (field.set(*device, field.name, value)) {
        case FieldResult::Done:
            ReplySuccess();
            break;
        case FieldResult::BadValue:
            ReplyFail("Invalid device setting '" + std::string(field.name) + "' value '" + value + "'");
            break;
        case FieldResult::NotStored:
            ReplyFail("Failed to update device setting '" + std::string(field.name) + "'");
            break;
    }
}

// ---- JSON form of "device update": profile members applied to a device
// with a session. False after answering a failure.

template <typename Profiles>
std::shared_ptr<typename Profiles::ElementType> FindProfileByRowId(Profiles& profiles, uint32_t rowId) {
    // Each profile is locked only while its id is compared. The profile returned is unlocked, and
    // callers lock it again.
    typename Profiles::Walk walk;
    for (;;) {
        auto profile = profiles.Next(walk);
        if (!profile) return nullptr;
        std::lock_guard<typename Profiles::ElementType> guard(*profile);
        if (static_cast<uint32_t>(profile->id) == rowId) return profile;
    }
}

// The device's row as the device listing shows it; null when there is none.
Json::Value ListedDevice(const Lora::EUI& devEui) {
    Json::Value object;
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return object;
    // The EUI is queried as 16 hex digits. A row id of -1 means no row, and the object stays null,
    // as it also does without a database.
    DatabaseClient reader(db->GetSqlDb(), std::string(DeviceRow::ListSelect) + " WHERE device_eui = ?;",
                          {U64ToHex(devEui.value, 16)});
    const DeviceRow row(reader);
    return row.id == -1 ? object : DeviceRowToJson(object, row);
}

// Makes a profile member of an update the row id of a listed profile (an id
// text is looked up; 0 clears the profile); false after answering a profile
// that is not listed, before anything is stored. The row id the device's
// row holds (`listed`, the row as its listing shows it) is taken as it is,
// also when no listed profile has it any more (a profile deleted while in
// use): it changes nothing.
template <typename Profiles>
bool ResolveProfile(Json::Value& object, const char* member, Profiles& profiles, const std::string& kind,
                    const Json::Value& listed) {
    Json::Value& value = object[member];
    // A null member is dropped, so neither the store nor ApplyProfileMembers sees it.
    if (value.isNull()) {
        object.removeMember(member);
        return true;
    }
    // 0 is kept as it is; ApplyProfileMembers reads it as clearing the profile.
    if (value.isUInt() && value.asUInt() == 0) return true;
    std::shared_ptr<typename Profiles::ElementType> profile =
        value.isString() ? profiles.Find(value.asString()) : FindProfileByRowId(profiles, value.asUInt());
    if (!profile) {
        if (RepeatsStored(value, listed[member])) return true;
        ReplyFail("failed to update device, " + kind + " profile was not found");
        return false;
    }
    std::lock_guard<typename Profiles::ElementType> guard(*profile);
    // The member becomes the row id, so the store and ApplyProfileMembers both see a number: a
    // text naming the profile with row id 7 becomes 7.
    value = static_cast<uint32_t>(profile->id);
    return true;
}

// Applies the resolved profile members of an update to a device with a
// session. A network profile named gives the class, as in the stored row; a
// class alone selects its default profile. A row id that no listed profile
// has is the device's own, unchanged (ResolveProfile refused any other): the
// device keeps its profile.
void ApplyProfileMembers(Device& device, const Json::Value& object, std::string& classLetter) {
    const Json::Value& classValue = object["class"];
    // UpdateDeviceJson has already turned a class into network_profile_id when its default profile
    // has a row id. This branch therefore serves only a class without one. Any text other than
    // exactly "B" or "C" gives "A", lower case included.
    if (classValue.isString() && !object.isMember("network_profile_id")) {
        const std::string text = classValue.asString();
        classLetter = text == "B" || text == "C" ? text : "A";
        device.SetNetworkProfile(DefaultNetworkProfileId(classLetter), true);
    }
    const Json::Value& network = object["network_profile_id"];
    if (network.isUInt()) {
        // 0 clears the profile both in memory and in the stored row.
        if (network.asUInt() == 0) {
            device.ClearNetworkProfileId();
            device.UpdateDatabaseField("network_profile_id", "0");
        } else if (auto profile = FindProfileByRowId(NetworkProfiles(), network.asUInt())) {
            std::string id;
            {
                // The class and key are copied under the profile's lock, and the lock is released
                // before the device takes the profile.
                std::lock_guard<NetworkProfile> guard(*profile);
                classLetter = profile->device_class;
                id = profile->key;
            }
            device.SetNetworkProfile(id, false);
        }
    }
    const Json::Value& deviceProfile = object["device_profile_id"];
    if (deviceProfile.isUInt()) {
        if (deviceProfile.asUInt() == 0) {
            device.ClearDeviceProfileId();
            device.UpdateDatabaseField("device_profile_id", "0");
        } else if (auto profile = FindProfileByRowId(DeviceProfiles(), deviceProfile.asUInt())) {
            device.SetDeviceProfile(profile->key, false);
        }
    }
}

// The steps run in this order: parse, require a deveui text, check member types, require a
// setting, require a stored device, resolve profiles, store, apply in memory, report. Every
// failure answers and returns before the store.
void UpdateDeviceJson(const std::string& text) {
    Json::Value object;
    if (!ReadObjectArgument(text, "Invalid json device configuration, object expected", object)) return;
    if (!object.isMember("deveui")) {
        ReplyFail("'deveui' required to update device");
        return;
    }
    if (!object["deveui"].isString()) {
        ReplyFail("Failed to parse 'deveui'");
        return;
    }
    if (!CheckMemberTypes(object)) return;
    const Lora::EUI devEui(object["deveui"].asString());
    if (!HasDeviceField(object)) {
        ReplyFail("No device setting provided, options are 'class' or device configuration as json");
        return;
    }
    if (!DeviceStored(devEui)) {
        ReplyFail("device not found");
        return;
    }
    // A class is stored as its default network profile's row id.
    uint32_t rowId = 0;
    // An explicit network_profile_id wins over the class. If the default profile has no row id,
    // the class is left to ApplyProfileMembers.
    if (object["class"].isString() && !object.isMember("network_profile_id") &&
        NetworkProfileRowId(DefaultNetworkProfileId(object["class"].asString()), rowId))
        object["network_profile_id"] = rowId;
    // The row is read before resolving, so ResolveProfile can accept the row id the row already
    // holds.
    const Json::Value listed = ListedDevice(devEui);
    if (!ResolveProfile(object, "network_profile_id", NetworkProfiles(), "network", listed) ||
        !ResolveProfile(object, "device_profile_id", DeviceProfiles(), "device", listed))
        return;
    if (HasStoredMember(object)) {
        // The database gets a copy; the object itself is what is applied and reported.
        Json::Value stored = object;
        if (!ProcessDatabase()->UpdateDevice(stored)) {
            ReplyFail("Failed to update device");
            return;
        }
    }
    std::string classLetter = "A";
    uint32_t devAddr = 0;
    // Only a device with a stored DevAddr that is also in memory takes the profiles. Otherwise the
    // reported class_type stays "A".
    if (StoredDevAddr(devEui, devAddr)) {
        if (std::shared_ptr<Device> device = Devices().Find(devAddr)) {
            std::lock_guard<Device> guard(*device);
            ApplyProfileMembers(*device, object, classLetter);
        }
    }
    object["deveui"] = devEui.text;
    object["class_type"] = classLetter;
    // The report hook is optional and runs only when it is set.
    if (const auto& report = Subsystems().reportEndDevice) report(object);
    ReplySuccess();
}

// ---- Device config.

std::string KeyCell(const Lora::CypherKey& key) {
    static const Lora::CypherKey zero;
    static const Lora::CypherKey allOnes(std::string(32, 'f'));
    // A key equal to a default-constructed key, or one of 32 "f" digits, shows as "(Not Set)",
    // padded with blanks to keep the column.
    if (key.text == zero.text || key.text == allOnes.text) return "(Not Set)                       ";
    return key.text;
}

// ---- Device keygen.

// A text of the configuration's `network` section; empty when absent or not a text.
std::string NetworkText(const char* key) {
    // The value is read from the "network" section of the loaded configuration document.
    const Json::Value value = Lora::ConfigurationValue(ConfigurationDocument(), "network", key);
    return value.isString() ? value.asString() : std::string();
}

// ---- Device statistics.

std::string DevAddrText(uint32_t devAddr) { return U64ToHex(devAddr, 8, ':'); }

float PacketErrorRate(const Device& device) {
    // The rate is missed / (missed + up): 5 missed and 95 up give 0.05. With nothing counted it is
    // 0, not a division by zero.
    const uint32_t total = device.missedTotal + device.pktsUp;
    return total == 0 ? 0.0f : static_cast<float>(device.missedTotal) / static_cast<float>(total);
}

std::string StatisticsLine(const Device& device) {
    char counts[160];
    std::snprintf(counts, sizeof counts, "%7u  %7u  %7u  %7u  %7u  %7u  %7u     %5d %5d %5d    ",
                  device.GetUplinkCounter(), device.pktsUp, device.pktsDown, device.pkts1st, device.pkts2nd,
                  device.pktsPing, device.dropped, device.rssiMin, device.rssiMax, device.rssiAvg);
    // Scaling by 10000 gives hundredths of a percent for the "PER%" column: 0.05 becomes 500, that
    // is 5.00 percent. The SNR values are kept in tenths, so 75 shows as 7.5.
    const uint32_t perHundredths = static_cast<uint32_t>(PacketErrorRate(device) * 10000.0f);
    return DevAddrText(device.GetDevAddr()) + "  " + device.session.deveui.text + "  " + device.GetClassText() +
           "      " + DateTime::FormatIso(device.JoinTime()) + "  " + counts + RightCell(Decimal(device.snrMin / 10.0), 5) +
           " " + RightCell(Decimal(device.snrMax / 10.0), 5) + " " + RightCell(Decimal(device.snrAvg / 10.0), 5) + "  " +
           FixedPointToText(perHundredths, 100) + "\n";
}

// Holds the same values as the table line, but PER stays a fraction rather than a percent.
Json::Value StatisticsObject(const Device& device) {
    Json::Value object(Json::objectValue);
    object["dev_addr"] = DevAddrText(device.GetDevAddr());
    object["deveui"] = device.session.deveui.text;
    object["class"] = device.GetClassText();
    object["joined"] = DateTime::FormatIso(device.JoinTime());
    object["seqNum"] = device.GetUplinkCounter();
    object["pktsUp"] = device.pktsUp;
    object["pktsDown"] = device.pktsDown;
    object["pkts1st"] = device.pkts1st;
    object["pkts2nd"] = device.pkts2nd;
    object["pktsPing"] = device.pktsPing;
    object["dropped"] = device.dropped;
    object["rssiMin"] = device.rssiMin;
    object["rssiMax"] = device.rssiMax;
    object["rssiAvg"] = device.rssiAvg;
    object["snrMin"] = device.snrMin / 10.0;
    object["snrMax"] = device.snrMax / 10.0;
    object["snrAvg"] = device.snrAvg / 10.0;
    object["PER"] = static_cast<double>(PacketErrorRate(device));
    return object;
}

// Hands what `render` makes of each device of the list, made under the
// device's lock, to `write` after the lock is released: a paced write may wait
// for its client, and no device waits for a console client. The list is
// walked by DevAddr, so devices that join or leave meanwhile move no other
// device in or out of the listing. Ends where `write` returns false.
template <typename Render, typename Write>
void ForEachDeviceShown(Render render, Write write) {
    DeviceMemoryList::Walk walk;
    for (;;) {
        std::shared_ptr<Device> device = Devices().Next(walk);
        if (!device) return;
        std::unique_lock<Device> lock(*device);
        // The render result is a copy made under the lock, so writing it needs no device lock.
        const auto shown = render(*device);
        lock.unlock();
        if (!write(shown)) return;
    }
}

const char* const StatisticsHeader =
    "Dev Addr     Dev EUI                  Class  Joined                Seq Num       Up     Down      1st      "
    "2nd      Ping  Dropped  RSSI min   max   avg  SNR min   max   avg  PER%\n";

std::string DeviceListLine(const DeviceRow& row) {
    // The widths match the header: a profile id (7) plus its update time (22) fill the 29-column
    // profile heading.
    return Cell(row.device_eui.text, 25) + Cell(row.serial_number, 12) + Cell(row.product_id, 12) +
           Cell(row.hardware_version, 12) + Cell(row.firmware_version, 12) +
           Cell(std::to_string(row.device_profile_id.value), 7) + Cell(row.device_profile_updated_at, 22) +
           Cell(std::to_string(row.network_profile_id.value), 7) + Cell(row.network_profile_updated_at, 22) +
           Cell(std::to_string(row.rejoin_count), 9) + Cell(row.created_at, 22) + "[" + row.tags + "][" + row.name +
           "]\n";
}

}  // namespace

// The steps run in this order: parse the object, require and parse deveui, check member types,
// refuse an existing device, refuse EUI 0 and the unset EUI, then store. Every refusal answers
// before anything is stored.
void DeviceAdd(CommandParser& parser) {
    Json::Value object;
    if (!ReadObjectArgument(parser.TakeRestAsText(), "Invalid json device configuration, object expected", object))
        return;
    if (!object.isMember("deveui")) {
        ReplyFail("Missing required field 'deveui'");
        return;
    }
    Lora::EUI devEui;
    if (!ReadEui(object["deveui"], devEui)) {
        ReplyFail("Failed to parse 'deveui'");
        return;
    }
    if (!CheckMemberTypes(object)) return;
    if (DeviceStored(devEui)) {
        ReplyFail("Failed to create device, device with provided device EUI already exists");
        return;
    }
    if (devEui.value == 0 || devEui.value == UnsetEui) {
        ReplyFail("Failed to create device");
        return;
    }
    uint32_t rowId = 0;
    // The class is stored as its default network profile's row id unless network_profile_id is
    // given; when no row id is found, the class is passed on as it is.
    if (object["class"].isString() && !object.isMember("network_profile_id") &&
        NetworkProfileRowId(DefaultNetworkProfileId(object["class"].asString()), rowId))
        object["network_profile_id"] = rowId;
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr || !db->AddDevice(object)) {
        ReplyFail("Failed to create device");
        return;
    }
    ReplySuccess();
}

void DeviceUpdate(CommandParser& parser) {
    // The first word is the DevEUI. A second word naming a field selects the word form.
    const std::string first = parser.NextWord();
    const std::string second = parser.NextWord();
    const DeviceField* field = FindField(second);
    if (field == nullptr) {
        // Otherwise the words are joined back with single blanks and read as one JSON text.
        UpdateDeviceJson(first + " " + second + " " + parser.TakeRestAsText());
        return;
    }
    uint32_t devAddr = 0;
    // The result is ignored: devAddr keeps 0 when no address is stored, and UpdateDeviceWords
    // answers from the in-memory lookup.
    StoredDevAddr(Lora::EUI(first), devAddr);
    UpdateDeviceWords(first, devAddr, *field, parser);
}

void DeviceDelete(CommandParser& parser) {
    if (parser.WordsLeft() == 0) {
        Channel().Write("usage: device delete <DEV-EUI>\n");
        return;
    }
    const std::string word = parser.NextWord();
    const Lora::EUI devEui(word);
    if (!DeviceStored(devEui)) {
        ReplyFail("Device " + word + " does not exist");
        return;
    }
    uint32_t devAddr = 0;
    bool removed = false;
    if (StoredDevAddr(devEui, devAddr)) {
        // The list mutex is held across the removal of the in-memory device.
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        removed = Devices().Remove(devAddr, true);
    }
    // A device without a session, or whose session is not listed, goes by its EUI.
    if (!removed) ProcessDatabase()->DeleteDevice(devEui);
    ReplySuccess();
}

void ResetCounters(CommandParser& parser) {
    if (parser.WordsLeft() == 0) {
        Channel().Write("usage: device reset <DEV-EUI>\n");
        return;
    }
    const std::string word = parser.NextWord();
    uint32_t devAddr = 0;
    std::shared_ptr<Device> device;
    // The EUI leads to a DevAddr and then to the in-memory device, so a device without a session
    // answers "does not exist".
    if (StoredDevAddr(Lora::EUI(word), devAddr)) device = Devices().Find(devAddr);
    if (!device) {
        ReplyFail("Device " + word + " does not exist");
        return;
    }
    std::lock_guard<Device> guard(*device);
    device->ResetDownlinkCounter();
    device->ResetUplinkCounter();
    ReplySuccess();
}

void DeviceConfig(CommandParser& parser) {
    if (parser.WordsLeft() == 0) {
        Channel().Write("usage: device config <DEV-ADDR>\n");
        return;
    }
    const std::string word = parser.NextWord();
    // Unlike the other device commands, config takes a DevAddr, parsed as a number rather than as
    // an EUI.
    const uint32_t devAddr = static_cast<uint32_t>(ParseNumberText(word, true, true));
    std::shared_ptr<Device> device = Devices().Find(devAddr);
    if (!device) {
        ReplyFail("Device " + word + " does not exist");
        return;
    }
    std::lock_guard<Device> guard(*device);
    Channel().Write(
        "Dev Addr     Dev EUI                  Class  App EUI                  Net Session Key                   App "
        "Session Key                            \n");
    Channel().Write(DevAddrText(devAddr) + "  " + device->session.deveui.text + "  " + device->GetClassText() +
                    "      " + device->session.appeui.text + "  " + KeyCell(device->GetNetworkSessionKey()) + "  " +
                    KeyCell(device->GetAppSessionKey()) + "\n");
}

void DeviceKeygen(CommandParser& parser) {
    // The command takes the DevEUI and an optional App EUI, so exactly one or two words.
    if (parser.WordsLeft() != 1 && parser.WordsLeft() != 2) {
        Channel().Write("usage: device keygen <DEV-EUI> [APP-EUI]\n");
        return;
    }
    const std::string devWord = parser.NextWord();
    // This is empty when only the DevEUI was given; the network's configured eui then serves as
    // App EUI.
    const std::string appWord = parser.NextWord();
    const std::string baseKey = NetworkText("baseKey");
    const std::string salt = NetworkText("salt");
    const std::string networkEui = NetworkText("eui");
    Lora::EUI devEui, appEui;
    // Missing configuration answers before the words are parsed.
    if (baseKey.empty()) {
        ReplyFail("Network base key is not set");
    } else if (salt.empty()) {
        ReplyFail("Network salt is not set");
    } else if (!ReadEui(devWord, devEui)) {
        ReplyFail("Failed to parse Dev EUI");
    } else if (!appWord.empty() && !ReadEui(appWord, appEui)) {
        ReplyFail("Failed to parse App EUI");
    } else {
        if (appWord.empty()) appEui = Lora::EUI(networkEui);
        const std::string devHex = U64ToHex(devEui.value, 16);
        const std::string appHex = U64ToHex(appEui.value, 16);
        Lora::CypherKey key;
        Json::Value reply(Json::objectValue);
        reply["status"] = "success";
        reply["data"]["deveui"] = devHex;
        reply["data"]["appeui"] = appHex;
        // The key input is the DevEUI and the App EUI as 16 hex digits each, followed by the base
        // key and the salt.
        reply["data"]["appkey"] = DeriveZeroTouchKey(devHex + appHex + baseKey + salt, key);
        ReplyJson(reply);
    }
}

void DeviceList(CommandParser& parser) {
    // Non-table forms go through the paged JSON writer. The table pauses 1 ms after every
    // RowsPerPause (20) rows.
    const ListingTarget target = ReadListingTarget(parser);
    const PagedSelect select{"end_devices", DeviceRow::ListSelect};
    if (target.form != ListingForm::Table) {
        WriteJsonRows(select, &DeviceRowToJson, target);
        return;
    }
    WriteTableRows<DeviceRow>(select,
                              Cell("Dev EUI", 25) + Cell("Serial", 12) + Cell("Product", 12) + Cell("HW Version", 12) +
                                  Cell("FW Version", 12) + Cell("Device Profile", 29) + Cell("Network Profile", 29) +
                                  Cell("Rejoins", 9) + Cell("Created", 22) + Cell("Tags/Name", 20) + "\n",
                              &DeviceListLine, RowsPerPause);
}

void DeviceStats(CommandParser& parser) {
    const ListingTarget target = ReadListingTarget(parser);
    // Statistics come from in-memory devices, not the database. The walk stops as soon as the
    // client stops taking output.
    if (target.form == ListingForm::Table) {
        TableWriter table(StatisticsHeader, 0);
        if (!table.Sending()) return;
        ForEachDeviceShown(&StatisticsLine, [&table](const std::string& line) {
            table.Add(line);
            return table.Sending();
        });
        return;
    }
    JsonArrayWriter array(target);
    if (array.Opened() && array.Sending()) {
        ForEachDeviceShown(&StatisticsObject, [&array](const Json::Value& object) {
            array.Add(object);
            return array.Sending();
        });
    }
    // Finish runs even when the array never opened or sending stopped.
    array.Finish();
}

}  // namespace Console
