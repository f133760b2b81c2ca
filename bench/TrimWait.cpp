// nimbra_trim_wait: how long the uplink road waits for the database while a
// packet trim or a backup runs on another thread, in one process
// (HotPathServer, packet records on):
//
//   build/bench/nimbra_trim_wait [--rows N] [--keep K] [--devices D] [--confirmed P]
//
// It first sends N uplinks through the road, so the packet tables hold what
// the server gathers in N / rate seconds, then runs ILoraDatabase::TrimPackets(K)
// on a second thread while the main thread sends uplinks back to back, each
// followed by the time thread's work it causes (hand-over of due answers,
// which stores the downlink record, and the batch of packet records). The
// longest single uplink against the same without a trim is the wait for the
// database. The same again for ILoraDatabase::Backup(false) after N more
// uplinks, and for a save on a slow disk (--page-ms: each page it writes
// takes that long). Also prints this process's resident set around each.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Database/DatabaseSave.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "HotPathServer.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

uint64_t ResidentKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::char_traits<char>::length(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0) return std::strtoull(line.c_str() + length, nullptr, 10);
    return 0;
}

struct Options {
    uint32_t rows = 120000;
    int32_t keep = 100;
    double confirmedShare = 0.05;
    uint32_t pageMs = 1;
};

class Driver {
public:
    Driver(HotPathServer& server, double confirmedShare) : server_(server), share_(confirmedShare) {}

    // One uplink and the time thread's work it causes; its wall time in µs.
    int64_t Uplink() {
        credit_ += share_;
        const bool confirmed = credit_ >= 1.0;
        if (confirmed) credit_ -= 1.0;
        const std::vector<uint8_t> datagram = server_.NextUplink(confirmed);
        const auto start = SteadyClock::now();
        server_.ReceiveUplink(datagram);
        server_.Housekeeping();
        return std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count();
    }

    void Fill(uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) Uplink();
    }

    // Uplinks back to back while `work` runs on another thread (or `count`
    // uplinks without work).
    void Measure(const char* name, const std::function<void()>& work, uint32_t count = 0) {
        std::atomic<bool> done{work == nullptr};
        double workSeconds = 0.0;
        const uint64_t rssBefore = ResidentKb("VmRSS:");
        std::thread thread;
        if (work)
            thread = std::thread([&] {
                const auto start = SteadyClock::now();
                work();
                workSeconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
                done = true;
            });
        std::vector<int64_t> samplesUs;
        while (work ? !done.load() : samplesUs.size() < count) samplesUs.push_back(Uplink());
        if (thread.joinable()) thread.join();
        std::sort(samplesUs.begin(), samplesUs.end());
        auto at = [&](double share) {
            return samplesUs.empty() ? 0.0 : samplesUs[static_cast<size_t>(share * (samplesUs.size() - 1))] / 1000.0;
        };
        std::printf("%-18s %7.3f s  uplinks %6zu  p99 %6.2f  p99.9 %6.2f  longest %7.2f ms  RSS %llu -> %llu kB "
                    "(VmHWM %llu kB)\n",
                    name, workSeconds, samplesUs.size(), at(0.99), at(0.999), at(1.0),
                    static_cast<unsigned long long>(rssBefore), static_cast<unsigned long long>(ResidentKb("VmRSS:")),
                    static_cast<unsigned long long>(ResidentKb("VmHWM:")));
    }

private:
    HotPathServer& server_;
    double share_;
    double credit_ = 0.0;
};

bool ParseOptions(int argc, char** argv, HotPathServer::Settings& settings, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        if (option == "--rows")
            options.rows = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (option == "--keep")
            options.keep = static_cast<int32_t>(std::strtol(value, nullptr, 10));
        else if (option == "--devices")
            settings.devices = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else if (option == "--confirmed")
            options.confirmedShare = std::strtod(value, nullptr);
        else if (option == "--page-ms")
            options.pageMs = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        else
            return false;
    }
    return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
    HotPathServer::Settings settings;
    settings.uplinksPerSecond = 1000.0;
    Options options;
    if (!ParseOptions(argc, argv, settings, options)) {
        std::fprintf(stderr, "usage: %s [--rows N] [--keep K] [--devices D] [--confirmed P] [--page-ms M]\n",
                     argv[0]);
        return 2;
    }
    HotPathServer server(settings);
    ILoraDatabase& db = *ProcessDatabase();
    Driver driver(server, options.confirmedShare);
    for (uint32_t i = 0; i < settings.devices; ++i) server.ReceiveWarmUpUplink(server.NextUplink(false));

    driver.Measure("no housekeeping", nullptr, 20000);
    driver.Fill(options.rows);
    driver.Measure("TrimPackets", [&] { db.TrimPackets(options.keep); });
    driver.Fill(options.rows);
    driver.Measure("Backup(false)", [&] { db.Backup(false); });
    driver.Measure("TrimPackets again", [&] { db.TrimPackets(options.keep); });
    const uint32_t pageMs = options.pageMs;
    driver.Measure("slow-disk save", [&] {
        // Asked before each block the save writes.
        db.GetSqlDb().Save(false, [pageMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(pageMs * DatabaseSave::BlockPages));
            return false;
        });
        std::printf("slow-disk save: %s\n", db.GetSqlDb().LastSaves().lastSave.c_str());
    });
    return 0;
}
