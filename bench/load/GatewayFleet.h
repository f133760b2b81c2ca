#pragma once
// The simulated packet forwarders: one UDP socket each on 127.0.0.1, speaking
// the packet-forwarder protocol to the server's upstream and downstream ports.
// A receive thread takes PUSH_ACK, PULL_ACK and PULL_RESP off every socket,
// answers each PULL_RESP with TX_ACK, and measures how long before its
// transmission time each downlink reached the gateway (its lead, from the
// kernel's arrival stamp), by receive window. Gateway time (`tmst`) is a 32-bit µs counter shared by all gateways.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "SimulatedDevices.h"

struct DownlinkTally {
    uint64_t pullResps = 0;
    uint64_t rx1 = 0;           // answers in the first receive window of their uplink
    uint64_t rx2 = 0;
    uint64_t other = 0;         // neither (class C, or an uplink already superseded)
    uint64_t acks = 0;          // data downlinks with the ACK bit
    uint64_t withPayload = 0;   // data downlinks carrying an FPort (application data)
    uint64_t joinAccepts = 0;
    uint64_t joinAcceptsValid = 0;
    uint64_t immediate = 0;     // txpk with "imme"
    // Lead of every RX1 and RX2 answer, µs (negative: arrived too late).
    std::vector<int64_t> leadRx1Us;
    std::vector<int64_t> leadRx2Us;
};

class GatewayFleet {
public:
    static constexpr uint32_t Rx1DelayUs = 1000000;
    static constexpr uint32_t JoinDelayUs = 5000000;
    static constexpr uint32_t Rx2AfterRx1Us = 1000000;

    GatewayFleet(uint32_t count, SimulatedDevices& devices, uint16_t upstreamPort, uint16_t downstreamPort);
    ~GatewayFleet();
    GatewayFleet(const GatewayFleet&) = delete;
    GatewayFleet& operator=(const GatewayFleet&) = delete;

    uint32_t Count() const { return static_cast<uint32_t>(sockets_.size()); }
    static uint64_t EuiOf(uint32_t index) { return 0x00800000A0000000ULL | index; }
    // Gateway time now.
    uint32_t NowTmst() const;

    // Starts the receive thread and sends PULL_DATA from every gateway until
    // each was acknowledged; false after `timeoutMs`. Then keeps sending
    // PULL_DATA every 5 s, as forwarders do.
    bool Connect(uint32_t timeoutMs);
    void Stop();

    // Sends one PUSH_DATA from gateway `gateway` carrying `phyPayload` received
    // now; returns the `tmst` it carried.
    uint32_t SendUplink(uint32_t gateway, const std::vector<uint8_t>& phyPayload, uint32_t channel);
    // Sends a join request of device `index` and remembers it for its accept.
    void SendJoinRequest(uint32_t gateway, uint32_t index);

    uint64_t PushAcks() const { return pushAcks_.load(); }
    uint64_t DatagramsSent() const { return sent_.load(); }
    // A copy of the downlink counts and leads so far.
    DownlinkTally Tally();

private:
    void ReceiveLoop();
    // `arrivedTmst`: the simulated concentrator time at which the datagram arrived.
    void Handle(uint32_t gateway, const uint8_t* bytes, size_t length, uint32_t arrivedTmst);
    void HandlePullResp(uint32_t gateway, const uint8_t* bytes, size_t length, uint32_t arrivedTmst);
    void SendPullData(uint32_t gateway);
    void Send(uint32_t gateway, const sockaddr_in& to, const std::vector<uint8_t>& datagram);

    SimulatedDevices& devices_;
    std::vector<int> sockets_;
    sockaddr_in upstream_{};
    sockaddr_in downstream_{};
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> stop_{false};
    std::thread receiver_;
    std::vector<std::atomic<bool>> acknowledged_;
    std::atomic<uint64_t> pushAcks_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint16_t> token_{0};

    std::mutex mutex_;  // guards what follows
    DownlinkTally tally_;
    std::unordered_map<uint32_t, uint32_t> joinsByTmst_;
};
