// Runs the server's storage through starts as the server does, for tests
// that kill it at a chosen file operation (Support/FileOperationRecorder.c
// preloaded; Support/StorageDriver.h runs it). Each start runs in a process
// forked for it, so that thousands of them cost no program load each: the
// database opened as start-up opens it (going on with a work copy a killed
// server left, or loading the disk file, and the schema), rows stored and
// acknowledged, stepped saves (the periodic save, the console's backup), and
// the stop with its final save.
//
// Standard input gives one start a line, its fields separated by tabs:
// "<disk file> <run directory> <server log> <operations log> <kill after>
// <last> <stepped saves>". The start's process begins the recorder's log and
// count afresh and says, on standard output, one line each: "holds <id>
// <origin>" for every row it found, "check <result>" for the integrity check
// of the database it serves, "ack <id> <origin>" once the statement that
// stored a row returned success, and "stopped" once the final save succeeded
// (or "refused <reason>" when the database could not be opened). Then this
// program says "ended killed" or "ended <exit status>".
//
// Before its stop a start makes as many stepped saves as it is told, at most
// two: the periodic save and then the console's backup, each after rows were
// stored. A row's origin is a number drawn by the start that stored it, so
// that a row of another start with the same id is told apart. A row stored
// while a save writes the disk file comes from the recorder's hook, so that
// it meets the same step of every run: after a file is made beside the disk
// file and after its first write (each a row longer than a page), and after
// each sync or rename of one. A "last" start (1) stores none during its final
// save, so that the disk file then holds every row. Each step is marked in
// the recorder's log.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Database/SqlDb.h"
#include "NetworkServer/ServerDatabase.h"
#include "Utilities/Exception.h"
#include "Vdr/Logger.h"

namespace {

// The rows the driver stores, in a table of its own beside the server's.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS stored_rows (id INTEGER PRIMARY KEY, origin INTEGER NOT NULL, pad BLOB NOT NULL);";
// Origins have their top bits set so that every row takes the same room
// whatever its origin, and every run the same file operations.
constexpr int64_t kOriginBits = int64_t{1} << 62;
// A row longer than a page, stored as a save begins to write, so that the
// work copy changes and grows by pages at its end while it is copied.
constexpr int64_t kGrowingRowBytes = 6000;
constexpr int64_t kRowBytes = 300;
// Rows stored between two steps.
constexpr int32_t kRowsBetweenSteps = 2;

using Begin = void (*)(const char* log, int64_t killAfter);
using Mark = void (*)(const char* text);
using Hook = void (*)(const char* operation, const char* path);
using SetHook = void (*)(Hook hook);

// The recorder's functions; null when it is not preloaded.
Begin begin = nullptr;
Mark mark = nullptr;
SetHook setHook = nullptr;

// One start, in the process forked for it.
struct Start {
    std::string diskPath;
    std::string runDirectory;
    std::string log;
    std::string operations;
    int64_t killAfter = 0;
    bool last = false;
    int32_t steppedSaves = 0;
};

std::string diskFolder;
int64_t nextId = 1;
int64_t origin = 0;
// Whether a save runs that rows meet (DuringSave), and the writes it made
// so far.
bool saving = false;
int32_t writesDuringSave = 0;
bool failed = false;

void Say(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) failed = true;
}

void Step(const char* name) {
    if (mark) mark(name);
}

SqlDb& Database() { return ProcessDatabase()->GetSqlDb(); }

// Stores one row of `bytes` and acknowledges it once its statement succeeded.
void Store(int64_t bytes) {
    SqlDb::Client client(&Database());
    const int64_t id = nextId++;
    if (client.Execute("INSERT INTO stored_rows (id, origin, pad) VALUES (?, ?, zeroblob(?));", false,
                       {SqlValue(id), SqlValue(origin), SqlValue(bytes)}))
        Say("ack " + std::to_string(id) + " " + std::to_string(origin));
    else
        failed = true;
}

bool InDiskFolder(const char* path) {
    return std::strncmp(path, diskFolder.c_str(), diskFolder.size()) == 0 && path[diskFolder.size()] == '/';
}

bool Is(const char* operation, std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (std::strcmp(operation, name) == 0) return true;
    return false;
}

// The recorder's hook: during a save, a row comes as another thread's would.
// It runs on the saving thread, so the save must hold no lock a statement
// takes while it changes a file beside the disk file.
void DuringSave(const char* operation, const char* path) {
    if (!saving || !InDiskFolder(path)) return;
    if (Is(operation, {"mkstemp", "create"})) {
        Store(kGrowingRowBytes);
    } else if (Is(operation, {"write", "pwrite", "writev"})) {
        if (++writesDuringSave == 1) Store(kGrowingRowBytes);
    } else if (Is(operation, {"fsync", "fdatasync", "rename"})) {
        Store(kRowBytes);
    }
}

void Serve() {
    for (int32_t row = 0; row < kRowsBetweenSteps; ++row) Store(kRowBytes);
}

// A save, with rows stored while it writes when `rowsMeanwhile`.
void Save(bool allAtOnce, bool rowsMeanwhile) {
    saving = rowsMeanwhile;
    writesDuringSave = 0;
    if (BackupServerDatabase(allAtOnce) != 0) failed = true;
    saving = false;
}

// Says which rows the start found and how the database's check went.
void Report() {
    SqlDb::Client rows(&Database());
    if (!rows.Execute("SELECT id, origin FROM stored_rows ORDER BY id;", true)) failed = true;
    while (rows.Next()) Say("holds " + rows.GetItem(0) + " " + rows.GetItem(1));
    SqlDb::Client last(&Database());
    if (last.Execute("SELECT coalesce(max(id), 0) + 1 FROM stored_rows;", true) && last.Next())
        nextId = std::stoll(last.GetItem(0));
    SqlDb::Client check(&Database());
    std::string result;
    if (check.Execute("PRAGMA integrity_check;", true))
        while (check.Next()) result += (result.empty() ? "" : "; ") + check.GetItem(0);
    Say("check " + result);
}

// The start, as the server's start-up, serving and closing sequence run the
// storage; the exit status.
int Run(const Start& start) {
    std::random_device entropy;
    origin = kOriginBits | ((static_cast<int64_t>(entropy()) << 30) ^ static_cast<int64_t>(entropy()));
    diskFolder = start.diskPath.substr(0, start.diskPath.rfind('/'));
    VDR::Logger::setup(VDR::Logger::PRINT_FILE, start.log);
    VDR::Logger::setPrintLevel(VDR::Logger::INFO_LEVEL);
    if (begin) begin(start.operations.c_str(), start.killAfter);
    if (setHook) setHook(&DuringSave);

    Step("start");
    try {
        if (!OpenServerDatabase(start.diskPath, start.runDirectory)) {
            Say("refused " + ServerDatabaseLoadProblem());
            return 1;
        }
    } catch (const Exception& error) {
        Say("refused " + error.message);
        return 1;
    }
    SqlDb::Client create(&Database());
    if (!create.Execute(kCreateTable, false)) failed = true;
    Report();

    Step("serve");
    Serve();
    constexpr const char* kSteppedSaves[] = {"periodic save", "console backup"};
    for (int32_t save = 0; save < start.steppedSaves && save < static_cast<int32_t>(std::size(kSteppedSaves)); ++save) {
        Step(kSteppedSaves[save]);
        Save(false, true);
        Step("serve");
        Serve();
    }

    // The closing sequence: the statistics, the final save, the database closed.
    Step("stop");
    SaveServerStatistics();
    Save(true, !start.last);
    CloseServerDatabase();
    if (failed) return 1;
    Say("stopped");
    return 0;
}

bool Parse(const std::string& line, Start& start) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) fields.push_back(field);
    if (fields.size() != 7) return false;
    start.diskPath = fields[0];
    start.runDirectory = fields[1];
    start.log = fields[2];
    start.operations = fields[3];
    start.killAfter = std::strtoll(fields[4].c_str(), nullptr, 10);
    start.last = fields[5] == "1";
    start.steppedSaves = static_cast<int32_t>(std::strtol(fields[6].c_str(), nullptr, 10));
    return true;
}

}  // namespace

int main() {
    *reinterpret_cast<void**>(&begin) = dlsym(RTLD_DEFAULT, "FileRecorderBegin");
    *reinterpret_cast<void**>(&mark) = dlsym(RTLD_DEFAULT, "FileRecorderMark");
    *reinterpret_cast<void**>(&setHook) = dlsym(RTLD_DEFAULT, "FileRecorderSetHook");
    for (std::string line; std::getline(std::cin, line);) {
        Start start;
        if (!Parse(line, start)) {
            std::fprintf(stderr, "not a start: %s\n", line.c_str());
            return 2;
        }
        const pid_t child = fork();
        if (child == 0) _exit(Run(start));
        int status = 0;
        while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const bool killed = child > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        Say(killed ? "ended killed"
                   : "ended " + std::to_string(child > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return 0;
}
