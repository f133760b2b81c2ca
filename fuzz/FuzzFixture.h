#pragma once
// The process-wide state the fuzz targets run against, set up once per
// process: a platform root and database in a fresh folder (/dev/shm or /tmp), the
// EU868 channel plan, one listed gateway, two devices with known session keys
// (so that inputs can carry frames with a valid MIC), a local join server
// whose key is known (so that join requests can carry one too), the device
// side wired to the gateway side as the server wires it, and the log silenced.
//
// After each input, Settle() hands the answers the input planned to their
// devices (frame and txpk built, the send fails without sockets), drains what
// is left queued (events, schedule, recent packets) and puts the devices'
// uplink counters and queues back, so that memory stays flat and every input
// meets the same devices.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Lora/CypherKey.h"

namespace Fuzz {

struct TestDevice {
    uint32_t devAddr;
    const char* devEui;  // 16 hex digits
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
};

constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
constexpr size_t DeviceCount = 2;

// The local join server: join requests with this JoinEUI are signed with
// JoinKey. Joins are limited to JoinDeviceCount DevEUIs (JoinDevEui(i)) so
// that the device list stays small.
constexpr uint64_t JoinEui = 0x70B3D57ED0000001ULL;
extern const Lora::CypherKey JoinKey;
constexpr size_t JoinDeviceCount = 4;
uint64_t JoinDevEui(size_t index);

// Sets everything up on the first call; later calls do nothing.
void Initialise();
const TestDevice& Device(size_t index);
void Settle();

// Runs one forwarder datagram as an upstream receive worker does (the bytes
// followed by a zero byte); SyntaxError and Exception are caught as there.
void DeliverDatagram(const uint8_t* bytes, size_t length);
// `phyPayload` as the only rxpk of a well-formed PUSH_DATA of the gateway.
void DeliverReception(const std::vector<uint8_t>& phyPayload);
// An unconfirmed uplink of fixture device `index` without payload, with a
// valid MIC (the device's uplink counter is 0 after Settle()).
void DeliverUplink(size_t index);

// Puts back what cloud answers change: the records they added, the
// join-request filters and the fixture devices they moved away.
void UndoCloudAnswers();

// The folder that holds the platform root and the database.
const std::string& Folder();

}  // namespace Fuzz
