// The uplink order: datagrams, each on a thread of its own as on a receive
// worker, entered in arrival order and started in another order; every
// device's data uplinks must take their turns in arrival order, and frames of
// other devices must not wait for them.

#include "Gateway/UplinkOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t A = 0x26011001;
constexpr uint32_t B = 0x26011002;
constexpr uint32_t C = 0x26011003;
// Bounds every wait of a test: a wait that takes longer is a failure.
constexpr auto Patience = std::chrono::seconds(20);

// A flag that threads wait for.
class Signal {
public:
    void Raise() {
        std::lock_guard<std::mutex> guard(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool Wait(std::chrono::milliseconds bound = std::chrono::duration_cast<std::chrono::milliseconds>(Patience)) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, bound, [this] { return raised_; });
    }
    bool Raised() {
        std::lock_guard<std::mutex> guard(mutex_);
        return raised_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// One datagram as a worker handles it.
struct Datagram {
    // The DevAddrs of its data uplinks, in its order.
    std::vector<uint32_t> devAddrs;
    // False: it leaves without announcing (a PULL_DATA, a body that does not parse).
    bool announces = true;
    // Its first `refused` uplinks are refused before their turn (a bad field,
    // an unknown gateway): announced, never handed on.
    size_t refused = 0;
};

struct Turn {
    uint32_t devAddr;
    size_t datagram;
    size_t frame;
};

// The turns taken, in the order they were taken.
class TurnLog {
public:
    void Add(const Turn& turn) {
        std::lock_guard<std::mutex> guard(mutex_);
        turns_.push_back(turn);
    }
    std::vector<Turn> Turns() {
        std::lock_guard<std::mutex> guard(mutex_);
        return turns_;
    }

private:
    std::mutex mutex_;
    std::vector<Turn> turns_;
};

// Runs the datagrams on threads of their own after entering them in their
// order; `start` raises each datagram's start signal. Returns the turns once
// every thread has finished; a run that does not finish in time fails and is
// ended by letting every place go.
std::vector<Turn> RunWorkers(const std::vector<Datagram>& datagrams,
                             const std::function<void(std::vector<Signal>&)>& start,
                             const std::function<void()>& pause = [] {}) {
    UplinkOrder order;
    TurnLog log;
    std::vector<UplinkOrder::Place> places;
    for (size_t i = 0; i < datagrams.size(); ++i) places.push_back(order.Enter());
    std::vector<Signal> go(datagrams.size());
    std::vector<Signal> finished(datagrams.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < datagrams.size(); ++i) {
        threads.emplace_back([&, i] {
            const Datagram& datagram = datagrams[i];
            if (go[i].Wait()) {
                if (datagram.announces) order.Announce(places[i], datagram.devAddrs);
                for (size_t frame = datagram.refused; datagram.announces && frame < datagram.devAddrs.size(); ++frame) {
                    const uint32_t devAddr = datagram.devAddrs[frame];
                    order.AwaitTurn(places[i], devAddr);
                    log.Add({devAddr, i, frame});
                    pause();
                    order.Release(places[i], devAddr);
                }
            }
            order.Leave(places[i]);
            finished[i].Raise();
        });
    }
    start(go);
    bool allFinished = true;
    for (size_t i = 0; i < datagrams.size(); ++i) allFinished = finished[i].Wait() && allFinished;
    EXPECT_TRUE(allFinished) << "a turn was never given";
    if (!allFinished) {
        for (Signal& signal : go) signal.Raise();
        for (UplinkOrder::Place place : places) order.Leave(place);
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(order.OpenPlaces(), 0u);
    return log.Turns();
}

// Every uplink that was handed on took one turn, and each device's turns
// came in arrival order (datagram, then frame within it).
void ExpectArrivalOrderPerDevice(const std::vector<Datagram>& datagrams, const std::vector<Turn>& turns) {
    size_t handedOn = 0;
    for (const Datagram& datagram : datagrams)
        if (datagram.announces) handedOn += datagram.devAddrs.size() - datagram.refused;
    EXPECT_EQ(turns.size(), handedOn);
    for (uint32_t devAddr : {A, B, C}) {
        std::vector<std::pair<size_t, size_t>> taken;
        for (const Turn& turn : turns)
            if (turn.devAddr == devAddr) taken.emplace_back(turn.datagram, turn.frame);
        EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end())) << "device " << std::hex << devAddr;
    }
}

struct Interleaving {
    const char* name;
    std::vector<Datagram> datagrams;
    // The order in which the workers start: each announces before the next starts.
    std::vector<size_t> startOrder;
};

class UplinkOrderInterleavingTest : public ::testing::TestWithParam<Interleaving> {};

TEST_P(UplinkOrderInterleavingTest, EachDevicesUplinksTakeTheirTurnsInArrivalOrder) {
    const Interleaving& c = GetParam();
    const std::vector<Turn> turns = RunWorkers(c.datagrams, [&](std::vector<Signal>& go) {
        for (size_t index : c.startOrder) {
            go[index].Raise();
            // The next worker starts once this one has had time to take a
            // turn that is not its own.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    ExpectArrivalOrderPerDevice(c.datagrams, turns);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, UplinkOrderInterleavingTest,
    ::testing::Values(
        Interleaving{"ThreeUplinksStartedInArrivalOrder", {{{A}}, {{A}}, {{A}}}, {0, 1, 2}},
        Interleaving{"ThreeUplinksLatestStartedFirst", {{{A}}, {{A}}, {{A}}}, {2, 1, 0}},
        Interleaving{"EightUplinksFromTwoGatewaysInShuffledStart",
                     {{{A}}, {{A}}, {{A}}, {{A}}, {{A}}, {{A}}, {{A}}, {{A}}},
                     {5, 7, 1, 6, 0, 3, 2, 4}},
        Interleaving{"TwoUplinksOfOneDeviceInOneDatagram", {{{A, A}}, {{A}}}, {1, 0}},
        Interleaving{"TwoDevicesInterleaved", {{{A}}, {{B}}, {{A}}, {{B}}}, {3, 2, 1, 0}},
        Interleaving{"SeveralDevicesInOneDatagram", {{{A, B, C}}, {{B}}, {{C, A}}}, {2, 1, 0}},
        Interleaving{"DatagramWithoutUplinksLeavesWithoutAnnouncing",
                     {{{}, false}, {{A}}, {{A}}}, {2, 1, 0}},
        Interleaving{"BodyWithoutDataUplinksAnnouncesNone", {{{}}, {{A}}, {{A}}}, {2, 0, 1}},
        Interleaving{"AnnouncedUplinkRefusedBeforeItsTurn", {{{A}, true, 1}, {{A}}}, {1, 0}},
        Interleaving{"OtherDeviceBetweenUplinksOfOne", {{{A}}, {{B}}, {{A}}, {{A}}}, {1, 3, 0, 2}}),
    [](const ::testing::TestParamInfo<Interleaving>& info) { return std::string(info.param.name); });

TEST(UplinkOrderTest, ManyWorkersStartedAtOnceKeepEachDevicesOrder) {
    std::mt19937 random(64);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<Datagram> datagrams(20);
        const uint32_t devices[] = {A, B, C};
        for (Datagram& datagram : datagrams) {
            const size_t frames = random() % 3;
            for (size_t i = 0; i < frames; ++i) datagram.devAddrs.push_back(devices[random() % 3]);
            datagram.announces = random() % 8 != 0;
        }
        const std::vector<Turn> turns = RunWorkers(
            datagrams,
            [](std::vector<Signal>& go) {
                for (Signal& signal : go) signal.Raise();
            },
            [] { std::this_thread::yield(); });
        ExpectArrivalOrderPerDevice(datagrams, turns);
    }
}

TEST(UplinkOrderTest, OtherDevicesUplinkGoesWhileAnEarlierOneIsChecked) {
    UplinkOrder order;
    const UplinkOrder::Place first = order.Enter();
    const UplinkOrder::Place second = order.Enter();
    order.Announce(first, {A});
    order.AwaitTurn(first, A);
    // The first datagram's uplink of A is being checked; B's does not wait for it.
    Signal checked;
    std::thread other([&] {
        order.Announce(second, {B});
        order.AwaitTurn(second, B);
        checked.Raise();
        order.Release(second, B);
        order.Leave(second);
    });
    EXPECT_TRUE(checked.Wait());
    order.Release(first, A);
    order.Leave(first);
    other.join();
}

TEST(UplinkOrderTest, UplinkWaitsUntilEveryEarlierDatagramHasAnnouncedAndNoLonger) {
    UplinkOrder order;
    const UplinkOrder::Place first = order.Enter();
    const UplinkOrder::Place second = order.Enter();
    Signal checked;
    std::thread later([&] {
        order.Announce(second, {B});
        order.AwaitTurn(second, B);
        checked.Raise();
        order.Release(second, B);
        order.Leave(second);
    });
    // The first body may still carry an uplink of B: the second waits.
    EXPECT_FALSE(checked.Wait(std::chrono::milliseconds(100)));
    // It carries one of A only, still to be checked: the second goes on.
    order.Announce(first, {A});
    EXPECT_TRUE(checked.Wait());
    later.join();
    order.Leave(first);
    EXPECT_EQ(order.OpenPlaces(), 0u);
}

TEST(UplinkOrderTest, ThreadWithoutPlaceNeverWaitsAndWorkerThreadsWaitForEarlierPlaces) {
    UplinkOrder order;
    Signal announced;
    Signal leave;
    std::thread earlier([&] {
        HeldPlace place(order);
        AnnounceDataUplinks({A});
        announced.Raise();
        leave.Wait();
    });
    ASSERT_TRUE(announced.Wait());
    // A thread that holds no place (the downstream loop, a direct caller) takes no turn.
    { DeviceTurn turn(A); }

    Signal checked;
    std::thread later([&] {
        HeldPlace place(order);
        AnnounceDataUplinks({A});
        DeviceTurn turn(A);
        checked.Raise();
    });
    EXPECT_FALSE(checked.Wait(std::chrono::milliseconds(100)));
    // The earlier worker ends without handing its uplink on: its place goes.
    leave.Raise();
    EXPECT_TRUE(checked.Wait());
    earlier.join();
    later.join();
    EXPECT_EQ(order.OpenPlaces(), 0u);
}

}  // namespace
