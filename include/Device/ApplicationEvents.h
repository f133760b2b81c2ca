#pragma once
// The events the device side tells applications about, on top of the event
// queue (Device/MqttMessageQueue.h): the reception events of a data uplink,
// the body of the `up` event, and the list of recent join reports that the
// console shows.
//
// Event names and topic keys: "up" (DevEUI; AppEUI/DevEUI; AppEUI/DevEUI/
// FPort), "packet_recv" (DevEUI; gateway EUI/DevEUI), "geolocation",
// "packet_missed", "packet_drop", "joined", "down_queued", "down_dropped",
// "queue_full", "cleared" (DevEUI), "proprietary" (gateway EUI).

#include <json/json.h>
#include <rapidjson/document.h>

#include <cstdint>
#include <deque>
#include <string>

#include "Lora/EUI.h"
#include "Lora/ReceivedFrame.h"

class Device;

// Compact JSON text of a RapidJSON value / of a jsoncpp value (without the
// writer's final newline).
std::string CompactJson(const rapidjson::Value& value);
std::string CompactJson(const Json::Value& value);

// "packet_recv": the `rxpk` object as received, under the DevEUI and under
// the gateway EUI and DevEUI. The caller holds the device lock.
void PublishPacketReceived(Device& device, const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

// "geolocation": {deveui, appeui, gweui, [etime, ftime of the first `rsig`
// entry], lsnr, [rssi], seqn (the frame's counter as known before the
// counter check), [lati, long, alti of the gateway's recorded position]}.
// The caller holds the device lock.
void PublishGeolocation(Device& device, const Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

// Extends the frame's `rxpkDocument` into the body of the `up` event and
// returns it: FSK fields, fcnt, cls, port, mhdr, opts, size and data (the
// FRMPayload as it stands, i.e. after decryption). Sets the frame's SNR to 0
// for an FSK frame.
rapidjson::Document& ToUplinkJson(Lora::ReceivedFrame& frame);

// Appends one join report to the recent join reports.
void ReportJoinEvent(const Json::Value& request, const Json::Value& response, const Lora::EUI& devEui,
                     const Lora::EUI& joinEui, int32_t nonce, int32_t elapsed, const std::string& result);

// The recent join reports (compact JSON texts), oldest first. Thread-safe.
std::deque<std::string> RecentJoinReports();
// The recent join reports, oldest first, leaving the list empty.
std::deque<std::string> TakeRecentJoinReports();
// Drops all but the newest `keep` reports (the time thread keeps 20).
void TrimRecentJoinReports(size_t keep);
