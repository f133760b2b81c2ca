#pragma once
// The remote join server exchange: a join request that no local key fits is
// sent as a JoinReq (LoRaWAN Backend Interfaces, with vendor members) to the
// `network` section's `joinServer`, and a JoinAns that grants it in time
// creates or refreshes the device with the session keys and the join accept
// of the answer. Runs on the gateway worker thread of the join road, which it
// holds for the exchange; the exchange ends at the latest when the answer
// could no longer be used (join-accept delay + 1000 ms - network lead time
// after the request reached the server, however late it was read).
//
// The transport and the cloud requests belong to layers above: start-up
// installs them. Without a transport every exchange fails like an
// unreachable server; without cloud links nothing is fetched.

#include <json/json.h>
#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"

// How a JoinReq ended.
enum class JoinServerReply : uint8_t {
    Answered,  // HTTP status 200 or 201
    Failed,    // no usable answer: transfer error or another status
    TimedOut,  // no answer within the time given
};

// POSTs `request` to `url` and reads the answer: Answered with `response` the
// answer parsed as JSON (null when it is not JSON); `answerBytes` the size of
// the answer's text. The members "token" and "timestamp" of `request` travel
// as headers. Must return within `timeoutMs`.
using JoinServerTransport =
    std::function<JoinServerReply(const std::string& url, const Json::Value& request, Json::Value& response,
                                  uint64_t timeoutMs, size_t& answerBytes)>;
void SetJoinServerTransport(JoinServerTransport transport);

// Requests to the cloud connector for records a join answer names: device and
// network profiles by uuid, application networks by EUI text; and the reader
// of the answer's end-device attributes into `end_devices` members (an empty
// record when none is present). Empty members are skipped.
struct JoinServerCloudLinks {
    std::function<void(const std::string& uuid)> fetchDeviceProfile;
    std::function<void(const std::string& uuid)> fetchNetworkProfile;
    std::function<void(const std::string& eui)> fetchApplicationNetwork;
    std::function<void(const Json::Value& endDevice, Json::Value& record)> parseEndDeviceInfo;
};
void SetJoinServerCloudLinks(JoinServerCloudLinks links);

// The exchange for one join request (called by the join road only). `frame`
// and `joinEvent` (the `rxpk` copy with "deveui", "joineui", "nonce" and
// "gweui") as the road has them; `devAddr` the address allocated for the
// device; `startMs` the monotonic time the road started from: when the
// request was heard. Fills `request` (the
// JoinReq as sent, authentication members included) and `response` (the
// JoinAns, session keys masked) for the join report, and sets `elapsedMs` to
// the time from `startMs` to the answer. Logs, counts and reports every
// outcome; a refused, late or failed exchange changes no device.
void ForwardJoinRequest(Lora::ReceivedFrame& frame, Json::Value& request, Json::Value& response,
                        const rapidjson::Document& joinEvent, uint32_t devAddr, const Lora::EUI& devEui,
                        const Lora::EUI& joinEui, uint16_t devNonce, uint64_t startMs, uint64_t& elapsedMs);
