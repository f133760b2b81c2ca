/*
 * Runs the server's uplink path inside this process against a simulated clock, for benchmarks and
 * counts. The constructor makes a temporary folder, points the platform paths at it, installs the
 * clock, empties the process-wide lists, then configures EU868, a fresh database, sockets and
 * gateways, and stores and loads the simulated devices. NextUplink and NextJoinRequest build
 * forwarder datagrams, ReceiveUplink hands them to the installed datagram handler, and
 * Housekeeping advances the clock one uplink interval, runs the time-thread ticks now due and
 * drains the application events. Because the state is process-wide, one server must be destroyed
 * before the next is built.
 */
#include "HotPathServer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "Database/LoraDatabase.h"
#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "Device/DevNonceCache.h"
#include "Device/DeviceMemoryList.h"
#include "Device/MqttMessageQueue.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "Gateway/UplinkOrder.h"
#include "Lora/ChannelPlanFactory.h"
#include "NetworkServer/SubsystemHooks.h"
#include "NetworkServer/TimeThread.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/PlatformFlags.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"
#include "load/ForwarderDatagram.h"

namespace {

const char* const NetworkEui = "0011223344556677";
const char* const NetworkKey = "000102030405060708090a0b0c0d0e0f";
constexpr uint64_t GatewayEuiBase = 0x00800000A0000000ULL;
// The time thread runs once per 10 ms of simulated time, not wall time.
constexpr uint64_t TickMs = 10;
// Joining devices take indexes after the stored ones and cycle through this many, so join requests
// keep coming from devices not yet in the list.
constexpr uint32_t JoiningDevices = 20000;

// The process-wide lists back to empty, so that one server follows another.
void ClearServerState() {
    {
        std::lock_guard<std::mutex> guard(Devices().ListMutex());
        while (auto first = Devices().AtUnlocked(0)) Devices().Remove(first->key, false);
    }
    {
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        while (auto first = Gateways().AtUnlocked(0)) Gateways().RemoveUnlocked(first->key);
    }
    // With UINT64_MAX as the limit every entry counts as expired, so looping until nothing is
    // removed empties the list.
    while (ScheduledTransmissions().RemoveExpiredHeads(UINT64_MAX) > 0) {
    }
    while (ApplicationEventQueue().PopFront()) {
    }
    JoinNonceCache().Clear();
}

bool AlwaysActive() { return true; }

// For example, 1,500,000 us gives 1 s and 500,000,000 ns.
timespec FromUs(uint64_t us) {
    timespec value{};
    value.tv_sec = static_cast<time_t>(us / 1000000);
    value.tv_nsec = static_cast<long>((us % 1000000) * 1000);
    return value;
}

}  // namespace

timespec HotPathServer::SimulatedClock::Monotonic() const { return FromUs(monotonicUs_.load()); }

// Wall time is a fixed offset plus the simulated monotonic time, so both advance together and
// every run sees the same times.
timespec HotPathServer::SimulatedClock::Realtime() const {
    return FromUs(1700000000000000ULL + monotonicUs_.load());
}

HotPathServer::HotPathServer(const Settings& settings)
    : settings_(settings),
      devices_(settings.devices, JoiningDevices, NetworkEui, NetworkKey),
      intervalUs_(static_cast<uint64_t>(1e6 / settings.uplinksPerSecond)) {
    // mkdtemp fills in the X's in place, so the patterns must be writable arrays; the RAM file
    // system is tried first, /tmp only if that fails.
    char pattern[] = "/dev/shm/nimbra-bench-XXXXXX";
    char fallback[] = "/tmp/nimbra-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) made = mkdtemp(fallback);
    if (made == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = made;
    // The previous root is kept so that the destructor can restore it.
    savedRoot_ = PlatformPaths::Root();
    PlatformPaths::SetRoot(folder_);
    Clock::Install(&clock_);
    nextTickMs_ = clock_.MonotonicMs() + TickMs;
    // A negative log level turns logging off entirely; otherwise the log goes to a file in the
    // temporary folder.
    VDR::Logger::setup(settings.logLevel >= 0 ? VDR::Logger::PRINT_FILE : VDR::Logger::PRINT_NONE,
                       folder_ + "/nimbra.log");
    VDR::Logger::setPrintLevel(settings.logLevel, settings.logLevel >= 0);
    ClearServerState();
    Configure();
    StoreAndLoadDevices();
}

HotPathServer::~HotPathServer() {
    ClearServerState();
    NodeRole::InstallActiveQuery(nullptr);
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);
    Subsystems() = SubsystemHooks();
    GatewayLinks::SetFrameHandler(nullptr);
    // The process pointer is cleared before the database is destroyed, so it never points at a
    // freed object.
    SetProcessDatabase(nullptr);
    db_.reset();
    Clock::Install(nullptr);
    VDR::Logger::setup(VDR::Logger::PRINT_NONE);
    PlatformPaths::SetRoot(savedRoot_);
    std::system(("rm -rf '" + folder_ + "'").c_str());
}

void HotPathServer::Configure() {
    PlatformFlags::Reset();
    ResetStartupValues();
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& configuration = ConfigurationDocument();
        configuration = Json::Value(Json::objectValue);
        configuration["lora"]["frequencyBand"] = "EU868";
        configuration["lora"]["rx1Delay"] = 1;
        configuration["lora"]["reducedPacketUpdates"] = settings_.reducedPacketUpdates;
        configuration["network"]["eui"] = NetworkEui;
        configuration["network"]["key"] = NetworkKey;
        configuration["test"]["disableDutyCycle"] = true;
    }
    // The global flag is set alongside the configuration value, so both give the same setting.
    ReducedPacketUpdates = settings_.reducedPacketUpdates;
    Lora::InstallChannelPlan(Lora::BuildChannelPlan(ConfigurationDocument()));
    db_ = std::make_unique<LoraDatabase>(folder_ + "/disk.db", folder_);
    db_->Initialize();
    SetProcessDatabase(db_.get());
    networkStatistics.Reset();
    InstallSubsystems();
    // Without redundancy this node is always the active one.
    NodeRole::InstallActiveQuery(&AlwaysActive);

    // Acknowledgements and downlinks go out on real sockets to a forwarder
    // address that nobody reads.
    if (!upstream_.Open(0, 0, "127.0.0.1") || !downstream_.Open(0, 0, "127.0.0.1"))
        throw std::runtime_error("no sockets");
    GatewayLinks::SetForwarderSockets(&upstream_, &downstream_);
    // The sink is bound to a free loopback port only so that its address can serve as the
    // forwarder address every gateway is registered with.
    UdpSocket sink;
    sink.Open(0, 0, "127.0.0.1");
    socklen_t length = sizeof forwarder_;
    getsockname(sink.Descriptor(), reinterpret_cast<sockaddr*>(&forwarder_), &length);
    for (uint32_t i = 0; i < settings_.gateways; ++i)
        Gateways().UpdateGatewayInfo(GatewayEuiBase | i, 2, &forwarder_);
}

void HotPathServer::StoreAndLoadDevices() {
    const Lora::EUI appEui(std::string("70b3d57ed0000001"));
    for (uint32_t index = 0; index < settings_.devices; ++index) {
        const SimulatedDevice& device = devices_.At(index);
        if (!db_->AddDeviceSession(device.devAddr, Lora::EUI(device.devEui), appEui, appEui, 0x13, device.nwkSKey,
                                   device.appSKey, 0, 0, std::string(), std::string(), std::string()))
            throw std::runtime_error("device not stored");
    }
    // Only the load into the device list is timed, not the storing before it.
    const auto start = std::chrono::steady_clock::now();
    Devices().LoadFromDatabase();
    deviceLoadSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A count that differs from the stored devices means the load skipped or added some, and the
    // server refuses to start.
    if (Devices().Count() != settings_.devices) throw std::runtime_error("devices not loaded");
}

std::vector<uint8_t> HotPathServer::NextUplink(bool confirmed) {
    const uint32_t index = next_;
    next_ = (next_ + 1) % settings_.devices;
    uint32_t fcnt = 0;
    const std::vector<uint8_t> frame = devices_.DataUplink(index, confirmed, settings_.payloadBytes, fcnt);
    // The timestamp is simulated microseconds cut to 32 bits, so it wraps after about 4,295 s of
    // simulated time.
    const uint32_t tmst = static_cast<uint32_t>(clock_.MonotonicMs() * 1000);
    // Devices are spread over the gateways by index: with 3 gateways, device 7 is heard by gateway
    // 1.
    return ForwarderDatagram::PushUplink(GatewayEuiBase | (index % settings_.gateways), token_++, frame, tmst, index);
}

std::vector<uint8_t> HotPathServer::NextJoinRequest() {
    // For example, with 1,000 stored devices the first join comes from index 1,000, and the
    // 20,001st join repeats it.
    const uint32_t index = settings_.devices + (joinIndex_++ % JoiningDevices);
    const uint32_t tmst = static_cast<uint32_t>(clock_.MonotonicMs() * 1000);
    return ForwarderDatagram::PushUplink(GatewayEuiBase | (index % settings_.gateways), token_++,
                                         devices_.JoinRequest(index), tmst, 0);
}

void HotPathServer::ReceiveUplink(const std::vector<uint8_t>& datagram) {
    // The receive loop hands the worker the datagram and a terminating zero;
    // the worker holds the datagram's place in the uplink order meanwhile.
    HeldPlace place(ReceiveOrder());
    Subsystems().processDatagram(datagram.data(), datagram.data() + datagram.size(), forwarder_, MonotonicMs());
}

// Unlike ReceiveUplink, this takes no place in the uplink order.
void HotPathServer::ReceiveWarmUpUplink(const std::vector<uint8_t>& datagram) {
    Subsystems().processDatagram(datagram.data(), datagram.data() + datagram.size(), forwarder_, MonotonicMs());
}

void HotPathServer::Housekeeping() {
    clock_.AdvanceUs(intervalUs_);
    // One call can run several ticks: at 50 uplinks/s the interval is 20,000 us, so each call runs
    // two ticks.
    while (clock_.MonotonicMs() >= nextTickMs_) {
        TimeThreadTick(ScheduledTransmissions(), nextTickMs_, timeState_);
        nextTickMs_ += TickMs;
    }
    while (std::unique_ptr<MqttMessage> event = ApplicationEventQueue().PopFront()) ++eventsTaken_;
}

size_t HotPathServer::ScheduledEntries() const { return ScheduledTransmissions().Size(); }
