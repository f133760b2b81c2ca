// Google Benchmark cases of the server's hot path, in process (see
// HotPathServer.h): a data uplink from its datagram to its queued events, a
// join request to its scheduled accept, the downlink frame of a due answer,
// and the device list's load from the database.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "Device/DeviceMemoryList.h"
#include "Gateway/ScheduledTransmissionList.h"
#include "HotPathServer.h"

namespace {

constexpr size_t Batch = 4096;

HotPathServer::Settings SettingsOf(const benchmark::State& state) {
    HotPathServer::Settings settings;
    settings.reducedPacketUpdates = state.range(0) != 0;
    return settings;
}

// Datagrams are made in batches outside the timed part.
template <typename Make>
void Refill(benchmark::State& state, std::vector<std::vector<uint8_t>>& batch, size_t& used, Make make) {
    if (used < batch.size()) return;
    state.PauseTiming();
    batch.clear();
    for (size_t i = 0; i < Batch; ++i) batch.push_back(make());
    used = 0;
    state.ResumeTiming();
}

// Datagram in -> MIC -> decrypt -> events queued, with the time thread's and
// the event consumer's share of each uplink. Argument: reducedPacketUpdates.
void UplinkToEvent(benchmark::State& state) {
    HotPathServer server(SettingsOf(state));
    std::vector<std::vector<uint8_t>> batch;
    size_t used = 0;
    for (auto _ : state) {
        Refill(state, batch, used, [&] { return server.NextUplink(false); });
        server.ReceiveUplink(batch[used++]);
        server.Housekeeping();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["scheduled"] = static_cast<double>(server.ScheduledEntries());
}
BENCHMARK(UplinkToEvent)->Arg(0)->Arg(1)->ArgName("reduced")->Unit(benchmark::kMicrosecond);

// Confirmed uplinks: each answer is planned, handed over when due and sent
// as a PULL_RESP with its generated frame.
void ConfirmedUplinkToAck(benchmark::State& state) {
    HotPathServer server(SettingsOf(state));
    std::vector<std::vector<uint8_t>> batch;
    size_t used = 0;
    for (auto _ : state) {
        Refill(state, batch, used, [&] { return server.NextUplink(true); });
        server.ReceiveUplink(batch[used++]);
        server.Housekeeping();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ConfirmedUplinkToAck)->Arg(0)->ArgName("reduced")->Unit(benchmark::kMicrosecond);

// A join request of a new device: key lookup, MIC, new session stored,
// join accept built and scheduled.
void JoinRequestToAccept(benchmark::State& state) {
    HotPathServer::Settings settings = SettingsOf(state);
    settings.devices = 1000;
    HotPathServer server(settings);
    std::vector<std::vector<uint8_t>> batch;
    size_t used = 0;
    for (auto _ : state) {
        Refill(state, batch, used, [&] { return server.NextJoinRequest(); });
        server.ReceiveUplink(batch[used++]);
        server.Housekeeping();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(JoinRequestToAccept)->Arg(0)->ArgName("reduced")->Unit(benchmark::kMicrosecond)->Iterations(4000);

// Start-up: 10,000 stored devices into the device list.
void DeviceListLoad(benchmark::State& state) {
    HotPathServer::Settings settings;
    settings.devices = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        HotPathServer server(settings);
        state.SetIterationTime(server.DeviceLoadSeconds());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(DeviceListLoad)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
