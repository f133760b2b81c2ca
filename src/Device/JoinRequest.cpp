#include "Device/JoinRequest.h"

#include <json/json.h>

#include <memory>
#include <mutex>

#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/ApplicationEvents.h"
#include "Device/DevAddrAllocator.h"
#include "Device/DevNonceCache.h"
#include "Device/Device.h"
#include "Device/DeviceConfiguration.h"
#include "Device/DeviceMemoryList.h"
#include "Device/FrameDispatch.h"
#include "Device/HeardJoinRequests.h"
#include "Device/JoinFilters.h"
#include "Device/JoinKeySources.h"
#include "Device/JoinServerExchange.h"
#include "Device/JoinUnit.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayLinks.h"
#include "JoinRoad.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Lora/HeaderConstants.h"
#include "Lora/Security.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Utilities/Exception.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint16_t JoinRequestLength = 23;
constexpr uint8_t JoinAcceptMhdr = 0x20;
constexpr uint16_t JoinAcceptLength = 17;
constexpr uint16_t JoinAcceptWithCfListLength = 33;
constexpr size_t CfListOffset = 13;
constexpr size_t MicLength = 4;
// MAC version indexes of Device::GetMacVersion.
constexpr uint32_t MacVersion103 = 2;
constexpr uint32_t MacVersion104 = 3;

// What the join road knows about one request.
struct JoinRequestFields {
    Lora::EUI joinEui;
    Lora::EUI appEui;
    Lora::EUI devEui;
    uint16_t devNonce = 0;
    std::string gatewayText;
    uint64_t startMs = 0;
    uint64_t elapsedMs = 0;
    Json::Value request;
    Json::Value response;

    void Report(const std::string& result) const {
        ReportJoinEvent(request, response, devEui, joinEui, devNonce, static_cast<int32_t>(elapsedMs), result);
    }
};

// The root key and the device's class and profile ids found by the key sources.
struct KeySearch {
    Lora::CypherKey rootKey = AllOnesKey;
    std::string deviceClass;
    std::string deviceProfileId;
    std::string networkProfileId;
};

// The keys of a new session.
struct NewSession {
    uint32_t joinNonce = 0;
    uint8_t appNonce[3] = {};  // most significant first
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
};

rapidjson::Value Text(const std::string& text, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// The `rxpk` copy with the request's EUIs, nonce and gateway: the payload of
// "join_request", "packet_recv" and "down_dropped".
void BuildJoinEvent(const rapidjson::Value& rxpk, const JoinRequestFields& fields, rapidjson::Document& document) {
    document.CopyFrom(rxpk, document.GetAllocator());
    if (!document.IsObject()) document.SetObject();
    auto& allocator = document.GetAllocator();
    document.AddMember("deveui", Text(fields.devEui.text, allocator), allocator);
    document.AddMember("joineui", Text(fields.joinEui.text, allocator), allocator);
    document.AddMember("nonce", static_cast<unsigned>(fields.devNonce), allocator);
    document.AddMember("gweui", Text(fields.gatewayText, allocator), allocator);
}

bool MicFits(const Lora::ReceivedFrame& frame, const Lora::CypherKey& key) {
    if (IsAllOnesKey(key)) return false;
    uint8_t mic[MicLength];
    ComputeJoinMic(frame.bytes, static_cast<uint8_t>(frame.length - MicLength), key, mic);
    return memcmp(mic, frame.bytes + frame.length - MicLength, MicLength) == 0;
}

bool PassesFilter(const char* filterName, const Lora::EUI& eui) {
    const Json::Value filters = Lora::ConfigurationValue(ConfigurationDocument(), "trafficManager", filterName);
    if (!filters.isArray() || filters.empty()) return true;
    return MatchEuiFilter(eui, filters);
}

// The traffic manager's allow-lists; false (logged and reported) when one refuses.
bool PassesTrafficFilters(const JoinRequestFields& fields) {
    if (!DeviceConfiguration::IsTrue("trafficManager", "enabled")) return true;
    if (!PassesFilter("join_eui_filters", fields.joinEui)) {
        LOG_INFO("GW:%s|JOINREQ-RX|Request did not pass Join EUI filter, [%s]", fields.gatewayText.c_str(),
                 fields.joinEui.text.c_str());
        fields.Report("Failed Join EUI Filter");
        return false;
    }
    if (!PassesFilter("dev_eui_filters", fields.devEui)) {
        LOG_INFO("GW:%s|JOINREQ-RX|Request did not pass Dev EUI filter, [%s]", fields.gatewayText.c_str(),
                 fields.devEui.text.c_str());
        fields.Report("Failed Dev EUI Filter");
        return false;
    }
    return true;
}

bool WhitelistEnabled() {
    const Json::Value enabled = Lora::ConfigurationValue(ConfigurationDocument(), "whitelist", "enabled");
    return Lora::IsTrue(enabled);
}

// Tries the local key sources in order; true when one key's MIC fits.
bool FindRootKey(const Lora::ReceivedFrame& frame, JoinRequestFields& fields, KeySearch& search) {
    search.rootKey = LocalJoinServerFindKey(fields.joinEui);
    bool whitelisted = false;
    if (!MicFits(frame, search.rootKey)) {
        search.rootKey = WhitelistFindDevice(fields.devEui, fields.appEui, search.deviceClass,
                                             search.deviceProfileId, search.networkProfileId);
        whitelisted = MicFits(frame, search.rootKey);
    }
    if (MicFits(frame, search.rootKey)) {
        LOG_DEBUG("ED:%s|CHECK-KEY|MIC Valid", fields.devEui.text.c_str());
    } else {
        search.rootKey = DeriveDeviceKey(fields.devEui, fields.joinEui);
        if (!MicFits(frame, search.rootKey)) return false;
        LOG_DEBUG("ED:%s|CHECK-KEY|0-Touch MIC Valid", fields.devEui.text.c_str());
    }
    std::string defaultProfile;
    if (!whitelisted && JoinRoad::DefaultNetworkProfile(defaultProfile)) search.networkProfileId = defaultProfile;
    return true;
}

// No local key fits: refused with the whitelist enabled, else forwarded
// (the join server's answer is waited for off this thread).
void HandleUnknownKey(const Lora::ReceivedFrame& frame, JoinRequestFields& fields, const KeySearch& search,
                      const rapidjson::Document& joinEvent) {
    if (WhitelistEnabled()) {
        LOG_INFO("ED:%s|CHECK-KEY|%s", fields.devEui.text.c_str(), "Join Request rejected");
        ++networkStatistics.rx_joins_nok_mic;
        fields.Report(IsAllOnesKey(search.rootKey) ? "UnknownDevEUI" : "MICFailed");
        return;
    }
    uint32_t devAddr = 0;
    if (!AllocateDevAddr(fields.devEui, devAddr)) return;
    ForwardJoinRequest(frame, joinEvent, devAddr, fields.devEui, fields.joinEui, fields.devNonce, fields.startMs);
}

// The next join nonce of the device, after the stored one, and the session
// keys it gives with the request's DevNonce.
NewSession DeriveNewSession(const JoinRequestFields& fields, const Lora::CypherKey& rootKey,
                            const JoinRoad::StoredNonces& stored) {
    NewSession session;
    session.joinNonce = stored.joinNonce + 1;
    session.appNonce[0] = static_cast<uint8_t>(session.joinNonce >> 16);
    session.appNonce[1] = static_cast<uint8_t>(session.joinNonce >> 8);
    session.appNonce[2] = static_cast<uint8_t>(session.joinNonce);
    DeriveSessionKeys(rootKey, session.appNonce, NetId, fields.devNonce, session.nwkSKey, session.appSKey);
    return session;
}

// A device of the request's DevEUI with a new session's keys and counters at
// `devAddr`.
std::shared_ptr<Device> FreshDevice(uint32_t devAddr, const JoinRequestFields& fields, const KeySearch& search,
                                    const NewSession& session) {
    DateTime now;
    now.Now();
    return std::make_shared<Device>(devAddr, fields.devEui, fields.joinEui, fields.appEui, NetIdValue,
                                    session.nwkSKey, session.appSKey, 0, 0, 0, true, now, search.deviceProfileId,
                                    search.networkProfileId);
}

// The device rebuilt from its stored session; a session row that cannot be
// read gives the device a new session at its stored address (the join
// replaces the session anyway). Null when the road stops here (logged).
std::shared_ptr<Device> RebuiltDevice(uint32_t devAddr, const JoinRequestFields& fields, const KeySearch& search,
                                      const NewSession& session) {
    ILoraDatabase* db = ProcessDatabase();
    DeviceSessionRow row;
    try {
        if (db != nullptr) row = db->GetDeviceSessionByEui(fields.devEui);
    } catch (const Exception& error) {
        LOG_WARNING("ED:%s|JOINREQ|Stored session unreadable, the join starts it afresh: %s",
                    fields.devEui.text.c_str(), error.ThreadText("unreadable row : ").c_str());
        return FreshDevice(devAddr, fields, search, session);
    }
    if (row.dev_addr == 0xFFFFFFFF) {
        LOG_ERROR("Failed to load device from database");
        return nullptr;
    }
    uint32_t ageMs = 0;
    DateTime lastSeen = row.last_seen;
    if (lastSeen.valid) {
        const int64_t seconds = -DateTime::SecondsFromNow(lastSeen);
        if (seconds > 0) ageMs = static_cast<uint32_t>(seconds * 1000);
    } else {
        lastSeen.Now();
    }
    return std::make_shared<Device>(
        row.dev_addr, row.device_eui, row.join_eui, row.app_eui, NetIdValue, row.fnwk_sint_key, row.app_senc_key,
        row.nwk_down_counter + 1, row.up_counter, ageMs, true, lastSeen,
        search.deviceProfileId.empty() ? row.device_profile_id : search.deviceProfileId,
        search.networkProfileId.empty() ? row.network_profile_id : search.networkProfileId);
}

// The device a join takes, and whether the list holds it yet.
struct JoinDevice {
    std::shared_ptr<Device> device;
    bool listed = false;
    bool newForThisJoin = false;
};

// The device of a DevEUI with a stored session, from the list or rebuilt from
// the database (listed only once its join is planned); null when the road
// stops here (logged, and reported for a refused nonce). Only a listed device
// of the request's own DevEUI is taken.
JoinDevice StoredDevice(uint32_t devAddr, const JoinRequestFields& fields, KeySearch& search,
                        const JoinRoad::StoredNonces& stored, const NewSession& session) {
    uint8_t address[4];
    WriteU32BigEndian(address, devAddr);
    LOG_INFO("ED:%s|DEV-ADDR|%s", fields.devEui.text.c_str(),
             ("Found End Device in DB " + BytesToHex(address, sizeof address, false)).c_str());
    std::shared_ptr<Device> device = Devices().FindOwn(devAddr, fields.devEui);
    if (device) {
        std::lock_guard<Device> guard(*device);
        if (device->GetMacVersion() >= MacVersion104 && stored.found && stored.devNonce >= fields.devNonce) {
            JoinRoad::RefuseDuplicateNonce(fields.gatewayText, "Tossing join request invalid nonce", fields.devEui,
                                           fields.joinEui, fields.devNonce, fields.request, fields.response,
                                           static_cast<int32_t>(fields.elapsedMs));
            return {};
        }
        if (search.deviceProfileId.empty() && device->FindDeviceProfile())
            search.deviceProfileId = device->DeviceProfileId();
        if (search.networkProfileId.empty() && device->FindNetworkProfile())
            search.networkProfileId = device->NetworkProfileId();
        return {device, true, false};
    }

    LOG_ERROR("ED:%s|JOINREQ|Device not found in memory list", fields.devEui.text.c_str());
    return {RebuiltDevice(devAddr, fields, search, session), false, false};
}

// A device for a DevEUI without a stored session (or whose stored address
// another device holds) with the keys of its new session, listed only once
// its join is planned; null when no address is free.
JoinDevice NewDevice(const JoinRequestFields& fields, const KeySearch& search, const NewSession& session) {
    uint32_t devAddr = 0;
    if (!AllocateDevAddr(fields.devEui, devAddr)) return {};
    LOG_INFO("ED:%s|JOINREQ|New End Device assigning DevAddr %08X", fields.devEui.text.c_str(), devAddr);
    return {FreshDevice(devAddr, fields, search, session), false, true};
}

// The join accept, enciphered: MHDR, AppNonce, NetID, DevAddr, DLSettings, RxDelay,
// the CFList the plan and the device call for, and the MIC.
// `macVersion` is the device's once bound to its join's profile.
Lora::FrameApplicationData BuildJoinAccept(uint32_t devAddr, uint32_t macVersion, const NewSession& session,
                                           const Lora::CypherKey& rootKey) {
    Lora::FrameApplicationData record;
    record.ack = 0;
    record.isJoinAccept = 1;
    record.port = 0;
    record.ackRetries = 0;
    record.rxWindow = 0;
    record.useGpsTime = 0;
    record.length = JoinAcceptLength;
    uint8_t* bytes = record.bytes;
    bytes[0] = JoinAcceptMhdr;
    bytes[1] = session.appNonce[2];
    bytes[2] = session.appNonce[1];
    bytes[3] = session.appNonce[0];
    bytes[4] = NetId[2];
    bytes[5] = NetId[1];
    bytes[6] = NetId[0];
    WriteU32LittleEndian(bytes + 7, devAddr);
    bytes[11] = JoinRoad::DownlinkSettings(true);
    bytes[12] = static_cast<uint8_t>(JoinRoad::Rx1Delay());

    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan != nullptr && plan->UsesFrequencyCfList()) {
        if (plan->BuildFrequencyCfList(bytes)) record.length = JoinAcceptWithCfListLength;
    } else if (plan != nullptr && macVersion >= MacVersion103) {
        if (plan->BuildChannelMaskCfList(bytes)) record.length = JoinAcceptWithCfListLength;
    }
    if (record.length == JoinAcceptLength) memset(bytes + CfListOffset, 0, JoinAcceptWithCfListLength - CfListOffset);
    ComputeJoinMic(bytes, static_cast<uint8_t>(record.length - MicLength), rootKey, bytes + record.length - MicLength);
    EncryptJoinAccept(bytes + 1, static_cast<uint8_t>(record.length - 1), rootKey, bytes + 1);
    return record;
}

// The local join record for the cloud connector, when it asks for one.
void SendCloudJoinRecord(const Lora::ReceivedFrame& frame, const JoinRequestFields& fields, const Device& device,
                         uint32_t appNonce) {
    if (!DeviceConfiguration::IsTrue("network", "orrinEnabled") ||
        !DeviceConfiguration::IsTrue("network", "orrinLocalJoinMetadata")) {
        return;
    }
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    const std::string vendorId =
        Lora::TextOf(Lora::ConfigurationValue(ConfigurationDocument(), "network", "vendorId"));
    Json::Value requestMessage(Json::objectValue);
    requestMessage["CFList"] = plan != nullptr ? plan->FrequencyCfListHex() : std::string();
    requestMessage["DLSettings"] = U64ToHex(JoinRoad::DownlinkSettings(true), 2);
    requestMessage["DevAddr"] = U64ToHex(device.key, 8);
    requestMessage["HNetID"] = NetIdValue;
    requestMessage["MACVersion"] = "1.0.2";
    requestMessage["RxDelay"] = JoinRoad::Rx1Delay() & 0x0Fu;
    Json::Value& object = requestMessage["VSExtension"]["Object"];
    object["GwSerial"] = GatewaySerial;
    object["datr"] = "SF" + std::to_string(frame.spreadingFactor) + "BW" + std::to_string(frame.bandwidthKhz);
    object["freq"] = static_cast<double>(frame.frequencyHz) / 1000000.0;
    object["lsnr"] = static_cast<double>(frame.snr) / 10.0;
    object["rssi"] = frame.rssi;
    requestMessage["VSExtension"]["VendorID"] = vendorId;

    Json::Value attributes(Json::objectValue);
    attributes["app_eui"] = fields.appEui.text;
    attributes["app_nonce"] = appNonce;
    attributes["dev_eui"] = fields.devEui.text;
    attributes["dev_nonce"] = fields.devNonce;
    attributes["gw_eui"] = fields.gatewayText;
    attributes["join_eui"] = fields.joinEui.text;
    attributes["micro_secs"] = Json::UInt64(fields.elapsedMs * 1000);
    attributes["request_msg"] = requestMessage;
    attributes["response_msg"]["Result"]["Description"] = "Join Request granted";
    attributes["response_msg"]["Result"]["ResultCode"] = "Success";
    attributes["result_code"] = 0;
    attributes["stelvar_serial"] = GatewaySerial;
    attributes["timestamp"] = DateTime::FormatIsoMicroseconds();

    Json::Value record(Json::objectValue);
    record["path"] = "m1/gateways/" + fields.gatewayText + "/join_requests";
    record["request"]["id"] = fields.gatewayText;
    record["request"]["data"]["type"] = "join_requests";
    record["request"]["data"]["attributes"] = attributes;
    if (!GatewayLinks::SendCloudRequest(CompactJson(record))) LOG_DEBUG("ORRIN request failed");
}

// Whether the peer answered this very request: the database installed from
// it since the request was heard holds the request's DevNonce as the
// device's last (the merge kept the peer's session for it). The device took
// that answer or ours, and the merge chose: answering again would replace
// its choice. Refused as a duplicate (logged, counted and reported).
bool AnsweredByThePeer(const Lora::ReceivedFrame& frame, const JoinRequestFields& fields,
                       const JoinRoad::StoredNonces& stored) {
    if (!stored.found || stored.devNonce != fields.devNonce || LastInstallEndMs() <= frame.receivedAtMs) return false;
    JoinRoad::RefuseDuplicateNonce(fields.gatewayText, "Tossing join request the peer answered", fields.devEui,
                                   fields.joinEui, fields.devNonce, fields.request, fields.response, 0);
    return true;
}

// Steps from the fitting key to the scheduled join accept, as one unit.
void AnswerLocally(Lora::ReceivedFrame& frame, JoinRequestFields& fields, KeySearch& search,
                   const rapidjson::Document& joinEvent) {
    const JoinUnit unit;
    JoinRoad::ApplyDefaultClassProfile(search.deviceClass, search.networkProfileId);
    const JoinRoad::StoredNonces stored = JoinRoad::ReadStoredNonces(fields.devEui);
    if (AnsweredByThePeer(frame, fields, stored)) return;
    const NewSession session = DeriveNewSession(fields, search.rootKey, stored);

    const uint32_t failedWritesBefore = SqlDb::FailedWritesOfThisThread();
    ILoraDatabase* db = ProcessDatabase();
    uint32_t storedAddr = 0;
    const JoinDevice taken = db != nullptr && db->GetDeviceAddress(fields.devEui, storedAddr) &&
                                     !Devices().IsHeldByAnother(storedAddr, fields.devEui)
                                 ? StoredDevice(storedAddr, fields, search, stored, session)
                                 : NewDevice(fields, search, session);
    if (!taken.device) return;
    Device& device = *taken.device;

    std::lock_guard<Device> guard(device);
    const std::string& devEui = fields.devEui.text;
    LOG_DEBUG("ED:%s|APP-NONCE|%02x%02x%02x", devEui.c_str(), session.appNonce[0], session.appNonce[1],
              session.appNonce[2]);
    const std::string eventText = CompactJson(joinEvent);
    fields.elapsedMs = MonotonicMs() - fields.startMs;
    JoinRoad::JoinToStore toStore{
        .frame = frame,
        .device = taken.device,
        .listed = taken.listed,
        .newForThisJoin = taken.newForThisJoin,
        .accept = BuildJoinAccept(device.key, device.MacVersionWithProfile(search.deviceProfileId), session,
                                  search.rootKey),
        .remote = false,
        .names = JoinRoad::LocalAnswer,
        .devEui = fields.devEui,
        .joinEui = fields.joinEui,
        .devNonce = fields.devNonce,
        .gatewayText = fields.gatewayText,
        .request = fields.request,
        .response = fields.response,
        .elapsedMs = static_cast<int32_t>(fields.elapsedMs),
        .eventText = eventText};
    LOG_TRACE("Queue %d bytes", static_cast<int>(toStore.accept.length));
    const bool answered = JoinRoad::StoreJoin(toStore, [&] {
        bool written = true;
        if (db != nullptr) {
            written = db->SaveNonces(fields.devEui, fields.devNonce, session.joinNonce);
            written = db->SetSessionJoinInfo(fields.devEui, fields.appEui, fields.joinEui, 0) && written;
        }
        device.session.appeui = fields.appEui;
        device.session.joineui = fields.joinEui;
        device.SetNetworkProfile(search.networkProfileId, true);
        device.SetDeviceProfile(search.deviceProfileId, true);
        const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        device.ApplyDeviceProfile(plan != nullptr && !plan->FrequencyCfListHex().empty());
        device.SetNetworkSessionKey(session.nwkSKey.bytes);
        device.SetAppSessionKey(session.appSKey.bytes);
        written = JoinRoad::StoreJoinedSession(device, failedWritesBefore) && written;
        QueueMqttMessage(devEui, "packet_recv", eventText);
        QueueMqttMessage(fields.gatewayText + "/" + devEui, "packet_recv", eventText);
        return written;
    });
    if (answered) SendCloudJoinRecord(frame, fields, device, session.joinNonce & 0xFFFFFFu);
}

}  // namespace

void ProcessJoinRequest(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    if (frame.length != JoinRequestLength) {
        throw Lora::ReceivedFrame::MessageRejectException(frame, "Join request of wrong length ", frame.length);
    }
    // Every copy's gateway may carry the request's accept, whichever copy is answered.
    HeardJoins().Add(frame);
    JoinRequestFields fields;
    // The road's time runs from when the request was heard, not from when a
    // busy or paused node read it.
    fields.startMs = frame.receivedAtMs;
    fields.joinEui.SetValue(ReadU64LittleEndian(frame.bytes + 1));
    fields.appEui = fields.joinEui;
    fields.devEui.SetValue(ReadU64LittleEndian(frame.bytes + 9));
    fields.devNonce = ReadU16LittleEndian(frame.bytes + 17);
    fields.gatewayText = U64ToHex(frame.gatewayEui, 16, '-');
    rapidjson::Document joinEvent;
    BuildJoinEvent(rxpk, fields, joinEvent);

    const std::string& devEui = fields.devEui.text;
    const std::string& gateway = fields.gatewayText;
    QueueMqttMessage(devEui, "join_request", CompactJson(joinEvent));
    ++networkStatistics.rx_joins;
    LOG_DEBUG("GW:%s|JOINREQ-RX|%s", gateway.c_str(), BytesToHex(frame.bytes, frame.length - MicLength).c_str());
    LOG_DEBUG("GW:%s|DEV-EUI|%s", gateway.c_str(), devEui.c_str());
    LOG_DEBUG("GW:%s|JOIN-EUI|%s", gateway.c_str(), fields.joinEui.text.c_str());
    LOG_DEBUG("GW:%s|DEV-NONCE|%04x", gateway.c_str(), fields.devNonce);

    if (!PassesTrafficFilters(fields)) return;
    if (IsDuplicateDevNonce(devEui, fields.devNonce)) {
        JoinRoad::RefuseDuplicateNonce(gateway, "Tossing join request with duplicate nonce", fields.devEui,
                                       fields.joinEui, fields.devNonce, fields.request, fields.response, 0);
        return;
    }

    KeySearch search;
    if (!FindRootKey(frame, fields, search)) {
        HandleUnknownKey(frame, fields, search, joinEvent);
        return;
    }
    if (JoinRoad::DropTooLate(frame, fields.devEui, "Join Request too late")) return;
    AnswerLocally(frame, fields, search, joinEvent);
}
