#include "Device/JoinServerExchange.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "Crypto/Sha256.h"
#include "Database/ILoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/ApplicationEvents.h"
#include "Device/DevNonceCache.h"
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
#include "Utilities/TextUtilities.h"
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

// The exchanges in flight, and the join requests they carry (a request's
// bytes, the same in every copy of it).
struct InFlight {
    std::mutex mutex;
    std::condition_variable ended;
    uint32_t count = 0;
    std::set<std::string> requests;
};

InFlight& Exchanges() {
    static InFlight exchanges;
    return exchanges;
}

// What became of a join request that asked for a place in the bound.
enum class Admission : uint8_t {
    Taken,
    Copy,            // a copy of it is in exchange, which it joined: no place, nothing sent
    DuplicateNonce,  // its DevNonce was recorded since the road checked it
    Full,            // JoinServerExchangeBound exchanges in flight
};

// One of the bound's places, held by an exchange from its start to its end
// (or longer, while its transport keeps it); none past the bound, and none
// for a copy of a request in exchange.
class ExchangePlace {
public:
    ExchangePlace() = default;
    ~ExchangePlace() {
        if (!taken_) return;
        InFlight& exchanges = Exchanges();
        std::lock_guard<std::mutex> guard(exchanges.mutex);
        if (inExchange_) exchanges.requests.erase(request_);
        if (--exchanges.count == 0) exchanges.ended.notify_all();
    }
    ExchangePlace(const ExchangePlace&) = delete;
    ExchangePlace& operator=(const ExchangePlace&) = delete;

    // Takes a place for the request `frame` carries, unless it is a copy of
    // a request in exchange (its gateway was recorded with the request's,
    // HeardJoinRequests). Its DevNonce is looked at under the bound's lock:
    // a join stored records it before its request leaves the exchange, so a
    // copy read in between is no request of its own either. Lock order:
    // bound, then the DevNonce cache.
    Admission Take(const Lora::ReceivedFrame& frame, const Lora::EUI& devEui, uint16_t devNonce) {
        std::string request(reinterpret_cast<const char*>(frame.bytes), frame.length);
        InFlight& exchanges = Exchanges();
        std::lock_guard<std::mutex> guard(exchanges.mutex);
        if (exchanges.requests.count(request) != 0) return Admission::Copy;
        if (IsDuplicateDevNonce(devEui.text, devNonce)) return Admission::DuplicateNonce;
        if (exchanges.count >= JoinServerExchangeBound) return Admission::Full;
        exchanges.requests.insert(request);
        ++exchanges.count;
        request_ = std::move(request);
        taken_ = true;
        inExchange_ = true;
        return Admission::Taken;
    }

    // The exchange has ended: a copy of its request read from now on is
    // judged as a request of its own (its DevNonce tells whether it was
    // answered). The place stays taken.
    void LeaveExchange() {
        InFlight& exchanges = Exchanges();
        std::lock_guard<std::mutex> guard(exchanges.mutex);
        if (inExchange_) exchanges.requests.erase(request_);
        inExchange_ = false;
    }

private:
    std::string request_;
    bool taken_ = false;
    bool inExchange_ = false;
};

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

// A join server's answer (its keys already masked) for one log line.
std::string AnswerForLog(const Json::Value& response) {
    return LogSafeText(CompactJsonText(response), PeerAnswerLogLimit);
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

// The listed device of the DevEUI's stored address, or null.
std::shared_ptr<Device> ListedDevice(const Lora::EUI& devEui) {
    uint32_t storedAddr = 0;
    ILoraDatabase* db = ProcessDatabase();
    if (db == nullptr || !db->GetDeviceAddress(devEui, storedAddr)) return nullptr;
    return Devices().FindOwn(storedAddr, devEui);
}

// The JoinReq; a listed device's profiles go with it.
Json::Value BuildJoinRequest(const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk, uint32_t devAddr,
                             const Lora::EUI& devEui, const std::string& url) {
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

    if (std::shared_ptr<Device> listed = ListedDevice(devEui)) AddDeviceProfiles(*listed, request);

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

// One exchange: what the join road handed over, kept until the exchange ends.
struct Exchange {
    ExchangePlace place;
    Lora::ReceivedFrame frame;
    std::string joinEventText;
    uint32_t devAddr = 0;
    Lora::EUI devEui;
    Lora::EUI joinEui;
    uint16_t devNonce = 0;
    // When the request was heard, and the time from then after which an
    // answer can no longer be used.
    uint64_t startMs = 0;
    uint64_t limitMs = 0;
    std::string url;
    Json::Value request;
};

void ReportJoin(const Exchange& exchange, const Json::Value& response, int32_t elapsedMs, const std::string& result) {
    ReportJoinEvent(exchange.request, response, exchange.devEui, exchange.joinEui, exchange.devNonce, elapsedMs,
                    result);
}

// A device listed at another address than the accept gives (an install of
// the peer's database moved it during the exchange) cannot take this join:
// its accept would name an address the server does not know the device by.
void DropMovedDeviceJoin(const Exchange& exchange, const Device& device, const Json::Value& response,
                         int32_t elapsedMs) {
    LOG_WARNING("ED:%s|JOINREQ-FAIL|Device moved to DevAddr %08X during the join server exchange, join not answered",
                exchange.devEui.text.c_str(), device.key);
    ++networkStatistics.tx_joins_dropped;
    QueueMqttMessage(exchange.devEui.text, "down_dropped", exchange.joinEventText);
    ReportJoin(exchange, response, elapsedMs, "Dropped");
}

// A granted answer: the join's writes, from its DevNonce to its session, as
// one unit, made only with its accept's window booked (JoinRoad::StoreJoin).
void GrantJoin(Exchange& exchange, const Json::Value& answer, const Json::Value& response, int32_t elapsed) {
    GrantedJoin join;
    join.appEui = exchange.joinEui;
    if (!ReadSessionKey(answer, "NwkSKey", join.nwkSKey) || !ReadSessionKey(answer, "AppSKey", join.appSKey) ||
        !ReadJoinAccept(answer, join.joinAccept)) {
        LOG_WARNING("Invalid response from Join Server [%s]", AnswerForLog(response).c_str());
        return;
    }

    const JoinUnit unit;
    const Lora::EUI& devEui = exchange.devEui;
    std::shared_ptr<const JoinServerCloudLinks> links = CloudLinks();
    const Json::Value& object = answer["VSExtension"].isObject() ? answer["VSExtension"]["Object"]
                                                                 : Json::Value::nullSingleton();
    ReadApplicationNetwork(object, links.get(), join);
    ReadEndDevice(object, links.get(), join);
    JoinRoad::ApplyDefaultClassProfile(join.deviceClass, join.networkProfileId);

    const uint32_t failedWritesBefore = SqlDb::FailedWritesOfThisThread();
    // The device as the list holds it now, not as it held it when the request was sent.
    std::shared_ptr<Device> device = ListedDevice(devEui);
    const bool listed = device != nullptr;
    if (listed && device->key != exchange.devAddr) {
        DropMovedDeviceJoin(exchange, *device, response, elapsed);
        return;
    }
    if (!listed) {
        DateTime now;
        now.Now();
        device = std::make_shared<Device>(exchange.devAddr, devEui, exchange.joinEui, join.appEui, NetIdValue,
                                          join.nwkSKey, join.appSKey, 0, 0, 0, true, now, join.deviceProfileId,
                                          join.networkProfileId);
    }
    // Held to the end: the time thread hands the booked window over only
    // once the accept it carries is queued.
    std::lock_guard<Device> guard(*device);
    const std::string gatewayText = U64ToHex(exchange.frame.gatewayEui, 16, '-');
    JoinRoad::JoinToStore toStore{.frame = exchange.frame,
                                  .device = device,
                                  .listed = listed,
                                  .newForThisJoin = !listed,
                                  .accept = join.joinAccept,
                                  .remote = true,
                                  .names = JoinRoad::JoinServerAnswer,
                                  .devEui = devEui,
                                  .joinEui = exchange.joinEui,
                                  .devNonce = exchange.devNonce,
                                  .gatewayText = gatewayText,
                                  .request = exchange.request,
                                  .response = response,
                                  .elapsedMs = elapsed,
                                  .eventText = exchange.joinEventText};
    JoinRoad::StoreJoin(toStore, [&] {
        ILoraDatabase* db = ProcessDatabase();
        bool stored = true;
        if (listed) {
            device->SetDeviceProfile(join.deviceProfileId, true);
            device->SetNetworkProfile(join.networkProfileId, true);
            device->session.appeui = join.appEui;
            device->session.joineui = exchange.joinEui;
            if (db != nullptr) stored = db->SetSessionJoinInfo(devEui, join.appEui, exchange.joinEui, 1);
        }
        if (!join.endDeviceRecord.empty() && db != nullptr) {
            join.endDeviceRecord["deveui"] = devEui.text;
            db->UpdateDevice(join.endDeviceRecord);
        }
        const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
        device->ApplyDeviceProfile(plan != nullptr && !plan->FrequencyCfListHex().empty());
        device->SetNetworkSessionKey(join.nwkSKey.bytes);
        device->SetAppSessionKey(join.appSKey.bytes);
        return JoinRoad::StoreJoinedSession(*device, failedWritesBefore) && stored;
    });
}

// The answer (or its absence) judged by its time, then refused, reported or
// granted. `answer` is the transport's.
void JudgeAnswer(Exchange& exchange, JoinServerReply reply, Json::Value& answer, size_t answerBytes) {
    // Runs once the copies of a large answer made here are freed.
    HeapGivenBack givenBack(reply == JoinServerReply::Answered ? answerBytes : 0);
    if (reply == JoinServerReply::Answered && answer.isNull()) LogAnswerRefusedForItsForm(exchange.url, answerBytes);
    if (reply != JoinServerReply::Answered) answer = Json::Value();
    const Json::Value response = JoinRoad::WithoutSessionKeys(answer);
    const uint64_t elapsedMs = MonotonicMs() - exchange.startMs;
    LOG_DEBUG("Join response received %lu ms", static_cast<unsigned long>(elapsedMs));
    {
        std::lock_guard<VDR::Lock> guard(networkStatistics.lock);
        networkStatistics.joinResponseTimes.push_back(static_cast<uint32_t>(elapsedMs));
    }
    const int32_t elapsed = static_cast<int32_t>(elapsedMs);
    const std::string& devEuiText = exchange.devEui.text;

    // An exchange ended by the limit is late even when the clock reads the
    // very millisecond of the limit.
    if (reply == JoinServerReply::TimedOut || elapsedMs > exchange.limitMs) {
        JoinRoad::ReportTooLate(exchange.devEui, "Join Response too late", elapsedMs);
        return;
    }
    if (elapsedMs == exchange.limitMs || answer.isNull()) {
        LOG_INFO("ED:%s|CHECK-KEY|%s", devEuiText.c_str(), "Join Request rejected");
        ++networkStatistics.rx_joins_nok_mic;
        return;
    }
    if (!answer.isObject() || !answer["Result"].isObject() || !answer["Result"].isMember("ResultCode")) {
        LOG_WARNING("Invalid response from Join Server [%s]", AnswerForLog(response).c_str());
        return;
    }
    const Json::Value& result = answer["Result"];
    const std::string code = result["ResultCode"].isString() ? result["ResultCode"].asString() : std::string();
    if (code != "Success") {
        LOG_WARNING("Join Server rejected Join Request");
        CountRefusal(code, result);
        ReportJoin(exchange, response, elapsed, code.find("Nonce") != std::string::npos ? "Duplicate Dev Nonce" : code);
        return;
    }
    GrantJoin(exchange, answer, response, elapsed);
}

// The exchange's end: its request leaves the exchange once the join, if
// granted, has recorded its DevNonce.
void EndExchange(Exchange& exchange, JoinServerReply reply, Json::Value& answer, size_t answerBytes) {
    struct LeaveAtEnd {
        ExchangePlace& place;
        ~LeaveAtEnd() { place.LeaveExchange(); }
    } leave{exchange.place};
    JudgeAnswer(exchange, reply, answer, answerBytes);
}

}  // namespace

void SetJoinServerTransport(JoinServerTransport transport) {
    // Released after the lock: its end may wait for its thread, which reads the cloud links.
    std::shared_ptr<const JoinServerTransport> replaced;
    {
        std::lock_guard<std::mutex> guard(linksMutex);
        replaced = std::move(installedTransport);
        installedTransport = transport ? std::make_shared<const JoinServerTransport>(std::move(transport)) : nullptr;
    }
}

void SetJoinServerCloudLinks(JoinServerCloudLinks links) {
    std::lock_guard<std::mutex> guard(linksMutex);
    installedLinks = std::make_shared<const JoinServerCloudLinks>(std::move(links));
}

void ForwardJoinRequest(const Lora::ReceivedFrame& frame, const rapidjson::Document& joinEvent, uint32_t devAddr,
                        const Lora::EUI& devEui, const Lora::EUI& joinEui, uint16_t devNonce, uint64_t startMs) {
    std::shared_ptr<Exchange> exchange = std::make_shared<Exchange>();
    const Admission admission = exchange->place.Take(frame, devEui, devNonce);
    if (admission == Admission::Full) {
        LOG_WARNING("ED:%s|FWD-JOIN|Join request refused, %u join server exchanges in flight", devEui.text.c_str(),
                    static_cast<unsigned>(JoinServerExchangeBound));
        ++networkStatistics.tx_joins_dropped;
        return;
    }
    if (admission != Admission::Taken) {
        const char* reason = admission == Admission::Copy
                                 ? "Copy of a join request in exchange with the Join Server, not sent again"
                                 : "Tossing join request with duplicate nonce";
        JoinRoad::RefuseDuplicateNonce(U64ToHex(frame.gatewayEui, 16, '-'), reason, devEui, joinEui, devNonce,
                                       Json::Value(), Json::Value(), 0);
        return;
    }
    LOG_DEBUG("ED:%s|FWD-JOIN|Sending request to Join Server", devEui.text.c_str());
    exchange->frame = frame;
    exchange->joinEventText = CompactJson(joinEvent);
    exchange->devAddr = devAddr;
    exchange->devEui = devEui;
    exchange->joinEui = joinEui;
    exchange->devNonce = devNonce;
    exchange->startMs = startMs;
    exchange->limitMs = AnswerLimitMs(frame);
    exchange->url = JoinServerUrl();
    exchange->request = BuildJoinRequest(frame, joinEvent, devAddr, devEui, exchange->url);
    LOG_TRACE("JoinServer REQUEST BODY: %s", StyledText(exchange->request).c_str());

    Json::Value none;
    const uint64_t spentMs = MonotonicMs() - startMs;
    if (spentMs >= exchange->limitMs) {
        EndExchange(*exchange, JoinServerReply::TimedOut, none, 0);
        return;
    }
    std::shared_ptr<const JoinServerTransport> transport = Transport();
    const JoinServerAnswered answered = [exchange](JoinServerReply reply, Json::Value& answer, size_t answerBytes) {
        EndExchange(*exchange, reply, answer, answerBytes);
    };
    if (!transport || !(*transport)(exchange->url, exchange->request, exchange->limitMs - spentMs, answered))
        EndExchange(*exchange, JoinServerReply::Failed, none, 0);
}

uint32_t JoinServerExchangesInFlight() {
    InFlight& exchanges = Exchanges();
    std::lock_guard<std::mutex> guard(exchanges.mutex);
    return exchanges.count;
}

bool WaitForJoinServerExchanges(uint32_t timeoutMs) {
    InFlight& exchanges = Exchanges();
    std::unique_lock<std::mutex> lock(exchanges.mutex);
    return exchanges.ended.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&exchanges] { return exchanges.count == 0; });
}
