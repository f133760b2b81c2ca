#pragma once
// The remote join server exchange: a join request that no local key fits is
// sent as a JoinReq (LoRaWAN Backend Interfaces, with vendor members) to the
// `network` section's `joinServer`, and a JoinAns that grants it in time
// creates or refreshes the device with the session keys and the join accept
// of the answer. The join road starts the exchange on its gateway worker and
// goes on at once: the wait for the answer and the work on it run on the
// transport's thread, so that no receive worker, and no device's place in the
// uplink order, waits for the join server. At most JoinServerExchangeBound
// exchanges run at once; past it a join is refused at once. Copies of one
// request (heard by several gateways) make one exchange. An exchange ends
// at the latest when its answer could no longer be used (join-accept delay +
// 1000 ms - network lead time after the request reached the server, however
// late it was read).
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

// How a POST ended: with Answered, `response` is the answer parsed as JSON
// (null when it is not JSON); `answerBytes` the size of the answer's text.
using JoinServerAnswered = std::function<void(JoinServerReply reply, Json::Value& response, size_t answerBytes)>;

// Starts POSTing `request` to `url` (the members "token" and "timestamp"
// travel as headers), ended within `timeoutMs`, and returns at once. Calls
// `answered` once, on a thread of the transport that serves no gateway,
// unless the transport ends first (the stop flag, or its removal): then never.
// False when the POST could not be started; `answered` is then never called.
// The exchange keeps its place in the bound until the transport has let go
// of `answered`: a transport whose work for the exchange cannot be stopped
// with it (a name lookup) keeps `answered` until that work ends.
using JoinServerTransport = std::function<bool(const std::string& url, const Json::Value& request,
                                               uint64_t timeoutMs, JoinServerAnswered answered)>;
// Installs the transport (empty: none). The one it replaces is released
// outside the exchange's own locks, so that it may wait for its thread.
void SetJoinServerTransport(JoinServerTransport transport);

// The most exchanges that run at once, each for a request of its own (copies
// of it take no place). Each may hold an answer of up to 1 MiB
// while it is read, and a gateway that hears more joins than this within one
// answer time of the join server could not carry their accepts anyway: it
// sends one frame at a time. Past the bound a join is refused at once, never
// kept waiting past its windows.
constexpr uint32_t JoinServerExchangeBound = 8;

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

// Starts the exchange for one join request (called by the join road only) and
// returns without waiting for the join server. `frame` and `joinEvent` (the
// `rxpk` copy with "deveui", "joineui", "nonce" and "gweui") as the road has
// them; `devAddr` the address allocated for the device; `startMs` the
// monotonic time the road started from: when the request was heard. Once the
// exchange ends, its outcome is logged, counted and reported as the join's
// (the report keeps the JoinReq as sent, authentication members included,
// and the JoinAns with its session keys masked). A granted answer in time
// looks the device up, records the DevNonce, writes device and session and
// plans the accept in RX1 or RX2 from `startMs`, as one join unit
// (Device/JoinUnit.h); a refused, late or failed exchange changes no device.
// Past JoinServerExchangeBound exchanges in flight the request is refused
// (WARNING "ED:<DevEUI>|FWD-JOIN|Join request refused, 8 join server
// exchanges in flight", counted in tx_joins_dropped). A copy of a request in
// exchange (the same bytes, through another gateway, say) sends nothing and
// takes no place: it joins the exchange (INFO "GW:<gweui>|JOINREQ-RX|Copy of
// a join request in exchange with the Join Server, not sent again", counted
// in rx_join_dups, reported "Duplicate Dev Nonce"), and its gateway carries
// the accept when the one of the copy sent has no room for it. A request
// whose DevNonce a stored join recorded since the road checked it is refused
// ("Tossing join request with duplicate nonce"). Once its exchange has
// ended, a copy is judged as a request of its own.
void ForwardJoinRequest(const Lora::ReceivedFrame& frame, const rapidjson::Document& joinEvent, uint32_t devAddr,
                        const Lora::EUI& devEui, const Lora::EUI& joinEui, uint16_t devNonce, uint64_t startMs);

// The places of the bound taken: the exchanges started and not yet ended,
// and those whose place their transport still keeps.
uint32_t JoinServerExchangesInFlight();
// Waits until no exchange is in flight, at most `timeoutMs` of real time;
// true when none is.
bool WaitForJoinServerExchanges(uint32_t timeoutMs);
