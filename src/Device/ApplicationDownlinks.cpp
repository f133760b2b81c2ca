#include "Device/ApplicationDownlinks.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Device/ApplicationEvents.h"
#include "Device/DeviceMemoryList.h"
#include "Device/DeviceTransmitController.h"
#include "Device/MqttMessageQueue.h"
#include "Lora/EUI.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Vdr/Logger.h"

namespace {

// Characters a DevEUI takes at least between the topic's first and second "/".
constexpr size_t MinimumEuiLength = 16;
constexpr uint8_t DefaultAckRetries = 8;
constexpr const char* MulticastAckRefused = "a multicast group takes no confirmed downlink";

std::mutex cloudHandlerMutex;
std::shared_ptr<CloudAnswerHandler> cloudHandler;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Reads a DevEUI text (separators allowed, right-aligned) into `eui`.
bool ParseEui(const std::string& text, Lora::EUI& eui) {
    uint8_t bytes[8] = {};
    if (!HexToBytes(text, bytes, sizeof bytes, true)) return false;
    eui = Lora::EUI(BytesToU64BigEndian(bytes, sizeof bytes));
    return true;
}

// Logs `text` at WARNING level and gives false.
bool Report(const char* text) {
    LOG_WARNING("%s", text);
    return false;
}

// Refuses a downlink of the device `devEui` for `reason`: the application
// gets the message with "error" set to it (`down_dropped`); gives false.
bool RefuseDownlink(const std::string& devEui, Json::Value& message, const std::string& reason) {
    message["error"] = reason;
    QueueMqttMessage(devEui, "down_dropped", CompactJson(message));
    LOG_WARNING("ED:%s|QUEUE|Dropping downstream message - %s", devEui.c_str(), reason.c_str());
    return false;
}

// Decodes the whole `data` text of a downlink into `payload`; "" when it
// is clean base64 (the empty text too: a downlink without payload) of no
// more bytes than a queued downlink carries, else why it cannot be queued.
// Nothing of a text that is not clean is taken, and a text too long is not
// decoded.
std::string DecodeDownlinkData(const Json::Value& data, std::vector<uint8_t>& payload) {
    constexpr const char* Unreadable = "Unable parse 'data' as base64: ";
    if (!data.isString()) return std::string(Unreadable) + "not a text";
    const std::string text = data.asString();
    size_t bytes = 0;
    const Base64Fault fault = Base64StrictLength(text.data(), text.size(), bytes);
    if (fault != Base64Fault::None) return Unreadable + std::string(Base64FaultText(fault));
    const std::string tooLong = DeviceTransmitController::PayloadSizeFault(bytes);
    if (!tooLong.empty()) return "Unable to queue 'data': " + tooLong;
    payload.resize(bytes);
    Base64DecodeStrict(text.data(), text.size(), payload.data(), payload.size(), bytes);
    return std::string();
}

void HandToCloudClient(const std::string& topic, const std::string& payload) {
    std::shared_ptr<CloudAnswerHandler> handler;
    {
        std::lock_guard<std::mutex> guard(cloudHandlerMutex);
        handler = cloudHandler;
    }
    if (!handler) {
        LOG_DEBUG("Cloud answer on %s dropped, no cloud client", LogSafeText(topic, PeerMessageLogLimit).c_str());
        return;
    }
    (*handler)(topic, payload);
}

void QueueDownlink(const std::shared_ptr<Device>& device, const Lora::EUI& topicEui, const std::string& payload) {
    LOG_DEBUG("ED:%s|DOWNLINK|Queue %s", topicEui.text.c_str(), LogSafeText(payload, PeerMessageLogLimit).c_str());
    Json::Value message;
    const JsonTextOutcome outcome = ReadJsonText(payload, message);
    if (outcome != JsonTextOutcome::Parsed) {
        LOG_WARNING("Dropping downstream message - Unable parse text as JSON%s", JsonDepthNote(outcome).c_str());
        return;
    }
    if (!message.isObject() || !message.isMember("data")) {
        LOG_WARNING("Dropping downstream message - 'data' member not found in json");
        return;
    }
    const std::string topicEuiText = U64ToHex(topicEui.value, 16);
    if (message.isMember("deveui")) {
        Lora::EUI named;
        if (!message["deveui"].isString() || !ParseEui(message["deveui"].asString(), named) ||
            named.value != topicEui.value) {
            LOG_WARNING("Dropping downstream message - 'deveui' does not match the topic");
            return;
        }
    } else {
        message["deveui"] = topicEuiText;
    }
    const Json::Value& data = message["data"];
    message["data_size"] = data.isString() ? static_cast<Json::UInt>(data.asString().size()) : 0u;
    int64_t recordId = 0;
    QueueApplicationDownlink(device, message, recordId);
}

void ClearQueue(const std::shared_ptr<Device>& device, const Lora::EUI& topicEui) {
    const std::string& devEui = device->session.deveui.text;
    LOG_TRACE("ED:%s|QUEUE-CLEAR|Downstream queue cleared", devEui.c_str());
    {
        std::lock_guard<Device> guard(*device);
        device->ClearQueue();
    }
    if (ILoraDatabase* db = ProcessDatabase()) db->DeleteQueuedDownlink(-1, topicEui);
    QueueMqttMessage(devEui, "cleared", nullptr, 0);
}

}  // namespace

void SetCloudAnswerHandler(CloudAnswerHandler handler) {
    std::lock_guard<std::mutex> guard(cloudHandlerMutex);
    cloudHandler = handler ? std::make_shared<CloudAnswerHandler>(std::move(handler)) : nullptr;
}

void DispatchAppMessage(const std::string& topic, const std::string& payload) {
    const size_t first = topic.find('/');
    const std::string euiPart = first == std::string::npos ? std::string() : topic.substr(first + 1);
    const size_t second = first == std::string::npos ? std::string::npos : topic.find('/', first + 1);
    const std::string command = Lower(second == std::string::npos ? euiPart : topic.substr(second + 1));
    if (command != "down" && command != "clear") {
        if (command == "orrin") HandToCloudClient(topic, payload);
        return;
    }
    if (second == std::string::npos || second - first - 1 < MinimumEuiLength) {
        LOG_ERROR("Device EUI not found in message topic");
        return;
    }
    const std::string euiText = topic.substr(first + 1, second - first - 1);
    Lora::EUI topicEui;
    if (!ParseEui(euiText, topicEui)) {
        LOG_ERROR("Device EUI could not be parsed");
        return;
    }
    std::shared_ptr<Device> device = Devices().FindByEui(topicEui);
    if (!device) {
        LOG_DEBUG("Device '%s' is not available", LogSafeText(euiText, PeerMessageLogLimit).c_str());
        return;
    }
    if (command == "down") {
        QueueDownlink(device, topicEui, payload);
    } else {
        ClearQueue(device, topicEui);
    }
}

bool QueueApplicationDownlink(std::shared_ptr<Device> device, Json::Value& message, int64_t& recordId) {
    recordId = 0;
    if (!device) {
        Lora::EUI named;
        const Json::Value& devEui = message["deveui"];
        if (devEui.isString() && ParseEui(devEui.asString(), named)) device = Devices().FindByEui(named);
        if (!device) return Report("Failed to find device");
    }
    std::lock_guard<Device> guard(*device);
    const std::string& devEui = device->session.deveui.text;
    // No device of a group may answer a confirmed downlink: the application
    // is told at once instead of waiting for an acknowledgement that cannot come.
    if (device->IsMulticast() && message["ack"].isBool() && message["ack"].asBool())
        return RefuseDownlink(devEui, message, MulticastAckRefused);
    if (device->transmitController.appQueue.size() >= DeviceQueueSize) {
        QueueMqttMessage(devEui, "down_dropped", CompactJson(message));
        QueueMqttMessage(devEui, "queue_full", nullptr, 0);
        return Report("Device queue is full");
    }

    // A data member that is no text, not clean base64 or longer than a
    // queued downlink carries is refused whole, before its row is written:
    // never queued empty, as the start it decodes to, or cut.
    std::vector<uint8_t> decoded;
    const std::string unreadable = DecodeDownlinkData(message["data"], decoded);
    if (!unreadable.empty()) return RefuseDownlink(devEui, message, unreadable);
    message["data_size"] = static_cast<Json::UInt>(decoded.size());

    uint8_t port = 1;
    const Json::Value& portValue = message["port"];
    if (portValue.isString()) {
        // Only a decimal text is a port number: text without one would read as
        // 0 and turn the payload into MAC commands, so it gets the default.
        const std::string text = portValue.asString();
        const bool decimal = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (decimal) port = static_cast<uint8_t>(std::strtoul(text.c_str(), nullptr, 10) % 256);
        message["port"] = port;
    } else if (portValue.isInt()) {
        port = static_cast<uint8_t>(portValue.asInt() & 0xFF);
    }

    Lora::FrameApplicationData record(decoded.data(), decoded.size());
    record.port = port;
    record.ack = message["ack"].isBool() && message["ack"].asBool() ? 1 : 0;
    const Json::Value& retries = message["ack_retries"];
    record.ackRetries = retries.isInt() ? static_cast<uint8_t>(retries.asInt() & 0xFF) : DefaultAckRetries;
    const Json::Value& window = message["rx_wnd"];
    record.rxWindow = window.isInt() && window.asInt() >= 0 && window.asInt() <= 2 ? static_cast<uint8_t>(window.asInt()) : 0;
    record.recordId = message["id"].isInt() ? message["id"].asInt() : 0;
    record.isJoinAccept = 0;
    if (port == 0)
        LOG_DEBUG("ED:%s|QUEUE-TX|MAC Command: %s", devEui.c_str(),
                  LogSafeText(CompactJson(message), PeerMessageLogLimit).c_str());

    ILoraDatabase* db = ProcessDatabase();
    const int64_t rowId = db != nullptr ? db->QueueDownlink(message) : -1;
    bool queued = false;
    if (rowId == -1) {
        LOG_WARNING("ED:%s|QUEUE|Failed to create downlink record", devEui.c_str());
    } else {
        recordId = rowId;
        LOG_INFO("ED:%s|QUEUE|Created downlink record ID:%d", devEui.c_str(), static_cast<int>(rowId));
        record.recordId = static_cast<int32_t>(rowId);
        message["id"] = static_cast<Json::Int64>(rowId);
        queued = device->QueueApplicationData(record);
        if (!queued) {
            db->DeleteQueuedDownlink(static_cast<int32_t>(rowId), device->session.deveui);
            LOG_WARNING("ED:%s|QUEUE-FULL|Dropping downstream message", devEui.c_str());
        }
    }
    QueueMqttMessage(devEui, queued ? "down_queued" : "down_dropped", CompactJson(message));
    return queued;
}
