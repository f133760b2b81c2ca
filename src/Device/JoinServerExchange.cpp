#include "Device/JoinServerExchange.h"

#include <cctype>
#include <memory>
#include <mutex>

#include "Crypto/Sha256.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/ApplicationEvents.h"
#include "Device/Device.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceProfile.h"
#include "Device/JoinUnit.h"
#include "Device/MqttMessageQueue.h"
#include "Device/NetworkProfile.h"
#include "JoinRoad.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"
#include "Utilities/DateTime.h"
#include "Utilities/HeapGivenBack.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Lock.h"
#include "Vdr/Logger.h"

namespace {

// Logs why an answer that came whole was no JSON object to read, in the
// form of the transport's refusals of answers past its bounds.
void LogAnswerRefusedForItsForm(const std::string& url, size_t answerBytes) {
    const std::string reason = answerBytes == 0 ? "empty"
                                                : "not JSON or nested deeper than " +
                                                      std::to_string(JsonNestingLimit) + " levels";
    LOG_WARNING("POST answer from [%s] of %u bytes refused, %s", url.c_str(), static_cast<uint32_t>(answerBytes),
                reason.c_str());
}

constexpr size_t SessionKeyDigits = 32;
constexpr size_t MaxPhyPayloadDigits = 2 * 255;

std::mutex linksMutex;
std::shared_ptr<const JoinServerTransport> installedTransport;
std::shared_ptr<const JoinServerCloudLinks> installedLinks;

std::shared_ptr<const JoinServerTransport> Transport() {
    std::lock_guard<std::mutex> guard(linksMutex);
    return installedTransport;
}

std::shared_ptr<const JoinServerCloudLinks> CloudLinks() {
    std::lock_guard<std::mutex> guard(linksMutex);
    return installedLinks;
}

// An answer that arrives later than this after the request was heard can no
// longer reach the device's second join window.
uint64_t AnswerLimitMs(const Lora::ReceivedFrame& frame) {
    JoinAcceptTimes times = JoinRoad::AcceptTimesOf(frame);
    times.heardMs = 0;
    return JoinWindowAt(times, JoinWindow::Rx2).dueMs;
}

std::string StyledText(const Json::Value& value) {
    Json::StyledWriter writer;
    return writer.write(value);
}

bool IsText(const Json::Value& object, const char* name) {
    return object.isObject() && object.isMember(name) && object[name].isString();
}

bool IsHexText(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A key of the answer: 32 hex digits.
bool ReadSessionKey(const Json::Value& answer, const char* name, Lora::CypherKey& key) {
    const Json::Value& member = answer.isObject() ? answer[name] : Json::Value::nullSingleton();
    if (!IsText(member, "AESKey")) return false;
    const std::string text = member["AESKey"].asString();
    if (text.size() != SessionKeyDigits || !IsHexText(text)) return false;
    HexToBytes(text, key.bytes, sizeof key.bytes, false);
    key.Refresh();
    return true;
}

// The join accept of the answer: whole bytes, at most 255 of them.
bool ReadJoinAccept(const Json::Value& answer, Lora::FrameApplicationData& record) {
    if (!IsText(answer, "PHYPayload")) return false;
    const std::string text = answer["PHYPayload"].asString();
    if (text.empty() || text.size() % 2 != 0 || text.size() > MaxPhyPayloadDigits || !IsHexText(text)) return false;
    record.isJoinAccept = 1;
    record.ackRetries = 0;
    record.port = 0;
    record.length = static_cast<uint16_t>(text.size() / 2);
    HexToBytes(text, record.bytes, record.length, false);
    return true;
}

// The `rxpk` radio values of the JoinReq; taken from the frame's best antenna
// when the rxpk (protocol version 2) does not carry them.
void AddRadioValues(const rapidjson::Value& rxpk, const Lora::ReceivedFrame& frame, Json::Value& object) {
    auto has = [&rxpk](const char* name) { return rxpk.IsObject() && rxpk.HasMember(name); };
    if (has("rssi") && rxpk["rssi"].IsInt()) {
        object["RSSI"] = rxpk["rssi"].GetInt();
    } else {
        object["RSSI"] = frame.rssi;
    }
    if (has("lsnr") && rxpk["lsnr"].IsNumber()) {
        object["LSNR"] = rxpk["lsnr"].GetDouble();
    } else {
        object["LSNR"] = static_cast<double>(frame.snr) / 10.0;
    }
    if (has("freq") && rxpk["freq"].IsNumber()) {
        object["freq"] = rxpk["freq"].GetDouble();
    } else {
        object["freq"] = static_cast<double>(frame.frequencyHz) / 1000000.0;
    }
    if (has("datr") && rxpk["datr"].IsString()) {
        object["datr"] = rxpk["datr"].GetString();
    } else {
        object["datr"] = "SF" + std::to_string(frame.spreadingFactor) + "BW" + std::to_string(frame.bandwidthKhz);
    }
}

// The profile members of a listed device; its MAC version replaces the default.
void AddDeviceProfiles(Device& device, Json::Value& request) {
    std::lock_guard<Device> deviceGuard(device);
    Json::Value& object = request["VSExtension"]["Object"];
    if (std::shared_ptr<DeviceProfile> profile = device.FindDeviceProfile()) {
        std::lock_guard<DeviceProfile> guard(*profile);
        object["DeviceProfileID"] = profile->device_profile_id;
        object["DeviceProfileTimestamp"] = profile->updated_at;
        request["MACVersion"] = profile->mac_version;
    }
    if (std::shared_ptr<NetworkProfile> profile = device.FindNetworkProfile()) {
        std::lock_guard<NetworkProfile> guard(*profile);
        object["NetworkProfileID"] = profile->network_profile_id;
        object["NetworkProfileTimestamp"] = profile->updated_at;
    }
}

// The request digest: SHA-256 of the gateway's authentication text, the time
// stamp and the URL from "/api/" on; of the empty text without "/api/".
std::string RequestToken(const std::string& url, const std::string& timestamp) {
    const std::string::size_type api = url.find("/api/");
    const std::string text = api == std::string::npos ? std::string() : MachineInfoText() + timestamp + url.substr(api);
    return Sha256Hex(text.data(), text.data() + text.size());
}

std::string JoinServerUrl() {
    return Lora::TextOf(Lora::ConfigurationValue(ConfigurationDocument(), "network", "joinServer"));
}

// The JoinReq; `listed` becomes the device of the DevEUI when it is in the list.
Json::Value BuildJoinRequest(const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk, uint32_t devAddr,
                             const Lora::EUI& devEui, const std::string& url, std::shared_ptr<Device>& listed) {
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    Json::Value request(Json::objectValue);
    request["DLSettings"] = U64ToHex(JoinRoad::DownlinkSettings(false), 2);
    request["RxDelay"] = JoinRoad::Rx1Delay() & 0x0Fu;
    request["ProtocolVersion"] = "1.0";
    request["MACVersion"] = "1.0.2";
    request["PHYPayload"] = BytesToHex(frame.bytes, frame.length);
    request["DevAddr"] = U64ToHex(devAddr, 8);
    request["HNetID"] = NetIdValue;
    request["CFList"] = plan != nullptr ? plan->FrequencyCfListHex() : std::string();
    request["VSExtension"]["VendorID"] =
        Lora::TextOf(Lora::ConfigurationValue(ConfigurationDocument(), "network", "vendorId"));
    request["VSExtension"]["Object"] = Json::Value(Json::objectValue);

    uint32_t storedAddr = 0;
    ILoraDatabase* db = ProcessDatabase();
    if (db != nullptr && db->GetDeviceAddress(devEui, storedAddr)) listed = Devices().FindOwn(storedAddr, devEui);
    if (listed) AddDeviceProfiles(*listed, request);

    Json::Value& object = request["VSExtension"]["Object"];
    object["GwEUI"] = U64ToHex(CardEuiValue, 16);
    object["GwSerial"] = GatewaySerial;
    AddRadioValues(rxpk, frame, object);
    request["timestamp"] = DateTime::FormatIsoMicroseconds();
    request["token"] = RequestToken(url, request["timestamp"].asString());
    return request;
}

// Asks the cloud for a profile the answer names when the list lacks it or
// holds an older version of it.
template <typename List>
void FetchProfileWhenStale(List& list, const Json::Value& endDevice, const char* idName, const char* timeName,
                           const char* uuidName, const std::function<void(const std::string&)>& fetch) {
    if (!fetch || !IsText(endDevice, uuidName)) return;
    const std::string uuid = endDevice[uuidName].asString();
    std::shared_ptr<typename List::ElementType> profile;
    if (IsText(endDevice, idName)) profile = list.Find(endDevice[idName].asString());
    if (profile && IsText(endDevice, timeName)) {
        std::string storedTime;
        {
            std::lock_guard<typename List::ElementType> guard(*profile);
            storedTime = profile->updated_at;
        }
        DateTime stored;
        DateTime answered;
        stored.Parse(storedTime.c_str());
        answered.Parse(endDevice[timeName].asString().c_str());
        if (DateTime::IsEarlierThan(stored, answered)) fetch(uuid);
        return;
    }
    fetch(uuid);
}

// What a granted answer says about the device.
struct GrantedJoin {
    Lora::EUI appEui;
    std::string deviceClass;
    std::string deviceProfileId;
    std::string networkProfileId;
    Json::Value endDeviceRecord{Json::objectValue};
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
    Lora::FrameApplicationData joinAccept;
};

void ReadApplicationNetwork(const Json::Value& object, const JoinServerCloudLinks* links, GrantedJoin& join) {
    if (!object.isObject() || !object["ApplicationNetwork"].isObject()) return;
    const Json::Value& network = object["ApplicationNetwork"];
    if (!IsText(network, "EUI")) return;
    Lora::EUI eui;
    if (HexToBytes(network["EUI"].asString(), eui.bytes, sizeof eui.bytes, true)) {
        eui.Refresh();
        join.appEui = eui;
    }
    ILoraDatabase* db = ProcessDatabase();
    if (db != nullptr && db->ApplicationNetworkEuiExists(join.appEui) == 0 && links != nullptr &&
        links->fetchApplicationNetwork) {
        links->fetchApplicationNetwork(join.appEui.text);
    }
}

void ReadEndDevice(const Json::Value& object, const JoinServerCloudLinks* links, GrantedJoin& join) {
    if (!object.isObject() || !object["EndDevice"].isObject()) return;
    const Json::Value& endDevice = object["EndDevice"];
    if (IsText(endDevice, "ClassType")) join.deviceClass = endDevice["ClassType"].asString();
    if (IsText(endDevice, "DeviceProfileID")) join.deviceProfileId = endDevice["DeviceProfileID"].asString();
    if (IsText(endDevice, "NetworkProfileID")) join.networkProfileId = endDevice["NetworkProfileID"].asString();
    if (links == nullptr) return;
    FetchProfileWhenStale(DeviceProfiles(), endDevice, "DeviceProfileID", "DeviceProfileTimestamp",
                          "DeviceProfileUUID", links->fetchDeviceProfile);
    FetchProfileWhenStale(NetworkProfiles(), endDevice, "NetworkProfileID", "NetworkProfileTimestamp",
                          "NetworkProfileUUID", links->fetchNetworkProfile);
    if (links->parseEndDeviceInfo) links->parseEndDeviceInfo(endDevice, join.endDeviceRecord);
}

void CountRefusal(const std::string& code, const Json::Value& result) {
    if (code == "MICFailed") {
        ++networkStatistics.rx_joins_nok_mic;
    } else if (code == "UnknownDevEUI") {
        ++networkStatistics.rx_joins_nok_unk;
    } else if (code == "JoinReqFailed") {
        const std::string description = IsText(result, "Description") ? result["Description"].asString() : "";
        if (description.find("Nonce") != std::string::npos) {
            ++networkStatistics.rx_joins_nok_nonce;
        } else if (description.find("Gateway") != std::string::npos) {
            ++networkStatistics.rx_joins_nok_gw;
        } else {
            ++networkStatistics.rx_joins_nok;
        }
    } else {
        ++networkStatistics.rx_joins_nok;
    }
}

}  // namespace

void SetJoinServerTransport(JoinServerTransport transport) {
    std::lock_guard<std::mutex> guard(linksMutex);
    installedTransport = transport ? std::make_shared<const JoinServerTransport>(std::move(transport)) : nullptr;
}

void SetJoinServerCloudLinks(JoinServerCloudLinks links) {
    std::lock_guard<std::mutex> guard(linksMutex);
    installedLinks = std::make_shared<const JoinServerCloudLinks>(std::move(links));
}

void ForwardJoinRequest(Lora::ReceivedFrame& frame, Json::Value& request, Json::Value& response,
                        const rapidjson::Document& joinEvent, uint32_t devAddr, const Lora::EUI& devEui,
                        const Lora::EUI& joinEui, uint16_t devNonce, uint64_t startMs, uint64_t& elapsedMs) {
    const std::string& devEuiText = devEui.text;
    LOG_DEBUG("ED:%s|FWD-JOIN|Sending request to Join Server", devEuiText.c_str());
    const std::string url = JoinServerUrl();
    std::shared_ptr<Device> listed;
    request = BuildJoinRequest(frame, joinEvent, devAddr, devEui, url, listed);
    LOG_TRACE("JoinServer REQUEST BODY: %s", StyledText(request).c_str());

    // The exchange ends when its answer could no longer be used.
    const uint64_t limitMs = AnswerLimitMs(frame);
    // Runs once the copies of a large answer are freed (all but `response`).
    HeapGivenBack givenBack(0);
    Json::Value answer;
    JoinServerReply reply = JoinServerReply::TimedOut;
    const uint64_t spentMs = MonotonicMs() - startMs;
    if (spentMs < limitMs) {
        std::shared_ptr<const JoinServerTransport> transport = Transport();
        size_t answerBytes = 0;
        reply = transport ? (*transport)(url, request, answer, limitMs - spentMs, answerBytes) : JoinServerReply::Failed;
        if (reply == JoinServerReply::Answered) givenBack.SetAnswerBytes(answerBytes);
        if (reply == JoinServerReply::Answered && answer.isNull()) LogAnswerRefusedForItsForm(url, answerBytes);
    }
    if (reply != JoinServerReply::Answered) answer = Json::Value();
    response = JoinRoad::WithoutSessionKeys(answer);
    elapsedMs = MonotonicMs() - startMs;
    LOG_DEBUG("Join response received %lu ms", static_cast<unsigned long>(elapsedMs));
    {
        std::lock_guard<VDR::Lock> guard(networkStatistics.lock);
        networkStatistics.joinResponseTimes.push_back(static_cast<uint32_t>(elapsedMs));
    }
    const int32_t elapsed = static_cast<int32_t>(elapsedMs);

    // An exchange ended by the limit is late even when the clock reads the
    // very millisecond of the limit.
    if (reply == JoinServerReply::TimedOut || elapsedMs > limitMs) {
        JoinRoad::ReportTooLate(devEui, "Join Response too late", elapsedMs);
        return;
    }
    if (elapsedMs == limitMs || answer.isNull()) {
        LOG_INFO("ED:%s|CHECK-KEY|%s", devEuiText.c_str(), "Join Request rejected");
        ++networkStatistics.rx_joins_nok_mic;
        return;
    }
    if (!answer.isObject() || !answer["Result"].isObject() || !answer["Result"].isMember("ResultCode")) {
        LOG_WARNING("Invalid response from Join Server [%s]", StyledText(response).c_str());
        return;
    }
    const Json::Value& result = answer["Result"];
    const std::string code = result["ResultCode"].isString() ? result["ResultCode"].asString() : std::string();
    if (code != "Success") {
        LOG_WARNING("Join Server rejected Join Request");
        CountRefusal(code, result);
        ReportJoinEvent(request, response, devEui, joinEui, devNonce, elapsed,
                        code.find("Nonce") != std::string::npos ? "Duplicate Dev Nonce" : code);
        return;
    }

    GrantedJoin join;
    join.appEui = joinEui;
    if (!ReadSessionKey(answer, "NwkSKey", join.nwkSKey) || !ReadSessionKey(answer, "AppSKey", join.appSKey) ||
        !ReadJoinAccept(answer, join.joinAccept)) {
        LOG_WARNING("Invalid response from Join Server [%s]", StyledText(response).c_str());
        return;
    }
    const std::string gatewayText = U64ToHex(frame.gatewayEui, 16, '-');
    if (!JoinRoad::RecordDevNonce(gatewayText, devEui, joinEui, devNonce, request, response, elapsed)) return;

    std::shared_ptr<const JoinServerCloudLinks> links = CloudLinks();
    const Json::Value& object = answer["VSExtension"].isObject() ? answer["VSExtension"]["Object"]
                                                                 : Json::Value::nullSingleton();
    ReadApplicationNetwork(object, links.get(), join);
    ReadEndDevice(object, links.get(), join);
    JoinRoad::ApplyDefaultClassProfile(join.deviceClass, join.networkProfileId);

    // The writes of the join, after the join server's answer, as one unit.
    const JoinUnit unit;
    const uint32_t failedWritesBefore = SqlDb::FailedWritesOfThisThread();
    std::shared_ptr<Device> device = listed;
    ILoraDatabase* db = ProcessDatabase();
    bool stored = true;
    if (device) {
        std::lock_guard<Device> guard(*device);
        device->SetDeviceProfile(join.deviceProfileId, true);
        device->SetNetworkProfile(join.networkProfileId, true);
        device->session.appeui = join.appEui;
        device->session.joineui = joinEui;
        if (db != nullptr) stored = db->SetSessionJoinInfo(devEui, join.appEui, joinEui, 1);
    } else {
        DateTime now;
        now.Now();
        device = std::make_shared<Device>(devAddr, devEui, joinEui, join.appEui, NetIdValue, join.nwkSKey,
                                          join.appSKey, 0, 0, 0, true, now, join.deviceProfileId,
                                          join.networkProfileId);
        if (!Devices().Add(device, false)) {
            LOG_ERROR("Failed to create device object in memory");
            return;
        }
    }
    if (!join.endDeviceRecord.empty() && db != nullptr) {
        std::lock_guard<Device> guard(*device);
        join.endDeviceRecord["deveui"] = devEuiText;
        db->UpdateDevice(join.endDeviceRecord);
    }

    std::lock_guard<Device> guard(*device);
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    device->ApplyDeviceProfile(plan != nullptr && !plan->FrequencyCfListHex().empty());
    device->SetNetworkSessionKey(join.nwkSKey.bytes);
    device->SetAppSessionKey(join.appSKey.bytes);
    if (!JoinRoad::StoreJoinedSession(*device, failedWritesBefore) || !stored) {
        JoinRoad::DropUnstoredJoin(device, !listed, CompactJson(joinEvent));
        ReportJoinEvent(request, response, devEui, joinEui, devNonce, elapsed, "Dropped");
        return;
    }
    device->rxWindowPending = true;
    std::string outcome = "Success";
    if (device->QueueApplicationData(join.joinAccept)) {
        Device::ScheduleJoinAccept(*device, frame, true);
    } else {
        LOG_WARNING("Failed to queue response");
        QueueMqttMessage(devEuiText, "down_dropped", CompactJson(joinEvent));
        ++networkStatistics.tx_joins_dropped;
        outcome = "Dropped";
    }
    ReportJoinEvent(request, response, devEui, joinEui, devNonce, elapsed, outcome);
}
