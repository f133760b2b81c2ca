/*
 * Carries out the console's session commands: adding, updating, deleting and listing sessions,
 * each answering on the console channel. Adding checks the JSON argument and stores the session in
 * the database. It then reads the stored row back by device address and builds the in-memory
 * Device from it. That Device gets every gateway, its profile and any multicast class, and its
 * session is saved before it joins the device list. Updating finds the device by EUI through the
 * database, then changes the in-memory Device under its lock and saves it. Deleting removes it
 * from memory first and from the database second.
 */
#include "Console/SessionCommands.h"

#include <algorithm>
#include <iterator>
#include <mutex>

#include "Console/CommandArguments.h"
#include "Console/CommandChannel.h"
#include "Console/Listing.h"
#include "Console/Replies.h"
#include "Console/RowRenderers.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/DeviceMemoryList.h"
#include "Gateway/GatewayMemoryList.h"
#include "Utilities/DateTime.h"
#include "Utilities/HexCodec.h"

namespace Console {

namespace {

// The session listing pauses 1 ms after every this many rows of its table, as
// the other listings do: a pause after every row held the console for
// seconds. Its JSON form is paced by bytes (Listing.h).
constexpr uint32_t TableRowsPerPause = 20;

// The listing's query; last_seen is the created_at of the device's newest uplink packet, found by
// a subquery per session row.
const PagedSelect kSessionListSelect{
    "sessions",
    "SELECT sessions.id, device_eui, join_eui, app_eui, dev_addr, net_id, app_senc_key, fnwk_sint_key,  "
    "snwk_sint_key, nwk_senc_key, js_enc_key, js_int_key, up_counter, nwk_down_counter, app_down_counter,  "
    "tx_power, tx_datarate, sessions.rx1_delay, sessions.rx1_datarate_offset, sessions.rx2_datarate_index,  "
    "sessions.rx2_frequency, sessions.channel_mask, sessions.redundancy, sessions.max_duty_cycle,  "
    "sessions.downlink_dwell_time, sessions.uplink_dwell_time, sessions.max_eirp, sessions.uplink_channels,  "
    "sessions.downlink_channels, sessions.adr_ack_limit, sessions.adr_ack_delay,  "
    "sessions.ping_slot_periodicity, sessions.ping_slot_datarate, sessions.ping_slot_frequency,  "
    "sessions.beacon_frequency,  status_battery, status_snr, remote_join, sessions.created_at, "
    "sessions.is_class_b, sessions.multicast, (SELECT uplink_packets.created_at FROM uplink_packets  WHERE "
    "sessions.device_id = uplink_packets.device_id ORDER BY uplink_packets.created_at DESC LIMIT 1) as last_seen  "
    "FROM sessions JOIN end_devices ON sessions.device_id = end_devices.id"};

// The session keys "session update" checks, in this order; the first two
// are applied, the others only checked.
const char* const kSessionKeys[] = {"app_senc_key", "fnwk_sint_key", "snwk_sint_key",
                                    "nwk_senc_key", "js_enc_key",    "js_int_key"};

// Session settings recognised by name.
const char* const kSessionSettings[] = {
    "join_eui",           "app_eui",           "app_senc_key",     "fnwk_sint_key",       "snwk_sint_key",
    "nwk_senc_key",       "js_enc_key",        "js_int_key",       "up_counter",          "nwk_down_counter",
    "tx_power",           "tx_datarate",       "rx1_delay",        "rx1_datarate_offset", "rx2_datarate_index",
    "rx2_frequency",      "channel_mask",      "redundancy",       "max_duty_cycle",      "downlink_dwell_time",
    "uplink_dwell_time",  "max_eirp",          "uplink_channels",  "downlink_channels",   "adr_ack_limit",
    "adr_ack_delay",      "ping_slot_periodicity", "ping_slot_datarate", "ping_slot_frequency", "status_battery",
    "status_snr",         "remote_join",       "multicast"};

// Exact, case-sensitive comparison of the name with each entry; true on the first match.
template <size_t N>
bool Listed(const char* const (&names)[N], const std::string& name) {
    return std::any_of(std::begin(names), std::end(names), [&name](const char* entry) { return name == entry; });
}

// The multicast class of a text member: 1 for "B"/"b", 2 for "C"/"c", else 0.
uint8_t MulticastOfText(const std::string& text) {
    if (text == "B" || text == "b") return 1;
    if (text == "C" || text == "c") return 2;
    return 0;
}

// Checks and normalises `multicast` of a session to add: false after
// answering the failure.
bool NormaliseMulticast(Json::Value& session) {
    // A session without multicast passes unchanged.
    if (!session.isMember("multicast")) return true;
    const Json::Value multicast = session["multicast"];
    if (multicast.isString()) {
        // Valid text is kept as given, so "b" stays lowercase; MulticastOfText reads either case
        // later.
        if (MulticastOfText(multicast.asString()) != 0) return true;
        ReplyFail("Invalid 'multicast', expected (B or C)");
        return false;
    }
    // Values that are neither text nor an unsigned integer, such as true or -1, are passed on
    // unchanged.
    if (!multicast.isUInt()) return true;
    // Numbers become text: 1 becomes "B" and 2 becomes "C". 0 passes this check and is removed
    // without a replacement. 3 is refused.
    if (multicast.asUInt() > 2) {
        ReplyFail("Invalid 'multicast', expected (1 or 2)");
        return false;
    }
    session.removeMember("multicast");
    if (multicast.asUInt() == 1) session["multicast"] = "B";
    if (multicast.asUInt() == 2) session["multicast"] = "C";
    return true;
}

// The text members AddSession reads.
bool HasTextMembers(const Json::Value& session) {
    // Any listed member may be absent, but a present one must be a JSON string.
    for (const char* name : {"deveui", "joineui", "appeui", "app_senc_key", "fnwk_sint_key", "dev_addr", "net_id"})
        if (session.isMember(name) && !session[name].isString()) return false;
    return true;
}

// Seeds the Device from the row read back from the database rather than from the command's JSON.
std::shared_ptr<Device> CreateSessionDevice(const DeviceSessionRow& row) {
    return std::make_shared<Device>(row.dev_addr, row.device_eui, row.join_eui, row.app_eui, row.net_id,
                                    row.fnwk_sint_key, row.app_senc_key, row.nwk_down_counter, row.up_counter, 0,
                                    true, row.created_at, row.device_profile_id, row.network_profile_id);
}

// Holds the device lock throughout and takes the gateway list lock inside it, so every gateway key
// present now is added. The profile is applied before the multicast class, which is set only for 1
// or 2, and the session is saved last.
void PrepareSessionDevice(Device& device, uint8_t multicast) {
    std::lock_guard<Device> guard(device);
    {
        GatewayMemoryList& gateways = Gateways();
        std::lock_guard<VDR::Lock> listGuard(gateways.ListMutex());
        for (size_t i = 0; i < gateways.CountUnlocked(); ++i) device.AddMulticastGateway(gateways.AtUnlocked(i)->key);
    }
    device.ApplyDeviceProfile(false);
    if (multicast != 0) device.SetMulticastClass(multicast);
    device.SaveSession();
}

// Checks the text keys of an update and applies the first two once all are
// valid; false after answering a bad key (nothing is changed then).
bool ApplySessionKeys(Device& device, const Json::Value& update) {
    // Every key given as text is checked before anything changes. A bad fourth key therefore
    // leaves the first two unapplied too. Members that are not text are skipped, and their slots
    // are never read.
    uint8_t keys[std::size(kSessionKeys)][16];
    for (size_t i = 0; i < std::size(kSessionKeys); ++i) {
        const Json::Value& member = update[kSessionKeys[i]];
        if (!member.isString()) continue;
        if (!ReadKey(member.asString(), keys[i])) {
            ReplyFail("Invalid session setting '" + std::string(kSessionKeys[i]) + "' value '" + member.asString() +
                      "'");
            return false;
        }
    }
    // Only the first two keys change the device; the rest are validated and then dropped.
    if (update[kSessionKeys[0]].isString()) device.SetAppSessionKey(keys[0]);
    if (update[kSessionKeys[1]].isString()) device.SetNetworkSessionKey(keys[1]);
    return true;
}

void ApplySessionSettings(Device& device, const Json::Value& update) {
    // Multicast "B"/"b"/"C"/"c" or 1/2 sets the class; any other value is silently ignored here.
    const Json::Value& multicast = update["multicast"];
    if (multicast.isString() && MulticastOfText(multicast.asString()) != 0)
        device.SetMulticastClass(MulticastOfText(multicast.asString()));
    else if (multicast.isUInt() && (multicast.asUInt() == 1 || multicast.asUInt() == 2))
        device.SetMulticastClass(static_cast<uint8_t>(multicast.asUInt()));
    if (update["join_eui"].isString()) {
        const Lora::EUI eui(update["join_eui"].asString());
        // An EUI that parses to zero leaves the stored one in place.
        if (eui.value != 0) device.session.joineui = eui;
    }
    if (update["app_eui"].isString()) {
        const Lora::EUI eui(update["app_eui"].asString());
        if (eui.value != 0) device.session.appeui = eui;
    }
    // Each counter changes only when given as an unsigned integer.
    if (update["up_counter"].isUInt()) device.SetUplinkCounter(update["up_counter"].asUInt());
    if (update["nwk_down_counter"].isUInt()) device.SetDownlinkCounter(update["nwk_down_counter"].asUInt());
    // The periodicity is cut to 8 bits, so 300 would become 44.
    if (update["ping_slot_periodicity"].isUInt())
        device.SetPingSlotPeriodicity(static_cast<uint8_t>(update["ping_slot_periodicity"].asUInt()));
}

// One table row; its cell widths match the header written by SessionList. dev_addr is shown as 8
// hex digits and net_id as 6, and created_at is parsed and re-formatted as ISO.
std::string SessionLine(const SessionRow& row) {
    DateTime created;
    created.Parse(row.created_at.c_str());
    return Cell(row.device_eui.text, 25) + Cell(row.join_eui.text, 25) + Cell(row.app_eui.text, 25) +
           Cell(U64ToHex(row.dev_addr, 8), 10) + Cell(U64ToHex(row.net_id, 6), 8) + Cell(row.app_senc_key.text, 34) +
           Cell(row.fnwk_sint_key.text, 34) + Cell(std::to_string(row.up_counter), 15) +
           Cell(std::to_string(row.nwk_down_counter), 15) + Cell(std::to_string(row.tx_power), 5) +
           Cell(std::to_string(row.rx1_delay), 11) + Cell(std::to_string(row.rx1_datarate_offset), 12) +
           Cell(std::to_string(row.rx2_datarate_index), 8) + Cell(Decimal(row.rx2_frequency), 10) +
           Cell(std::to_string(row.status_battery), 9) + Cell(std::to_string(row.status_snr), 5) +
           Cell(DateTime::FormatIso(created), 20) + "\n";
}

}  // namespace

// Checks run in this order, and each failure answers and stops: JSON object, deveui and dev_addr
// present, multicast, text members, address free in memory, deveui parses, device stored, no
// stored session for it. Only then is the database written.
void SessionAdd(CommandParser& parser) {
    Json::Value session;
    if (!ReadObjectArgument(parser.TakeRestAsText(), "Invalid json session configuration, object expected", session))
        return;
    if (!session.isMember("deveui")) {
        ReplyFail("Missing required field 'deveui'");
        return;
    }
    if (!session.isMember("dev_addr")) {
        ReplyFail("Missing required field 'dev_addr'");
        return;
    }
    if (!NormaliseMulticast(session)) return;
    if (!HasTextMembers(session)) {
        ReplyFail("Invalid json session configuration, text expected");
        return;
    }
    // The address is checked against the in-memory list before any database access.
    const uint32_t devAddr = static_cast<uint32_t>(HexToInteger(session["dev_addr"].asString(), 4));
    if (Devices().Contains(devAddr)) {
        ReplyFail("Failed to create session, session for provided dev_addr already exists");
        return;
    }
    Lora::EUI devEui;
    if (!ReadEui(session["deveui"], devEui)) {
        ReplyFail("Failed to parse 'deveui'");
        return;
    }
    if (!DeviceStored(devEui)) {
        ReplyFail("device not found");
        return;
    }
    uint32_t storedAddr = 0;
    // StoredDevAddr succeeding means the device already has a session, which is a refusal here.
    if (StoredDevAddr(devEui, storedAddr)) {
        ReplyFail("Failed to create session, session for provided device EUI already exists");
        return;
    }
    ILoraDatabase* db = ProcessDatabase();
    if (!db->AddSession(session)) {
        ReplyFail("Failed to create session");
        return;
    }
    // The row is read back by address; a dev_addr of 0xFFFFFFFF in it means no row was found.
    const DeviceSessionRow row = db->GetDeviceSessionByAddress(devAddr);
    if (row.dev_addr == 0xFFFFFFFF) {
        ReplyFail("Failed to get current session");
        return;
    }
    std::shared_ptr<Device> device;
    // Only allocation failure is caught around the construction.
    try {
        device = CreateSessionDevice(row);
    } catch (const std::bad_alloc&) {
        ReplyFail("Failed to create device object, out of memory");
        return;
    }
    const Json::Value& multicast = session["multicast"];
    // NormaliseMulticast already turned numbers into text, so only text is read; anything else
    // counts as no multicast.
    PrepareSessionDevice(*device, multicast.isString() ? MulticastOfText(multicast.asString()) : 0);
    // Added to the list only after it is fully prepared and saved.
    Devices().Add(device, true);
    ReplySuccess();
}

void SessionUpdate(CommandParser& parser) {
    Json::Value update;
    if (!ReadObjectArgument(parser.TakeRestAsText(), "Unable to parse json, object expected", update)) return;
    if (!update.isMember("deveui")) {
        ReplyFail("'deveui' required to update device");
        return;
    }
    Lora::EUI devEui;
    if (!ReadEui(update["deveui"], devEui)) {
        ReplyFail("Failed to parse 'deveui'");
        return;
    }
    const Json::Value::Members names = update.getMemberNames();
    // At least one recognised setting is needed; deveui alone is refused.
    if (std::none_of(names.begin(), names.end(), [](const std::string& name) { return Listed(kSessionSettings, name); })) {
        ReplyFail("No session settings provided as json");
        return;
    }
    // Recognised settings that are not applied, and values of a type a
    // setting does not read, change nothing; only arrays and objects are
    // refused.
    for (const std::string& name : names) {
        // All types are checked before the device is looked up, so a refusal changes nothing.
        if (Listed(kSessionSettings, name) && (update[name].isArray() || update[name].isObject())) {
            ReplyFail("Invalid session setting '" + name + "', wrong type");
            return;
        }
    }
    if (!DeviceStored(devEui)) {
        ReplyFail("device not found");
        return;
    }
    uint32_t devAddr = 0;
    if (!StoredDevAddr(devEui, devAddr)) {
        ReplyFail("Failed to find device session, no session for provided device EUI exists");
        return;
    }
    // The device must be in memory as well as stored; otherwise the update fails.
    std::shared_ptr<Device> device = Devices().Find(devAddr);
    if (!device) {
        ReplyFail("failed to update session");
        return;
    }
    // The lock is held across the keys, the settings and the save, so other users of the device
    // see them together.
    std::lock_guard<Device> guard(*device);
    if (!ApplySessionKeys(*device, update)) return;
    ApplySessionSettings(*device, update);
    device->SaveSession();
    ReplySuccess();
}

void SessionDelete(CommandParser& parser) {
    if (parser.WordsLeft() == 0) {
        Channel().Write("usage: session delete <DEV-EUI>\n");
        return;
    }
    const std::string word = parser.NextWord();
    uint32_t devAddr = 0;
    // The word is parsed by the Lora::EUI constructor; only a device with a stored session can be
    // deleted.
    if (!StoredDevAddr(Lora::EUI(word), devAddr)) {
        ReplyFail("Device session" + word + " not found");
        return;
    }
    {
        // The in-memory entry is removed under the device list's mutex before the database row is
        // deleted.
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        Devices().Remove(devAddr, false);
    }
    ProcessDatabase()->DeleteSession(devAddr);
    ReplySuccess();
}

void SessionList(CommandParser& parser) {
    const std::string first = parser.NextWord();
    if (first == "delete") {
        // "session list delete" deletes every stored session without any reply. In-memory devices
        // are left untouched.
        if (ILoraDatabase* db = ProcessDatabase()) db->DeleteAllSessions();
        return;
    }
    // Any first word other than "json" or "delete", including none, gives the table form.
    if (first != "json") {
        WriteTableRows<SessionRow>(
            kSessionListSelect,
            Cell("Dev EUI", 25) + Cell("Join EUI", 25) + Cell("App EUI", 25) + Cell("Dev Addr", 10) +
                Cell("Net ID", 8) + Cell("Application SKey", 34) + Cell("Network SKey", 34) + Cell("Up FCnt", 15) +
                Cell("Down FCnt", 15) + Cell("TXP", 5) + Cell("RX1 Delay", 11) + Cell("RX1 Offset", 12) +
                Cell("RX2 DR", 8) + Cell("RX2 Freq", 10) + Cell("Battery", 9) + Cell("SNR", 5) + Cell("Created", 20) +
                "\n",
            &SessionLine, TableRowsPerPause);
        return;
    }
    ListingTarget target;
    target.form = ListingForm::Json;
    // "json file <path>" writes the JSON rows to that path instead of the channel.
    if (parser.NextWord() == "file") {
        target.form = ListingForm::JsonFile;
        target.path = parser.NextWord();
    }
    WriteJsonRows(kSessionListSelect, &SessionRowToJson, target);
}

}  // namespace Console
