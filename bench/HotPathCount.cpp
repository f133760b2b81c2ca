// nimbra_hot_path_count: runs a fixed number of uplinks through the in-process
// hot path (HotPathServer), for instruction and system call counts under
// callgrind. bench/uplink_count.py runs it so and divides by the uplinks:
//
//   valgrind --tool=callgrind --collect-systime=nsec --collect-atstart=no
//       --toggle-collect=CountedUplinks
//       build/bench/nimbra_hot_path_count --uplinks 3000 --devices 2000 --rate 1500
//
// (one command line; at 1,500/s a device's uplinks are 1.33 s apart, past
// the quiet period, so that each plans its answer as under the load tool)
//
// CountedUplinks holds everything an uplink costs in the server after the
// warm-up: the road from datagram to queued events (ReceiveUplink) and what
// follows it on the time thread and the event consumer (Housekeeping), the
// packet records' batches included; the records still queued at its end are
// written inside it, the warm-up's before it. Warm-up uplinks (one per
// device, through ReceiveWarmUpUplink) run first and are not counted. Toggling
// on 'HotPathServer::ReceiveUplink*' alone gives the road.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Database/NetworkStatistics.h"
#include "Database/ProcessDatabase.h"
#include "HotPathServer.h"

namespace {

// `count` uplinks, each followed by what follows it elsewhere in the server;
// a share `confirmedShare` of them confirmed.
void RunUplinks(HotPathServer& server, uint32_t count, double confirmedShare, bool warmUp) {
    double confirmed = 0.0;
    for (uint32_t i = 0; i < count; ++i) {
        confirmed += confirmedShare;
        const bool isConfirmed = confirmed >= 1.0;
        if (isConfirmed) confirmed -= 1.0;
        const std::vector<uint8_t> datagram = server.NextUplink(isConfirmed);
        if (warmUp)
            server.ReceiveWarmUpUplink(datagram);
        else
            server.ReceiveUplink(datagram);
        server.Housekeeping();
    }
}

}  // namespace

// Not inlined, so that callgrind can collect it alone.
__attribute__((noinline)) void CountedUplinks(HotPathServer& server, uint32_t count, double confirmedShare) {
    RunUplinks(server, count, confirmedShare, false);
    DbWriteQueuedRecords();
}

int main(int argc, char** argv) {
    HotPathServer::Settings settings;
    uint32_t uplinks = 20000;
    double confirmedShare = 0.0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--reduced") {
            settings.reducedPacketUpdates = true;
        } else if (option == "--uplinks" && value) {
            uplinks = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
            ++i;
        } else if (option == "--devices" && value) {
            settings.devices = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
            ++i;
        } else if (option == "--rate" && value) {
            settings.uplinksPerSecond = std::strtod(value, nullptr);
            ++i;
        } else if (option == "--confirmed" && value) {
            confirmedShare = std::strtod(value, nullptr);
            ++i;
        } else if (option == "--log-level" && value) {
            settings.logLevel = static_cast<int32_t>(std::strtol(value, nullptr, 10));
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--uplinks N] [--devices D] [--rate R] [--confirmed P] [--reduced] "
                         "[--log-level L]\n",
                         argv[0]);
            return 2;
        }
    }
    HotPathServer server(settings);
    RunUplinks(server, settings.devices, confirmedShare, true);
    DbWriteQueuedRecords();
    const uint64_t before = server.EventsTaken();
    const auto start = std::chrono::steady_clock::now();
    CountedUplinks(server, uplinks, confirmedShare);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("uplinks %u in %.3f s (%.1f us each), events %llu, device list load %.3f s, scheduled entries %zu\n",
                uplinks, seconds, seconds * 1e6 / uplinks, static_cast<unsigned long long>(server.EventsTaken() - before),
                server.DeviceLoadSeconds(), server.ScheduledEntries());
    std::printf("answers planned in RX1 %llu, RX2 %llu; sent %llu (RX1 %llu, RX2 %llu), dropped %llu\n",
                static_cast<unsigned long long>(networkStatistics.pkts_1st_wnd.load()),
                static_cast<unsigned long long>(networkStatistics.pkts_2nd_wnd.load()),
                static_cast<unsigned long long>(networkStatistics.tx_pkts.load()),
                static_cast<unsigned long long>(networkStatistics.tx_1st_wnd.load()),
                static_cast<unsigned long long>(networkStatistics.tx_2nd_wnd.load()),
                static_cast<unsigned long long>(networkStatistics.pkts_dropped.load()));
    return 0;
}
