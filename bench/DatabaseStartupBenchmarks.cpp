// Google Benchmark cases of the database's part of start-up, for disk files of
// 10 and 100 MB, with the page cache dropped before each run (cold, as after
// a gateway's boot; needs root) or kept (warm, as after a restart):
//   DatabaseLoad           the load alone: the disk file copied page by page
//                          into the work copy, as SqlDb does;
//   DatabaseCheckThenLoad  SQLite's quick check of the disk file, then the load
//                          (how start-up checked the file before);
//   DatabaseLoadAndCheck   SqlDb's open: the load, then the quick check of the
//                          work copy;
//   ServerDatabaseOpen     all that start-up waits for (OpenServerDatabase):
//                          the open, the schema check and the stored DevAddrs
//                          read into memory.
// The disk files lie in NIMBRA_BENCH_FOLDER (default /var/tmp), on a disk,
// the work copy in /dev/shm, the RAM file system /var/run is on the gateway.
// Arguments: size in MB, cold (1) or warm (0).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "Database/LoraDatabase.h"
#include "Database/SqlDb.h"
#include "NetworkServer/ServerDatabase.h"
#include "Vdr/Logger.h"

namespace {

// Devices (with sessions) per MB of database; uplink records fill the rest.
constexpr int64_t DevicesPerMegabyte = 500;

std::string Folder(const char* variable, const char* fallback) {
    const char* set = std::getenv(variable);
    return set != nullptr ? set : fallback;
}

void Exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error != nullptr ? error : "";
        sqlite3_free(error);
        throw std::runtime_error("fixture SQL failed: " + message);
    }
}

// Disk files of the sizes asked for, made once per run with the server's
// schema and removed at its end.
class DiskFiles {
public:
    DiskFiles() : folder_(Folder("NIMBRA_BENCH_FOLDER", "/var/tmp") + "/nimbra-startup-" + std::to_string(getpid())) {
        std::filesystem::create_directories(folder_);
    }
    ~DiskFiles() { std::filesystem::remove_all(folder_); }

    const std::string& Get(int64_t megabytes) {
        auto found = files_.find(megabytes);
        if (found != files_.end()) return found->second;
        const std::string path = folder_ + "/disk-" + std::to_string(megabytes) + "mb.db";
        Make(path, megabytes);
        return files_[megabytes] = path;
    }

private:
    // The server's database, saved by the server: the schema at its latest
    // version, in incremental auto-vacuum mode.
    void Make(const std::string& path, int64_t megabytes) {
        const std::string work = folder_ + "/make";
        std::filesystem::create_directories(work);
        {
            LoraDatabase database(path, work);
            database.Initialize();
            if (database.Backup(true) != SQLITE_OK) throw std::runtime_error("no database saved");
        }
        std::filesystem::remove_all(work);
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + path);
        const int64_t devices = megabytes * DevicesPerMegabyte;
        Exec(db, "BEGIN;"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(devices) +
                     ") INSERT INTO end_devices (device_eui, created_at) SELECT printf('%016x', 36028797018963968 + i), "
                     "'2026-01-01T00:00:00Z' FROM n;"
                     "INSERT INTO sessions (device_id, join_eui, app_eui, dev_addr, net_id, app_senc_key, "
                     "fnwk_sint_key, snwk_sint_key, nwk_senc_key, up_counter, nwk_down_counter, created_at) "
                     "SELECT id, '0011223344556677', '0011223344556677', id, 0, lower(hex(randomblob(16))), "
                     "lower(hex(randomblob(16))), lower(hex(randomblob(16))), lower(hex(randomblob(16))), 0, 0, "
                     "'2026-01-01T00:00:00Z' FROM end_devices;"
                     "COMMIT;");
        const int64_t target = megabytes * 1024 * 1024;
        for (int64_t batch = 0; FileSize(path) < target; ++batch) {
            Exec(db, "BEGIN;"
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
                     "INSERT INTO uplink_packets (device_id, gateway_id, session_id, protocol_version, rx_time, tmst, "
                     "frequency, channel, rf_chain, modulation, datarate, coderate, rssi, snr, data_size, "
                     "major_version, message_type, dev_addr, control, counter, commands, port, data, mic, created_at) "
                     "SELECT i % " + std::to_string(devices) + " + 1, 1, i % " + std::to_string(devices) +
                         " + 1, 2, '2026-01-01T00:00:00.000000Z', abs(random() % 4294967296), 868.1, 0, 0, 'LORA', "
                         "'SF7BW125', '4/5', -60, 7.5, 12, 0, 2, i % " + std::to_string(devices) +
                         " + 1, 0, " + std::to_string(batch) + " * 20000 + i, '', 1, "
                         "lower(hex(randomblob(12))), lower(hex(randomblob(4))), '2026-01-01T00:00:00Z' FROM n;"
                         "COMMIT;");
        }
        sqlite3_close(db);
    }

    static int64_t FileSize(const std::string& path) {
        return static_cast<int64_t>(std::filesystem::file_size(path));
    }

    std::string folder_;
    std::map<int64_t, std::string> files_;
};

DiskFiles& Files() {
    static DiskFiles files;
    return files;
}

// The run directory of the work copy, empty before each run as after a boot.
class RunDirectory {
public:
    RunDirectory() : path_(Folder("NIMBRA_BENCH_RUN_FOLDER", "/dev/shm") + "/nimbra-run-" + std::to_string(getpid())) {}
    ~RunDirectory() { std::filesystem::remove_all(path_); }
    const std::string& Fresh() {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_ + "/lora");
        return path_;
    }

private:
    std::string path_;
};

bool DropPageCache() {
    sync();
    std::ofstream drop("/proc/sys/vm/drop_caches");
    drop << "3" << std::endl;
    return drop.good();
}

// The load as SqlDb makes it, without the check.
void LoadAlone(const std::string& diskPath, const std::string& runDirectory) {
    sqlite3* work = nullptr;
    sqlite3* disk = nullptr;
    const std::string workPath = runDirectory + "/lora/nimbra.db";
    if (sqlite3_open_v2(workPath.c_str(), &work, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(work, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;",
                     nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_open(diskPath.c_str(), &disk) != SQLITE_OK)
        throw std::runtime_error("cannot open the databases");
    sqlite3_backup* backup = sqlite3_backup_init(work, "main", disk, "main");
    const int32_t step = backup != nullptr ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    sqlite3_close(disk);
    sqlite3_close(work);
    if (step != SQLITE_DONE) throw std::runtime_error("load failed");
}

// SQLite's quick check of the disk file.
void CheckDiskFile(const std::string& diskPath) {
    sqlite3* disk = nullptr;
    sqlite3_stmt* statement = nullptr;
    std::string first;
    if (sqlite3_open_v2(diskPath.c_str(), &disk, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(disk, "PRAGMA quick_check;", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(disk);
    if (first != "ok") throw std::runtime_error("disk file not whole");
}

template <typename Start>
void StartUp(benchmark::State& state, Start start) {
    VDR::Logger::setup(VDR::Logger::PRINT_NONE);
    const std::string& diskPath = Files().Get(state.range(0));
    const bool cold = state.range(1) != 0;
    RunDirectory run;
    start(diskPath, run.Fresh());  // warms the cache for the warm runs
    for (auto _ : state) {
        state.PauseTiming();
        const std::string& runDirectory = run.Fresh();
        if (cold && !DropPageCache()) {
            state.SkipWithError("cold runs need root to drop the page cache");
            break;
        }
        state.ResumeTiming();
        start(diskPath, runDirectory);
    }
    state.counters["MB"] = static_cast<double>(std::filesystem::file_size(diskPath)) / (1024 * 1024);
}

void DatabaseLoad(benchmark::State& state) { StartUp(state, LoadAlone); }

void DatabaseCheckThenLoad(benchmark::State& state) {
    StartUp(state, [](const std::string& diskPath, const std::string& runDirectory) {
        CheckDiskFile(diskPath);
        LoadAlone(diskPath, runDirectory);
    });
}

void DatabaseLoadAndCheck(benchmark::State& state) {
    StartUp(state, [](const std::string& diskPath, const std::string& runDirectory) {
        SqlDb db(diskPath, runDirectory);
        if (!db.IsOpen()) throw std::runtime_error("not opened: " + db.DamagedFileProblem());
    });
}

void ServerDatabaseOpen(benchmark::State& state) {
    StartUp(state, [](const std::string& diskPath, const std::string& runDirectory) {
        if (!OpenServerDatabase(diskPath, runDirectory)) throw std::runtime_error("not opened");
        CloseServerDatabase();
    });
}

void Sizes(benchmark::internal::Benchmark* benchmark) {
    for (int64_t cold : {1, 0})
        for (int64_t megabytes : {10, 100}) benchmark->Args({megabytes, cold});
    benchmark->ArgNames({"MB", "cold"})->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(DatabaseLoad)->Apply(Sizes);
BENCHMARK(DatabaseCheckThenLoad)->Apply(Sizes);
BENCHMARK(DatabaseLoadAndCheck)->Apply(Sizes);
BENCHMARK(ServerDatabaseOpen)->Apply(Sizes);

}  // namespace
