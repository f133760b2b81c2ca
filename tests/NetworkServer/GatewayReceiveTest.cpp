#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "NetworkServer/GatewayReceive.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Support/FreePort.h"
#include "Support/WaitUntil.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/UdpSocket.h"

namespace {

bool Active() { return true; }

// Runs the upstream loop on a free port with a slow datagram handler, so that
// a burst needs more workers than the pool has slots. The datagram "hold" is
// held by its worker until the test releases it.
class GatewayReceiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = FreeUdpPort();
        ConfigurationDocument() = Json::Value(Json::objectValue);
        ConfigurationDocument()["udp"]["upstreamPort"] = port_;
        NodeRole::InstallActiveQuery(&Active);
        StopFlag = false;
        Subsystems().processDatagram = [this](const uint8_t* first, const uint8_t* last, const sockaddr_in&,
                                              uint64_t) {
            int now = ++running_;
            int seen = peak_.load();
            while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
            }
            const std::string datagram(reinterpret_cast<const char*>(first), static_cast<size_t>(last - first));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++received_[datagram];
                if (datagram == Hold) released_.wait_for(lock, std::chrono::seconds(20), [this] { return free_; });
            }
            --running_;
        };
        AllocateWorkerPool(5);
        loop_ = std::thread([] { GatewayReceive(); });
    }
    void TearDown() override {
        Release();
        StopFlag = true;
        loop_.join();
        WaitUntil([this] { return running_ == 0; }, WorkerEvent);
        Subsystems().processDatagram = nullptr;
        NodeRole::InstallActiveQuery(nullptr);
        StopFlag = false;
    }
    size_t Total() {
        std::lock_guard<std::mutex> guard(mutex_);
        size_t total = 0;
        for (const auto& entry : received_)
            if (entry.first != Probe) total += static_cast<size_t>(entry.second);
        return total;
    }
    bool Seen(const std::string& datagram) {
        std::lock_guard<std::mutex> guard(mutex_);
        return received_.count(datagram) != 0;
    }
    bool ProbeSeen() { return Seen(Probe); }
    void Release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            free_ = true;
        }
        released_.notify_all();
    }

    // Sends to the loop's port.
    void Send(UdpSocket& forwarder, const std::string& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port_);
        ASSERT_TRUE(forwarder.Send(to, reinterpret_cast<const uint8_t*>(datagram.data()),
                                   static_cast<uint16_t>(datagram.size())));
    }
    // Probes until the loop has bound its socket and handled one (a slow or
    // emulated host may take longer than any fixed pause), then until every
    // worker is idle again.
    void WaitUntilServing(UdpSocket& forwarder) {
        ASSERT_TRUE(WaitUntil(
            [&] {
                Send(forwarder, Probe);
                return ProbeSeen();
            },
            WorkerEvent, std::chrono::milliseconds(50)))
            << "the loop never received";
        ASSERT_TRUE(WaitUntil([this] { return running_ == 0; }, WorkerEvent));
    }

    // The bound of a wait for what the loop or a worker does.
    static constexpr std::chrono::seconds WorkerEvent{10};

    // Sent until the loop has bound its socket; not counted with the burst.
    static constexpr const char* Probe = "probe";
    static constexpr const char* Hold = "hold";

    uint16_t port_ = 0;
    std::thread loop_;
    std::mutex mutex_;
    std::map<std::string, int> received_;
    std::condition_variable released_;
    bool free_ = false;
    std::atomic<int> running_{0};
    std::atomic<int> peak_{0};
};

TEST_F(GatewayReceiveTest, BurstOf20DatagramsIsProcessedWholeThroughFiveWorkerSlots) {
    UdpSocket forwarder;
    ASSERT_TRUE(forwarder.Open(0, 0, "127.0.0.1"));
    WaitUntilServing(forwarder);
    peak_ = 0;
    for (int i = 0; i < 20; ++i) Send(forwarder, "datagram-" + std::to_string(i));
    WaitUntil([this] { return Total() >= 20; }, WorkerEvent);

    std::lock_guard<std::mutex> guard(mutex_);
    received_.erase(Probe);
    ASSERT_EQ(received_.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(received_["datagram-" + std::to_string(i)], 1) << i;
    EXPECT_GT(peak_.load(), 1);
    EXPECT_LE(peak_.load(), 5);
}

// A worker handling a datagram may wait (for its turn in the uplink order, or
// for housekeeping): a datagram read meanwhile on a quiet gateway wakes a
// sleeping worker once it has waited a moment, instead of waiting for the
// busy one.
TEST_F(GatewayReceiveTest, DatagramReadWhileTheAwakeWorkerIsBusyIsTakenByAnother) {
    UdpSocket forwarder;
    ASSERT_TRUE(forwarder.Open(0, 0, "127.0.0.1"));
    WaitUntilServing(forwarder);
    Send(forwarder, Hold);
    ASSERT_TRUE(WaitUntil([this] { return Seen(Hold); }, WorkerEvent));

    Send(forwarder, "next");
    EXPECT_TRUE(WaitUntil([this] { return Seen("next"); }, WorkerEvent)) << "the datagram waited for the busy worker";
    EXPECT_EQ(running_.load(), 1);
    Release();
}

}  // namespace
