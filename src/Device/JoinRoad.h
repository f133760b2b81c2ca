#pragma once
// Pieces shared by the local join road and the remote join server exchange.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device/HeardJoinRequests.h"
#include "Device/JoinAcceptTiming.h"
#include "Lora/EUI.h"
#include "Lora/FrameApplicationData.h"

namespace Lora {
class ReceivedFrame;
}

class Device;

namespace JoinRoad {

// The times a join accept answering `frame` follows from: when the request
// reached this node, the gateway's counter then, and the configured join-accept
// delay and network lead time.
JoinAcceptTimes AcceptTimesOf(const Lora::ReceivedFrame& frame);
// The same for a request heard at `heardMs` (monotonic) when the gateway's
// counter read `heardCounterUs`.
JoinAcceptTimes AcceptTimesOf(uint64_t heardMs, uint64_t heardCounterUs);

// DLSettings: (rx1DatarateOffset << 4, cut to 8 bits) OR (rx2Datarate & 0x0F)
// of the `lora` section; with `absoluteRx2` the absolute value of rx2Datarate.
uint8_t DownlinkSettings(bool absoluteRx2);
// The `lora` section's rx1Delay (0 when absent).
uint32_t Rx1Delay();

// Fills an empty network-profile id by the class: "A" (also an empty class,
// which becomes "A") gives "DEFAULT-CLASS-A", "B" and "C" their defaults;
// any other class leaves it empty.
void ApplyDefaultClassProfile(std::string& deviceClass, std::string& networkProfileId);

// The `network` section's `defaultProfile` when it is a text.
bool DefaultNetworkProfile(std::string& id);

// A copy of `value` with the values of every "AESKey" member masked: join
// answers are logged and kept in the recent joins, their keys never.
Json::Value WithoutSessionKeys(const Json::Value& value);

// The DevNonce and join nonce stored for a device (`nonces` table).
struct StoredNonces {
    bool found = false;
    uint16_t devNonce = 0;
    uint32_t joinNonce = 0;
};
StoredNonces ReadStoredNonces(const Lora::EUI& devEui);

// The DevNonce is recorded once the request has proved itself; false (logged,
// counted and reported as "Duplicate Dev Nonce") when another copy of it got
// there first.
bool RecordDevNonce(const std::string& gatewayText, const Lora::EUI& devEui, const Lora::EUI& joinEui,
                    uint16_t devNonce, const Json::Value& request, const Json::Value& response, int32_t elapsedMs);

// Writes the locked, joined `device`'s whole session, its counters started
// at 0: true when the session row took it and no write of the calling thread
// failed since `failedWritesBefore` (SqlDb::FailedWritesOfThisThread read
// before the join's first write). Only such a join is answered.
bool StoreJoinedSession(Device& device, uint32_t failedWritesBefore);

// A join whose session could not be stored gets no answer (the device joins
// again later): logged, counted as dropped and "down_dropped" published with
// `eventText`. A device listed for this join alone (`listedForThisJoin`)
// leaves the list with its rows. The caller holds the device's lock and
// reports the join.
void DropUnstoredJoin(const std::shared_ptr<Device>& device, bool listedForThisJoin, const std::string& eventText);

// A join whose accept will not reach the device: counted in
// tx_joins_dropped and "down_dropped" published with `why` and `ms`.
void CountDroppedJoin(const Lora::EUI& devEui, const char* why, uint64_t ms);

// A join dropped as too late for the device's windows: logged
// ("ED:...|TOO-LATE|<why>"), counted (tx_joins_dropped, rx_joins_too_late)
// and "down_dropped" published with `why` and the time since the request was
// heard. No join is reported.
void ReportTooLate(const Lora::EUI& devEui, const char* why, uint64_t sinceHeardMs);

// A request whose accept could no longer reach even the second window
// (judged from when it was heard) changes nothing: true, reported as too
// late. False while a window can still be reached.
bool DropTooLate(const Lora::ReceivedFrame& frame, const Lora::EUI& devEui, const char* why);

// How a road names its answer when it says why a join it dropped stored
// nothing ("<made> <n> ms after the request, ...", "<tooLate>, <n> ms").
struct AnswerNames {
    const char* made;
    const char* tooLate;
};
extern const AnswerNames LocalAnswer;
extern const AnswerNames JoinServerAnswer;

// A join whose keys and accept are known, ready for its writes.
struct JoinToStore {
    // The request as the join's road took it. Its copies heard through other
    // gateways (HeardJoinRequests) carry the accept when its gateway has no
    // room: the first of them that has.
    Lora::ReceivedFrame& frame;
    // Locked by the caller for the whole of StoreJoin.
    std::shared_ptr<Device> device;
    // In the device list already; else StoreJoin lists it.
    bool listed = false;
    // The device's rows are this join's alone: a join whose writes fail takes
    // the device out of the list with them.
    bool newForThisJoin = false;
    // The join accept as it goes on the air, and where it came from.
    Lora::FrameApplicationData accept;
    bool remote = false;
    const AnswerNames& names;
    // What the join is reported and said with.
    const Lora::EUI& devEui;
    const Lora::EUI& joinEui;
    uint16_t devNonce = 0;
    const std::string& gatewayText;
    const Json::Value& request;
    const Json::Value& response;
    int32_t elapsedMs = 0;
    const std::string& eventText;
};

// The join's writes as one, made only with its accept planned: the DevNonce
// is taken (a copy of the request that got there first refuses this one),
// the accept's window booked (through the request's gateway, else the first
// gateway of its copies read so far with room), the device listed,
// `writeSession` run (the road's writes of device and session; false when
// one failed), the accept queued in the booked window. A join that finds no
// window gives its DevNonce back and stores nothing: too late, or this node
// out of service, is said at once ("ED:...|TOO-LATE|... nothing stored"),
// counted and "down_dropped" published; no gateway free is said so only
// when the request ends without a copy of it answered (SayNoGatewayFree).
// One whose writes or queueing fail is answered not at all
// (DropUnstoredJoin). True once the accept is queued; the join is reported
// "Success", "Dropped" or "Duplicate Dev Nonce" (none for a join without a
// window).
bool StoreJoin(JoinToStore& join, const std::function<bool()>& writeSession);

// Says a join none of whose gateways had room for its accept, once no copy
// of its request was answered: "Response packet dropped, could not
// schedule" and "ED:...|TOO-LATE|... no gateway free for its accept,
// nothing stored" (WARNING), counted in tx_joins_dropped, "down_dropped"
// published.
void SayNoGatewayFree(const UnansweredJoin& join);

// Logs, counts and reports a duplicate DevNonce.
void RefuseDuplicateNonce(const std::string& gatewayText, const char* reason, const Lora::EUI& devEui,
                          const Lora::EUI& joinEui, uint16_t devNonce, const Json::Value& request,
                          const Json::Value& response, int32_t elapsedMs);

}  // namespace JoinRoad
