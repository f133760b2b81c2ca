// Google Benchmark cases of joins on a range of 2^20 DevAddrs that stored
// sessions fill, through the server's join road in this process (see
// HotPathServer.h): a join refused because the range is full, and a join that
// gets the one address left free.

#include <benchmark/benchmark.h>

#include <json/json.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "Device/DeviceMemoryList.h"
#include "HotPathServer.h"
#include "Utilities/Configuration.h"

namespace {

constexpr uint32_t RangeSize = 1u << 20;
// The NwkAddrs 1 to 2^20 (the server's NetID is 000000: NwkID 0).
constexpr uint32_t FirstAddress = 1;
constexpr uint32_t LastAddress = RangeSize;
// The one address no session holds in the second case.
constexpr uint32_t FreeAddress = 0x54321;

// A server without listed devices whose range 1..2^20 stored sessions fill,
// but for `free` (0: none).
HotPathServer::Settings EmptyServer() {
    HotPathServer::Settings settings;
    settings.devices = 0;
    return settings;
}

void FillRange(uint32_t free) {
    {
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        Json::Value& range = ConfigurationDocument()["addressRange"];
        range["start"] = "00000001";
        range["end"] = "00100000";
    }
    SqlDb::Client client(&ProcessDatabase()->GetSqlDb());
    if (!client.Execute("WITH RECURSIVE n(a) AS (SELECT ? UNION ALL SELECT a + 1 FROM n WHERE a < ?) "
                        "INSERT INTO sessions (device_id, dev_addr, created_at) SELECT 0, a, 'now' FROM n "
                        "WHERE a != ?;",
                        false, {FirstAddress, LastAddress, free}))
        throw std::runtime_error("sessions not stored");
}

// Join requests of new devices, made outside the timed part.
std::vector<std::vector<uint8_t>> JoinRequests(HotPathServer& server, size_t count) {
    std::vector<std::vector<uint8_t>> requests;
    for (size_t i = 0; i < count; ++i) requests.push_back(server.NextJoinRequest());
    return requests;
}

// Datagram in -> key, MIC -> no address: refused at once.
void JoinOnFullRange(benchmark::State& state) {
    HotPathServer server(EmptyServer());
    FillRange(0);
    const std::vector<std::vector<uint8_t>> requests = JoinRequests(server, 200);
    size_t next = 0;
    for (auto _ : state) {
        server.ReceiveUplink(requests[next++ % requests.size()]);
        server.Housekeeping();
    }
    if (Devices().Count() != 0) state.SkipWithError("a join on the full range was accepted");
}
BENCHMARK(JoinOnFullRange)->Unit(benchmark::kMillisecond)->Iterations(200);

// Datagram in -> the one free address -> session stored, accept scheduled.
// Between iterations the device is deleted again, its address with it.
void JoinTakesTheLastFreeAddress(benchmark::State& state) {
    HotPathServer server(EmptyServer());
    FillRange(FreeAddress);
    const std::vector<std::vector<uint8_t>> requests = JoinRequests(server, 200);
    size_t next = 0;
    for (auto _ : state) {
        server.ReceiveUplink(requests[next++ % requests.size()]);
        server.Housekeeping();
        state.PauseTiming();
        bool removed;
        {
            std::lock_guard<std::mutex> guard(Devices().ListMutex());
            removed = Devices().Remove(FreeAddress, true);
        }
        if (!removed) state.SkipWithError("the join did not get the free address");
        state.ResumeTiming();
    }
}
BENCHMARK(JoinTakesTheLastFreeAddress)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
