#pragma once
// Starts of the server's storage, each killed after a chosen file operation
// or run to its stop: the storage driver program (Support/
// StorageDriverProgram.cpp, path in NIMBRA_STORAGE_DRIVER) with the file
// operation recorder preloaded (Support/FileOperationRecorder.c, path in
// NIMBRA_FILE_RECORDER_LIBRARY). One driver process serves the starts of a
// test one after the other; for each it reports what the start said, how it
// ended and the file operations it made, by step.

#include <sys/types.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

// A stored row: its id and the origin the start that stored it drew.
using StoredRow = std::pair<int64_t, int64_t>;
using StoredRows = std::set<StoredRow>;

// A few rows as text, for messages.
std::string RowsText(const StoredRows& rows);

// One recorded file operation.
struct FileOperation {
    // Numbered from 1 among those that succeeded; 0 for one that failed.
    int64_t index = 0;
    std::string step;
    std::string name;
    std::string path;
    // A rename's or link's new name; "" for others.
    std::string second;

    // "<step>: <name> <path> [<second>]".
    std::string Text() const;
};

// What one start said and did.
struct StorageStart {
    bool killed = false;
    bool hung = false;
    // The exit status when it ended by itself, else -1.
    int32_t status = -1;
    bool stopped = false;
    std::string refused;
    // The integrity check of the database it served ("ok"); "" when it did
    // not get so far.
    std::string check;
    StoredRows held;
    StoredRows acknowledged;
    std::vector<FileOperation> operations;
    // The server's log.
    std::string log;

    // The operation numbered `index`, or null.
    const FileOperation* Operation(int64_t index) const;
    // The numbers of the operations that succeeded in `step`, in order.
    std::vector<int64_t> IndexesOf(const std::string& step) const;
    // How many operations succeeded.
    int64_t Count() const;
    // How it ended, for messages.
    std::string Ending() const;
};

class StorageDriver {
public:
    // Where a start finds the disk file and the run directory:
    // `folder`/data/nimbra.db and `folder`/run.
    struct Place {
        std::string folder;

        std::string DiskFolder() const { return folder + "/data"; }
        std::string DiskPath() const { return DiskFolder() + "/nimbra.db"; }
        std::string RunDirectory() const { return folder + "/run"; }
    };

    // True when the driver and the recorder can be run (not in sanitizer builds).
    static bool Available();

    // A driver whose starts have the file operations under `watched`
    // recorded; its logs go to `scratch`.
    StorageDriver(const std::string& watched, const std::string& scratch);
    // Ends the driver.
    ~StorageDriver();
    StorageDriver(const StorageDriver&) = delete;
    StorageDriver& operator=(const StorageDriver&) = delete;

    // What a start does besides its start and stop: the stepped saves it
    // makes (at most two: the periodic save, then the console's backup),
    // and whether it is the last of a test, which stores no row during its
    // final save.
    struct Plan {
        int32_t steppedSaves = 2;
        bool last = false;
    };

    // Runs one start on `place` (under the watched folder) by `plan`, killed
    // after operation `killAfter` (0: none). A start that is neither killed
    // nor ended within `boundMs` is said to hang, and the driver is ended
    // (later starts throw).
    StorageStart Start(const Place& place, int64_t killAfter, const Plan& plan, uint32_t boundMs = 120000);

private:
    void End();

    std::string scratch_;
    pid_t pid_ = -1;
    int32_t commands_ = -1;
    int32_t said_ = -1;
    // What the driver said past the last start's end.
    std::string pending_;
};
