#pragma once
// The server's serving part in process, on its real interfaces: the upstream
// and downstream receive loops with their worker slots on free loopback
// ports, the MQTT thread against a broker of the test's own, the
// application-data receive thread, a database file in a fresh folder, the
// EU868 plan, and the gateway side wired to the device side as start-up
// wires them. One gateway and two devices with sessions are listed and
// stored; a fake forwarder and an MQTT client of the test talk to it.
//
// Frames of the first device (DevAddr 49be7df1, FCnt 2 to 6, FPort 1,
// payload 01) were computed with an independent LoRaWAN implementation
// (Python `cryptography`), see tests/Device/UplinkProcessingTest.cpp.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Database/LoraDatabase.h"
#include "Lora/CypherKey.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Support/MosquittoBroker.h"
#include "Support/MqttTestClient.h"
#include "Support/TempDir.h"

namespace Robustness {

constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
constexpr uint32_t GoodDevAddr = 0x49BE7DF1;
constexpr uint32_t OtherDevAddr = 0x49BE7DF2;
extern const char* const GoodDevEui;   // as event topics carry it
extern const char* const OtherDevEui;
extern const char* const NwkSKey;
extern const char* const AppSKey;
// The local join server's JoinEUI and key.
constexpr uint64_t JoinEui = 0x0011223344556677ULL;
extern const char* const JoinKey;
// Uplinks of the good device with FCnt 2..6 (index 0..4), FPort 1, payload 01.
extern const char* const GoodFrames[5];

class ServingTest : public ::testing::Test {
protected:
    ServingTest();
    ~ServingTest() override;

    // The rxpk JSON of one reception of `phyPayloadHex` at the fixture's gateway.
    static std::string Rxpk(const std::string& phyPayloadHex, double lsnr = 9.5);
    static std::string PushBody(const std::vector<std::string>& rxpk);

    // Sends a datagram to the upstream port and waits until its PUSH_ACK is
    // back (datagrams that get no acknowledgement: a short fixed wait).
    void SendUpstream(const FakeForwarder::Bytes& datagram, bool acknowledged);
    // Waits until every receive worker is idle again.
    void WaitForWorkers();
    // Waits at most 10 s for the PULL_ACK of the forwarder's first PULL_DATA;
    // false, with what came instead and the log, without it.
    bool PullIsAcknowledged();
    // The captured log, a line each.
    std::string LogText() const;
    // Waits (at most 30 s) until a log line contains `fragment`.
    bool WaitForLog(const std::string& fragment);

    // Sends frame `index` of GoodFrames and waits for its `up` event; true
    // when the event came with payload 01 and that FCnt.
    bool GoodUplinkIsDelivered(size_t index);
    // Publishes a good downlink for the good device and waits for its
    // `down_queued` event.
    bool GoodDownlinkIsQueued();

    // Every row of every table of the database, table by table (not SQLite's
    // own tables: a row stored and deleted again moves the row-id sequence).
    std::map<std::string, std::vector<std::string>> DatabaseContent();
    size_t QueuedDownlinkRows();

    uint16_t UpstreamPort() const { return upstreamPort_; }
    uint16_t DownstreamPort() const { return downstreamPort_; }
    uint16_t AppPortDown() const { return appPortDown_; }
    void SendToAppPortDown(const std::string& datagram);

    TempDir folder;
    LogCapture log;
    MosquittoBroker broker;
    std::unique_ptr<LoraDatabase> db;
    FakeForwarder forwarder{GatewayEui};
    std::unique_ptr<MqttTestClient> application;

private:
    void Configure();
    void AddDevices();
    void StartThreads();

    std::string savedRoot_;
    uint16_t upstreamPort_ = 0;
    uint16_t downstreamPort_ = 0;
    uint16_t appPortDown_ = 0;
    std::vector<std::thread> threads_;
};

}  // namespace Robustness
