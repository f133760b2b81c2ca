#pragma once
// The server's uplink road in this process, for benchmarks and instruction
// counts: the configuration, channel plan, database (a work copy on a RAM file
// system, as on the gateway), gateway and device lists and hooks that start-up
// builds, fed with the datagrams a packet forwarder sends. Time is simulated:
// every uplink moves the clock on by 1/rate, and the time thread's work (one
// tick per 10 ms: device service, hand-over of due answers, schedule
// clean-up) runs as the clock passes each tick, so that the scheduled
// transmissions hold as many entries as at that rate in the real server.
//
// One object at a time per process (the server's lists are process-wide).

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NetworkServer/TimeThread.h"
#include "Utilities/Clock.h"
#include "Utilities/UdpSocket.h"
#include "load/SimulatedDevices.h"

class LoraDatabase;

class HotPathServer {
public:
    struct Settings {
        uint32_t devices = 10000;
        uint32_t gateways = 10;
        double uplinksPerSecond = 5000.0;
        bool reducedPacketUpdates = false;
        int32_t logLevel = 30;  // INFO, written to a log file
        uint32_t payloadBytes = 10;
    };

    explicit HotPathServer(const Settings& settings);
    ~HotPathServer();
    HotPathServer(const HotPathServer&) = delete;
    HotPathServer& operator=(const HotPathServer&) = delete;

    // The next data uplink, round robin over the devices, as a PUSH_DATA.
    std::vector<uint8_t> NextUplink(bool confirmed);
    // A join request of a device the server has never seen, as a PUSH_DATA.
    std::vector<uint8_t> NextJoinRequest();

    // One datagram through the receive worker's road: MessageProtocol, the
    // JSON receiver and the frame dispatch, up to the queued events.
    void ReceiveUplink(const std::vector<uint8_t>& datagram);
    // The same for the warm-up uplinks, under a name of its own so that an
    // instruction count collected on ReceiveUplink leaves them out.
    void ReceiveWarmUpUplink(const std::vector<uint8_t>& datagram);
    // What follows one uplink elsewhere in the server: the clock moves on by
    // one uplink interval (the time thread's ticks run, handing due answers
    // over), and the MQTT thread takes the queued events off.
    void Housekeeping();

    // Seconds the device list took to load from the database.
    double DeviceLoadSeconds() const { return deviceLoadSeconds_; }
    uint64_t EventsTaken() const { return eventsTaken_; }
    size_t ScheduledEntries() const;

private:
    class SimulatedClock : public Clock::Source {
    public:
        timespec Monotonic() const override;
        timespec Realtime() const override;
        void AdvanceUs(uint64_t us) { monotonicUs_ += us; }
        uint64_t MonotonicMs() const { return monotonicUs_ / 1000; }

    private:
        std::atomic<uint64_t> monotonicUs_{1000000000};
    };

    void Configure();
    void StoreAndLoadDevices();

    Settings settings_;
    SimulatedClock clock_;
    std::string folder_;
    std::string savedRoot_;
    std::unique_ptr<LoraDatabase> db_;
    SimulatedDevices devices_;
    UdpSocket upstream_;
    UdpSocket downstream_;
    sockaddr_in forwarder_{};
    uint32_t next_ = 0;
    uint32_t joinIndex_ = 0;
    uint16_t token_ = 0;
    uint64_t intervalUs_;
    uint64_t nextTickMs_;
    TimeThreadState timeState_;
    uint64_t eventsTaken_ = 0;
    double deviceLoadSeconds_ = 0.0;
};
