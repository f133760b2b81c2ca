#pragma once
// The door of the device side: every frame a gateway received with a good
// CRC comes in here (gateway worker threads, any number at once), is checked
// and dispatched by message type. A refused frame leaves by
// Lora::ReceivedFrame::MessageRejectException, which the caller logs.

#include <rapidjson/document.h>

#include <functional>

#include "Lora/CypherKey.h"
#include "Lora/ReceivedFrame.h"

// Checks the frame header, counts the frame for its gateway and dispatches:
// join requests to the installed join handler, data uplinks to
// ProcessDataUp, proprietary frames to the applications as the event
// "proprietary". Refusals: "Frame too short " (code: length), "Incorrect
// version " (Major), "Unexpected message type" (MType).
void ProcessReceivedFrame(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

// A data uplink: finds the device by DevAddr (refused with "Message received
// from unknown device " and code 32767 when there is none) and, under the
// device's lock, publishes the reception events and processes the uplink.
// On a receive worker it first waits until the device's uplinks of earlier
// datagrams are checked (UplinkOrder.h): never call it holding a device's
// lock or a list's mutex.
void ProcessDataUp(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

// Where join requests go: the join road installs its handler; until then a
// join request is dropped with a DEBUG line. Install before the receive
// loops run.
using JoinRequestHandler = std::function<void(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk)>;
void SetJoinRequestHandler(JoinRequestHandler handler);

// True when the key's 16 bytes are all 0xFF (the join road's "no key").
bool IsAllOnesKey(const Lora::CypherKey& key);
