// The cloud connector's answers on "lora/orrin": check-in results and the
// records the cloud sends, applied to the database and the in-memory lists.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "Clients/AnswerBounds.h"
#include "Clients/CloudRecords.h"
#include "Clients/OrrinClient.h"
#include "Clients/RemoteManagement.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationNetwork.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Configuration.h"
#include "Utilities/HeapGivenBack.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/RecordTexts.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace OrrinClient {
namespace {

// Check-in answers shorter than this leave the interval alone.
constexpr uint32_t MinimumCheckInIntervalSeconds = 61;

const Json::Value& Member(const Json::Value& object, const char* name) {
    static const Json::Value none;
    return object.isObject() && object.isMember(name) ? object[name] : none;
}

// Whether an answer of this text is parsed; a refused one is logged.
bool AnswerWithinLimits(const std::string& payload) {
    const std::string refusal = AnswerRefusal(payload, CloudAnswerBounds);
    if (refusal.empty()) return true;
    LOG_WARNING("ORRIN message of %u bytes refused, %s",
                static_cast<uint32_t>(std::min<size_t>(payload.size(), UINT32_MAX)), refusal.c_str());
    return false;
}

// Every account key inside a message replaced by a mask while this lives,
// and put back afterwards: the log text is written from the message itself,
// without a copy of it.
class AccountKeysMasked {
public:
    explicit AccountKeysMasked(Json::Value& message) { Mask(message); }
    ~AccountKeysMasked() {
        for (size_t i = 0; i < keys_.size(); ++i) keys_[i]->swap(originals_[i]);
    }
    AccountKeysMasked(const AccountKeysMasked&) = delete;
    AccountKeysMasked& operator=(const AccountKeysMasked&) = delete;

private:
    void Mask(Json::Value& value) {
        if (value.isObject()) {
            for (const std::string& name : value.getMemberNames()) {
                Json::Value& member = value[name];
                if (name != "account_key") {
                    Mask(member);
                    continue;
                }
                keys_.push_back(&member);
                originals_.emplace_back("********");
                member.swap(originals_.back());
            }
        } else if (value.isArray()) {
            for (Json::Value& element : value) Mask(element);
        }
    }

    std::vector<Json::Value*> keys_;
    std::deque<Json::Value> originals_;  // stable addresses while it grows
};

// The message for the log, the account key masked wherever it appears.
std::string LogText(Json::Value& message) {
    AccountKeysMasked masked(message);
    Json::FastWriter writer;
    writer.omitEndingLineFeed();
    return writer.write(message);
}

// Answers reach HandleMessage from the MQTT thread and from the application
// datagram thread; they are applied one at a time.
std::mutex& AnswerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Devices whose profile id names the new profile get its table row id in
// their `end_devices` row. `profileIdOf` reads a device's profile id text.
template <typename List>
void LinkDevicesToNewProfile(List& list, const std::string& id, const char* field,
                             std::string (*profileIdOf)(const Device&)) {
    auto profile = list.FindAndLock(id, true);
    if (!profile) return;
    int32_t rowId;
    {
        std::lock_guard<typename List::ElementType> guard(*profile, std::adopt_lock);
        rowId = profile->id;
    }
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return;
    DeviceMemoryList& devices = Devices();
    DeviceMemoryList::Walk walk;
    for (;;) {
        std::shared_ptr<Device> device = devices.Next(walk);
        if (!device) break;
        std::lock_guard<Device> guard(*device);
        if (profileIdOf(*device) == id) db->UpdateDeviceField(device->key, field, std::to_string(rowId));
    }
}

std::string DeviceProfileIdOf(const Device& device) { return device.DeviceProfileId(); }
std::string NetworkProfileIdOf(const Device& device) { return device.NetworkProfileId(); }

// The database operations of one kind of record; `Record` is the type of
// their record argument.
template <typename Record>
struct RecordStore {
    int32_t (ILoraDatabase::*exists)(const std::string& id);
    int32_t (ILoraDatabase::*add)(Record record);
    int32_t (ILoraDatabase::*update)(Record record);
};

// Writes the record to the database by key (update when the table or the
// list has it, else add) and brings the list in step only when that write
// succeeded. A record with a value the list cannot hold is refused whole
// before anything is written. Returns true when the record was new and added.
// Callers hold AnswerMutex(), so two copies of an answer cannot both add; the
// console adds without it, but an add stores a row only while none holds the
// id, in one statement, so when both add one id at once the answer finds
// the console's row and updates it.
template <typename List, typename Record>
bool StoreRecord(List& list, Json::Value& record, CloudRecords::Kind kind, const RecordStore<Record>& store) {
    const std::string id = record[CloudRecords::IdKey(kind)].asString();
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr) return false;
    if (!List::Accepts(record)) {
        LOG_INFO("ORRIN: %s %s has a value out of range, ignored", CloudRecords::Name(kind),
                 LogSafeText(id, PeerMessageLogLimit).c_str());
        return false;
    }
    const bool listed = list.Find(id) != nullptr;
    if (!listed && (db->*store.add)(record) == 1) {
        list.AddFromJson(record);
        return true;
    }
    if ((db->*store.exists)(id) != 1 || (db->*store.update)(record) != 1) {
        LOG_INFO("ORRIN: %s %s could not be stored", CloudRecords::Name(kind), LogSafeText(id, PeerMessageLogLimit).c_str());
        return false;
    }
    if (listed)
        list.UpdateFromJson(record);
    else
        list.AddFromJson(record);
    return false;
}

void RemoveMovedDevice(const Json::Value& element) {
    uint8_t bytes[8] = {};
    if (!element.isString() || !HexToBytes(element.asString(), bytes, sizeof bytes, true)) return;
    const Lora::EUI devEui(BytesToU64BigEndian(bytes, sizeof bytes));
    ILoraDatabase* db = ProcessDatabase();
    uint32_t devAddr = 0;
    if (db == nullptr || !db->GetDeviceAddress(devEui, devAddr) || devAddr == 0) return;
    DeviceMemoryList& devices = Devices();
    std::lock_guard<std::mutex> guard(devices.ListMutex());
    if (devices.Remove(devAddr, true))
        LOG_INFO("ED:%s|MOVED|Device moved to another network server, removed", devEui.text.c_str());
}

// Runs `handle` for each element of the array member `name` that passes `accept`.
template <typename Accept, typename Handle>
void ForEachElement(const Json::Value& attributes, const char* name, Accept accept, Handle handle) {
    const Json::Value& elements = Member(attributes, name);
    if (!elements.isArray()) return;
    for (const Json::Value& element : elements) {
        if (accept(element)) handle(element);
    }
}

bool IsObject(const Json::Value& value) { return value.isObject(); }

bool IsJoinRequestFilter(const Json::Value& value) {
    const Json::Value& type = Member(value, "type");
    return type.isString() && type.asString() == "join-request-filter";
}

void ApplyCheckInInterval(const Json::Value& interval) {
    if (!Lora::IsUnsigned(interval) || interval.asUInt() < MinimumCheckInIntervalSeconds) return;
    SetCheckInIntervalMs(static_cast<uint64_t>(interval.asUInt()) * 1000);
}

}  // namespace

const Json::Value& AttributeObject(const Json::Value& value) {
    const Json::Value& data = Member(value, "data");
    return data.isObject() && data.isMember("attributes") ? data["attributes"] : value;
}

void HandleMessage(const std::string&, const std::string& payload) {
    if (!AnswerWithinLimits(payload)) return;
    HeapGivenBack givenBack(payload.size());
    Json::Value message;
    const JsonTextOutcome outcome = ReadJsonText(payload, message);
    const bool parsed = outcome == JsonTextOutcome::Parsed;
    // A message that does not parse is logged by its size only: its text
    // may hold an account key that cannot be found to mask.
    if (!payload.empty() && !parsed)
        LOG_TRACE("ORRIN message received (%u bytes, not parsed)", static_cast<uint32_t>(payload.size()));
    else if (!payload.empty())
        LOG_TRACE("ORRIN message received %s", LogSafeText(LogText(message), PeerMessageLogLimit).c_str());
    if (!parsed) {
        LOG_INFO("Failed to parse Orrin message%s", JsonDepthNote(outcome).c_str());
        return;
    }
    const Json::Value& path = Member(message, "path");
    const Json::Value& result = Member(message, "result");
    if (!path.isString() || result.isNull()) {
        LOG_INFO("Failed to Orrin message missing 'path' or 'result'");
        return;
    }
    const std::string text = path.asString();
    std::lock_guard<std::mutex> guard(AnswerMutex());
    const auto names = [&text](const char* part) { return text.find(part) != std::string::npos; };
    if (names("application_networks")) UpdateApplicationNetwork(result);
    if (names("device_profiles")) UpdateDeviceProfile(result);
    if (names("network_profiles")) UpdateNetworkProfile(result);
    if (names("check_in")) HandleCheckInResult(result);
}

void HandleCheckInResult(const Json::Value& result) {
    const Json::Value& data = Member(result, "data");
    if (!data.isObject() || !data.isMember("attributes")) return;
    const Json::Value& attributes = data["attributes"];
    ApplyCheckInInterval(Member(attributes, "check_in_interval"));
    RemoteManagement::Apply(Member(attributes, "kivrel"));
    ForEachElement(attributes, "moved_end_devices", [](const Json::Value&) { return true; }, &RemoveMovedDevice);
    ForEachElement(attributes, "device_profiles", &IsObject, &UpdateDeviceProfile);
    ForEachElement(attributes, "network_profiles", &IsObject, &UpdateNetworkProfile);
    ForEachElement(attributes, "application_networks", &IsObject, &UpdateApplicationNetwork);
    const Json::Value& spectralScan = Member(attributes, "spectral_scan");
    if (spectralScan.isObject()) ApplySpectralScan(spectralScan);
    ForEachElement(attributes, "policies", &IsJoinRequestFilter, &UpdateTrafficManager);
}

void UpdateDeviceProfile(const Json::Value& value) {
    Json::Value record;
    if (!CloudRecords::Map(CloudRecords::Kind::DeviceProfile, AttributeObject(value), record)) return;
    DeviceProfileMemoryList& list = DeviceProfiles();
    static const RecordStore<const Json::Value&> store{&ILoraDatabase::DeviceProfileExists,
                                                       &ILoraDatabase::AddDeviceProfile,
                                                       &ILoraDatabase::UpdateDeviceProfile};
    if (StoreRecord(list, record, CloudRecords::Kind::DeviceProfile, store))
        LinkDevicesToNewProfile(list, record["device_profile_id"].asString(), "device_profile_id",
                                &DeviceProfileIdOf);
}

void UpdateNetworkProfile(const Json::Value& value) {
    Json::Value record;
    if (!CloudRecords::Map(CloudRecords::Kind::NetworkProfile, AttributeObject(value), record)) return;
    NetworkProfileMemoryList& list = NetworkProfiles();
    static const RecordStore<const Json::Value&> store{&ILoraDatabase::NetworkProfileExists,
                                                       &ILoraDatabase::AddNetworkProfile,
                                                       &ILoraDatabase::UpdateNetworkProfile};
    if (StoreRecord(list, record, CloudRecords::Kind::NetworkProfile, store))
        LinkDevicesToNewProfile(list, record["network_profile_id"].asString(), "network_profile_id",
                                &NetworkProfileIdOf);
}

void UpdateApplicationNetwork(const Json::Value& value) {
    Json::Value record;
    if (!CloudRecords::Map(CloudRecords::Kind::ApplicationNetwork, AttributeObject(value), record)) return;
    static const RecordStore<Json::Value&> store{&ILoraDatabase::ApplicationNetworkExists,
                                                 &ILoraDatabase::AddApplicationNetwork,
                                                 &ILoraDatabase::UpdateApplicationNetwork};
    StoreRecord(ApplicationNetworks(), record, CloudRecords::Kind::ApplicationNetwork, store);
}

void UpdateTrafficManager(const Json::Value& policy) {
    if (!policy.isMember("join_eui_filters") || !policy.isMember("dev_eui_filters")) return;
    Json::Value section = policy;
    if (!section.isMember("enabled")) section["enabled"] = true;
    // The join road reads the section as copies under the configuration
    // mutex; replacing it outside the mutex could tear a copy.
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    ConfigurationDocument()["trafficManager"] = section;
}

void ParseEndDeviceInfo(const Json::Value& source, Json::Value& record) {
    static const struct {
        const char* source;
        const char* record;
    } Attributes[] = {{"SerialNumber", "serial_number"},     {"ProductID", "product_id"},
                      {"Name", "name"},                      {"HardwareVersion", "hardware_version"},
                      {"FirmwareVersion", "firmware_version"}};
    for (const auto& attribute : Attributes) {
        const Json::Value& value = Member(source, attribute.source);
        if (!value.isString()) continue;
        if (MemberHoldingNul(value, attribute.source)) {
            LOG_WARNING("End device member '%s' holds a NUL character, left out", attribute.source);
            continue;
        }
        std::string text = value.asString();
        text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
        record[attribute.record] = text;
    }
    if (!record.isMember("class_type") || record["class_type"].isNull()) record["class_type"] = "A";
}

}  // namespace OrrinClient
