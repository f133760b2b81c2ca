#pragma once
// The join road: one over-the-air join request (LoRaWAN 1.0.x) from the
// received-frame dispatch, answered locally with a new session and a join
// accept, or handed to the remote join server (Device/JoinServerExchange.h).
// Runs on the gateway worker threads, several joins at once; a join handed to
// the join server is answered on the transport's thread.

#include <rapidjson/document.h>

#include "Lora/ReceivedFrame.h"

// Announces the request ("join_request"), applies the traffic filters and the
// DevNonce replay check, looks for the device's root key (local join server,
// whitelist, derived key) and, when its MIC fits, gives the device its
// DevAddr, AppNonce and session keys and, once the accept's window is booked,
// records the DevNonce, stores device, session and nonces and queues the
// enciphered join accept there; an accept that finds no window stores
// nothing (said, counted, "down_dropped" published). Without a
// fitting key it is refused (whitelist enabled) or forwarded to the join
// server, without waiting for its answer. Every outcome is logged, counted
// and, as a rule, reported to the recent joins. `rxpk` is the JSON object the
// frame came in. Throws Lora::ReceivedFrame::MessageRejectException for a
// frame that is not 23 bytes.
void ProcessJoinRequest(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);
