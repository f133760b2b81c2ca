#pragma once
// The join road on real parts (DeviceRoadTest): join requests built by the
// independent LoRaWAN reference (Support/LorawanReference.h) go through
// ProcessReceivedFrame with the join road installed; NetID 000013, the local
// join server on JoinEUI 70b3d57ed0000001 with RootKey, an enabled empty
// whitelist and the address range 00000001..000000ff.

#include <json/json.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "DeviceTestSupport.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Support/LorawanReference.h"
#include "Utilities/Clock.h"
#include "Utilities/UdpSocket.h"

extern const char* const RootKey;
extern const char* const JoinEui;      // 16 hex digits
extern const char* const JoinDevEui;   // 16 hex digits
extern const char* const JoinDevEuiText;

// A clock that stands still until StepFromMs, then moves one millisecond with
// every reading of the monotonic clock: a machine so busy that each step of
// the join road takes a millisecond. Installed by the test (Clock::Install);
// the fixture owns it (JoinRoadTest::stepping), as a thread of the road (the
// join server client's) may still read it once the test installed another.
class SteppingClock : public Clock::Source {
public:
    explicit SteppingClock(uint64_t nowMs) : nowUs_(nowMs * 1000) {}
    // Stands still at `nowMs` again.
    void Restart(uint64_t nowMs) {
        stepping_ = false;
        nowUs_ = nowMs * 1000;
    }
    void StepFromMs(uint64_t ms) {
        nowUs_ = ms * 1000;
        stepping_ = true;
    }
    uint64_t NowMs() const { return nowUs_ / 1000; }
    timespec Monotonic() const override { return FromUs(stepping_ ? nowUs_.fetch_add(StepUs) : nowUs_.load()); }
    timespec Realtime() const override { return FromUs(1700000000000000ULL + nowUs_); }

private:
    static constexpr uint64_t StepUs = 1000;
    static timespec FromUs(uint64_t us);
    mutable std::atomic<uint64_t> nowUs_;
    std::atomic<bool> stepping_{false};
};

class JoinRoadTest : public DeviceRoadTest {
protected:
    JoinRoadTest();

    // Receives a join request of the reference; `delayMs` passes between the
    // reception and its processing. The default reception's concentrator
    // time follows the clock.
    Lora::ReceivedFrame Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                             uint16_t devNonce, uint64_t delayMs, const Reception& reception);
    Lora::ReceivedFrame Join(const std::string& key, const std::string& joinEui, const std::string& devEui,
                             uint16_t devNonce, uint64_t delayMs = 0);
    Lora::ReceivedFrame Join(uint16_t devNonce, uint64_t delayMs = 0) {
        return Join(RootKey, JoinEui, JoinDevEui, devNonce, delayMs);
    }

    // The listed device of a DevEUI (16 hex digits), or null.
    std::shared_ptr<Device> DeviceOf(const std::string& devEui) const;
    // The join accept at the head of the device's queue (hex), or "".
    static std::string QueuedJoinAccept(Device& device);
    // The last recent-join report.
    static Json::Value LastReport();
    static size_t ReportCount();
    // The accept opened with `key` for `devNonce`.
    static LorawanReference::JoinAccept Open(Device& device, const std::string& key, uint16_t devNonce);

    // A busy machine's clock for the tests that step it (Restart first).
    SteppingClock stepping{0};
};

// GatewayA on the air while it lives: listed with the address of a forwarder
// of the test's own, the downstream socket open and the time thread's
// hand-over hooks installed; the node serves.
class GatewayAOnTheAir {
public:
    GatewayAOnTheAir();
    ~GatewayAOnTheAir();
    GatewayAOnTheAir(const GatewayAOnTheAir&) = delete;
    GatewayAOnTheAir& operator=(const GatewayAOnTheAir&) = delete;

    // Runs the time thread on `clock` in 10 ms steps up to `untilMs`, then
    // gives the downlink it sent to the forwarder, when `log` says it sent one.
    std::optional<FakeForwarder::Downlink> HandOverUntil(ManualClock& clock, uint64_t untilMs,
                                                         const LogCapture& log);

private:
    FakeForwarder forwarder_;
    UdpSocket downstream_;
    SubsystemHooks savedHooks_;
};
