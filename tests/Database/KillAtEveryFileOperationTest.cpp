// A server killed after any file operation of a start (the load of the disk
// file, or the continuation of the work copy a killed server left), of its
// saves and of its stop, over several starts: every start serves every row
// acknowledged before it, the database it serves and the disk file pass
// their integrity checks, the disk file never holds less than it did, and the
// operator's copies beside the disk file keep their bytes and meet no file
// operation at all.
//
// The storage runs in a driver process as the server runs it, with a
// recorder preloaded that logs its file operations and kills it after a
// chosen one (Support/StorageDriver.h). A case begins from a folder: a
// disk file saved, a work copy a killed server left, and so on. A sequence
// without kills counts the operations of the first start's steps; then for
// every operation index K of the steps the case sweeps, a fresh copy of the
// folder is started and killed after operation K, started again (for half of
// the indexes killed too, after an operation drawn from K) and started a
// last time to its stop. The first failure names the case, K and the
// operations killed after; NIMBRA_KILL_INDEX=K runs that index alone.
//
// The kills are of the process, not of the machine: the folders are on a RAM
// file system where there is one, so that the thousands of starts are short.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/StorageDriver.h"
#include "Support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Place = StorageDriver::Place;

// Draws which second starts are killed, and after which operation.
constexpr uint32_t kSeed = 90;
constexpr size_t kStartsInASequence = 3;
constexpr const char* kRamFolder = "/dev/shm";
// What the starts do: the first two of a sequence serve with both stepped
// saves; the last, which the checks of the disk file follow, has its final
// save alone, with no row stored meanwhile; one that leaves a work copy to
// a case is killed before its stop, after one save.
constexpr StorageDriver::Plan kServing{2, false};
constexpr StorageDriver::Plan kLast{0, true};
constexpr StorageDriver::Plan kLeaving{1, false};

// How a case's folder begins.
enum class Beginning {
    // A disk file that a server saved and stopped on (its work copy stays,
    // without a note).
    SavedDiskFile,
    // A work copy with rows not yet saved, and its note, that a server
    // killed before its stop left.
    LeftWorkCopy,
    // As LeftWorkCopy, and the operator has since put another server's
    // database in place of the disk file: that one is served.
    ReplacedDiskFile,
    // As LeftWorkCopy, and the work copy was damaged since: the disk file is
    // served.
    DamagedWorkCopy,
    // As LeftWorkCopy, and the work copy is since another file than the one
    // its note names: a new, empty one, as a start that made its copy before
    // it withdrew the note, killed right then, would leave it. The note still
    // names the disk file as it is: the disk file is served.
    NewWorkCopyUnderItsNote,
};

// A file an operator keeps beside the disk file (a copy of it, say), or a
// symbolic link to one of those (`linkTo`).
struct OperatorFile {
    const char* name;
    const char* linkTo;
};

// The operator's copies beside the disk file and a link to one: named as
// copies are, and in the shape of a temporary file's name (the disk file's
// name, a dot and six letters or digits), which the server tells from its own.
const std::vector<OperatorFile> kOperatorFiles = {
    {"nimbra.db.old", nullptr},    {"nimbra.db.bak", nullptr},    {"nimbra.db.backup", nullptr},
    {"nimbra.db.202612", nullptr}, {"nimbra.db.123456", nullptr}, {"nimbra.db.latest", "nimbra.db.backup"}};

struct KillCase {
    const char* name;
    Beginning beginning;
    // The steps of the first start that are killed at every operation (the
    // driver's steps: "start", "serve", "periodic save", "console backup",
    // "stop").
    std::vector<std::string> steps;
};

void PrintTo(const KillCase& kill, std::ostream* out) { *out << kill.name; }

// What the disk file holds, read without changing it.
struct DiskFile {
    std::string check = "ok";
    StoredRows rows;
};

DiskFile ReadDiskFile(const std::string& path) {
    DiskFile disk;
    if (!fs::exists(path)) return disk;
    sqlite3* file = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    if (sqlite3_open_v2(uri.c_str(), &file, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        disk.check = std::string("cannot be opened: ") + sqlite3_errmsg(file);
        sqlite3_close(file);
        return disk;
    }
    sqlite3_stmt* statement = nullptr;
    disk.check.clear();
    if (sqlite3_prepare_v2(file, "PRAGMA integrity_check;", -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            disk.check += (disk.check.empty() ? "" : "; ") +
                          std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    if (disk.check.empty()) disk.check = sqlite3_errmsg(file);
    // A disk file saved before the driver's table was made holds no rows.
    if (sqlite3_prepare_v2(file, "SELECT id, origin FROM stored_rows;", -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            disk.rows.insert({sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1)});
    sqlite3_finalize(statement);
    sqlite3_close(file);
    return disk;
}

StoredRows Missing(const StoredRows& wanted, const StoredRows& found) {
    StoredRows missing;
    std::set_difference(wanted.begin(), wanted.end(), found.begin(), found.end(),
                        std::inserter(missing, missing.begin()));
    return missing;
}

void Require(bool holds, const std::string& what) {
    if (!holds) throw std::runtime_error(what);
}

// The last warnings and errors of a server's log.
std::string Notable(const std::string& log, size_t most = 10) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("|WARNING|") != std::string::npos || line.find("|ERROR|") != std::string::npos)
            lines.push_back(line);
    std::string text;
    for (size_t at = lines.size() > most ? lines.size() - most : 0; at < lines.size(); ++at) text += lines[at] + "\n";
    return text;
}

class KillAtEveryFileOperationTest : public ::testing::TestWithParam<KillCase> {
protected:
    KillAtEveryFileOperationTest()
        : temp_(fs::is_directory(kRamFolder) ? TempDir(kRamFolder) : TempDir()),
          place_{temp_.Path() + "/server"},
          kept_(temp_.Path() + "/kept") {}

    void SetUp() override {
        if (!StorageDriver::Available())
            GTEST_SKIP() << "this build cannot preload the file operation recorder (NIMBRA_FILE_RECORDER_LIBRARY)";
        const std::string scratch = temp_.Path() + "/scratch";
        fs::create_directories(scratch);
        driver_ = std::make_unique<StorageDriver>(place_.folder, scratch);
    }

    // Makes the disk file a server saved and stopped on and keeps it aside,
    // with another server's for a case that puts that in place; for a case
    // that begins from a left work copy, counts the operations of a start
    // from there up to its stop.
    void Begin(const KillCase& kill) {
        MakeFolders(place_);
        savedRows_ = Stop(place_);
        if (kill.beginning == Beginning::ReplacedDiskFile) {
            const Place other{temp_.Path() + "/other"};
            MakeFolders(other);
            otherRows_ = Stop(other);
            otherDisk_ = other.DiskPath();
        }
        for (const OperatorFile& file : kOperatorFiles)
            operatorFiles_[file.name] = file.linkTo != nullptr ? std::string("-> ") + file.linkTo
                                                               : std::string("kept by hand: ") + file.name + "\n";
        Keep();
        if (kill.beginning == Beginning::SavedDiskFile) return;
        Restore();
        const StorageStart counted = driver_->Start(place_, 0, kLeaving);
        const std::vector<int64_t> stop = counted.IndexesOf("stop");
        Require(counted.stopped && !stop.empty(), "a start that counts its operations " + counted.Ending());
        beforeStop_ = stop.front() - 1;
    }

    // Puts the case's folder in place, as every sequence begins from it; the
    // rows its first start must serve. A left work copy is made anew each
    // time by a start killed right before its stop: its note names the very
    // files (and their times of change) that no copy of them has.
    StoredRows Prepare(const KillCase& kill) {
        Restore();
        StoredRows served = savedRows_;
        if (kill.beginning != Beginning::SavedDiskFile) {
            const StorageStart left = driver_->Start(place_, beforeStop_, kLeaving);
            Require(left.killed, "a start to be killed before its stop " + left.Ending());
            served.insert(left.acknowledged.begin(), left.acknowledged.end());
        }
        if (kill.beginning == Beginning::ReplacedDiskFile) {
            fs::copy_file(otherDisk_, place_.DiskPath() + ".moved");
            fs::rename(place_.DiskPath() + ".moved", place_.DiskPath());
            served = otherRows_;
        }
        if (kill.beginning == Beginning::DamagedWorkCopy) {
            std::fstream copy(place_.RunDirectory() + "/lora/nimbra.db",
                              std::ios::in | std::ios::out | std::ios::binary);
            copy.seekp(4096);
            const std::string garbage(4096, '\x5a');
            copy.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
            Require(copy.good(), "cannot damage the work copy");
            served = savedRows_;
        }
        if (kill.beginning == Beginning::NewWorkCopyUnderItsNote) {
            // Made before the old one goes, so that it is another file.
            const std::string copy = place_.RunDirectory() + "/lora/nimbra.db";
            std::ofstream(copy + ".new", std::ios::binary).close();
            fs::rename(copy + ".new", copy);
            fs::remove(copy + "-journal");
            served = savedRows_;
        }
        for (const OperatorFile& file : kOperatorFiles) {
            const std::string path = place_.DiskFolder() + "/" + file.name;
            if (file.linkTo != nullptr)
                fs::create_symlink(file.linkTo, path);
            else
                std::ofstream(path, std::ios::binary) << operatorFiles_[file.name];
        }
        return served;
    }

    // A sequence of starts from the case's folder, the first killed after
    // `firstKill` and the second after `secondKill` (0: not killed): what
    // failed, or "". `first` gets the first start.
    std::string Sequence(const KillCase& kill, int64_t firstKill, int64_t secondKill, StorageStart& first) {
        StoredRows acknowledged;
        try {
            acknowledged = Prepare(kill);
        } catch (const std::exception& error) {
            return std::string("its beginning: ") + error.what();
        }
        StoredRows onDisk = ReadDiskFile(place_.DiskPath()).rows;
        std::set<std::string> made;
        const int64_t kills[kStartsInASequence] = {firstKill, secondKill, 0};
        for (size_t start = 0; start < kStartsInASequence; ++start) {
            const bool last = start + 1 == kStartsInASequence;
            StorageStart run;
            try {
                run = driver_->Start(place_, kills[start], last ? kLast : kServing);
            } catch (const std::exception& error) {
                return "start " + std::to_string(start + 1) + ": " + error.what();
            }
            std::string failure = CheckStart(run, kills[start], acknowledged, onDisk, made);
            if (failure.empty() && last) failure = CheckAfterTheLastStop(acknowledged);
            if (start == 0) first = run;
            if (!failure.empty())
                return "start " + std::to_string(start + 1) + " (" + run.Ending() + "): " + failure +
                       "\nits log's last warnings and errors:\n" + Notable(run.log);
        }
        return "";
    }

    // Kills the first start after each operation of the case's steps in
    // turn, each time in a sequence of its own.
    void KillAtEveryOperation(const KillCase& kill) {
        ASSERT_NO_THROW(Begin(kill));
        StorageStart clean;
        const std::string failure = Sequence(kill, 0, 0, clean);
        ASSERT_TRUE(failure.empty()) << kill.name << ", no kill: " << failure;
        std::vector<int64_t> indexes;
        for (const std::string& step : kill.steps) {
            const std::vector<int64_t> ofStep = clean.IndexesOf(step);
            ASSERT_FALSE(ofStep.empty()) << kill.name << ": the clean start made no file operation in " << step;
            indexes.insert(indexes.end(), ofStep.begin(), ofStep.end());
        }
        if (const char* only = std::getenv("NIMBRA_KILL_INDEX")) indexes = {std::stoll(only)};
        for (const int64_t index : indexes) {
            std::mt19937 random(kSeed * 7919u + static_cast<uint32_t>(index));
            const int64_t second = random() % 2 == 0 ? 0 : 1 + static_cast<int64_t>(random() % clean.Count());
            StorageStart first;
            const std::string failure = Sequence(kill, index, second, first);
            if (failure.empty()) continue;
            const FileOperation* killedAfter = first.Operation(index);
            FAIL() << kill.name << ", first start killed after operation " << index << " ("
                   << (killedAfter ? killedAfter->Text() : "not reached") << ")"
                   << (second > 0 ? ", second after operation " + std::to_string(second) : std::string())
                   << " (replay: NIMBRA_KILL_INDEX=" << index << "): " << failure;
        }
    }

private:
    static void MakeFolders(const Place& place) {
        fs::create_directories(place.DiskFolder());
        fs::create_directories(place.RunDirectory());
    }

    // A start on `place` that serves and must end with its stop, its final
    // save holding every row; the rows it acknowledged.
    StoredRows Stop(const Place& place) {
        const StorageStart run = driver_->Start(place, 0, StorageDriver::Plan{2, true});
        Require(run.stopped, "a start that makes the case's folder " + run.Ending() + ": " + Notable(run.log));
        return run.acknowledged;
    }

    // Moves the folder aside, for Restore.
    void Keep() {
        fs::remove_all(kept_);
        fs::rename(place_.folder, kept_);
    }

    // Puts a copy of the kept folder in place.
    void Restore() {
        fs::remove_all(place_.folder);
        fs::create_directory(place_.folder, kept_);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kept_)) {
            const fs::path relative = entry.path().lexically_relative(kept_);
            const fs::path target = place_.folder / relative;
            if (entry.is_symlink())
                fs::copy_symlink(entry.path(), target);
            else if (entry.is_directory())
                fs::create_directory(target, entry.path());
            else
                fs::copy_file(entry.path(), target);
        }
    }

    // What one start of a sequence says and leaves; `acknowledged`, `onDisk`
    // and `made` go on to the next.
    std::string CheckStart(const StorageStart& run, int64_t killAfter, StoredRows& acknowledged, StoredRows& onDisk,
                           std::set<std::string>& made) {
        if (run.hung) return "it hung";
        // A start with fewer operations than the kill's index ends as a clean one.
        if (!run.stopped && !(killAfter > 0 && run.killed)) return "it did not get to its stop";
        if (!run.check.empty() && run.check != "ok") return "the database it serves fails its check: " + run.check;
        const StoredRows lost = Missing(acknowledged, run.held);
        if (!run.check.empty() && !lost.empty())
            return "it serves without " + std::to_string(lost.size()) + " acknowledged rows: " + RowsText(lost);
        acknowledged.insert(run.acknowledged.begin(), run.acknowledged.end());

        const DiskFile disk = ReadDiskFile(place_.DiskPath());
        if (disk.check != "ok") return "the disk file fails its check: " + disk.check;
        const StoredRows dropped = Missing(onDisk, disk.rows);
        if (!dropped.empty())
            return "the disk file lost " + std::to_string(dropped.size()) + " of its rows: " + RowsText(dropped);
        onDisk = disk.rows;
        return CheckFilesBesideTheDiskFile(run, made);
    }

    // Beside the disk file the server touches only the disk file, which it
    // replaces and never writes in place, and the files it made itself (in
    // this start or an earlier one of the sequence: `made`). The operator's
    // files keep their bytes.
    std::string CheckFilesBesideTheDiskFile(const StorageStart& run, std::set<std::string>& made) {
        for (const FileOperation& operation : run.operations) {
            if (operation.index > 0 && (operation.name == "mkstemp" || operation.name == "create"))
                made.insert(operation.path);
            for (const std::string& path : {operation.path, operation.second}) {
                if (fs::path(path).parent_path() != place_.DiskFolder() || made.count(path) > 0) continue;
                if (path != place_.DiskPath())
                    return "it touched " + path + ", which it did not make (" + operation.Text() + ")";
                if (operation.name == "write" || operation.name == "pwrite" || operation.name == "writev" ||
                    operation.name == "ftruncate" || operation.name == "truncate")
                    return "it wrote the disk file in place (" + operation.Text() + ")";
            }
        }
        for (const auto& [name, content] : operatorFiles_) {
            const std::string path = place_.DiskFolder() + "/" + name;
            std::error_code ignored;
            const std::string now = fs::is_symlink(path, ignored) ? "-> " + fs::read_symlink(path).string()
                                    : fs::exists(path)            ? ReadText(path)
                                                                  : "(gone)";
            if (now != content) return "the operator's " + name + (now == "(gone)" ? " is gone" : " changed");
        }
        return "";
    }

    // After a stop with no row stored during its final save: the disk file
    // holds every acknowledged row, and beside it only the operator's files.
    std::string CheckAfterTheLastStop(const StoredRows& acknowledged) {
        const StoredRows lost = Missing(acknowledged, ReadDiskFile(place_.DiskPath()).rows);
        if (!lost.empty())
            return "after its stop the disk file lacks " + std::to_string(lost.size()) +
                   " acknowledged rows: " + RowsText(lost);
        std::vector<std::string> expected = {"nimbra.db"};
        for (const auto& entry : operatorFiles_) expected.push_back(entry.first);
        std::sort(expected.begin(), expected.end());
        const std::vector<std::string> beside = FolderEntries(place_.DiskFolder());
        if (beside != expected) {
            std::string names;
            for (const std::string& name : beside) names += " " + name;
            return "after its stop the disk file's folder holds:" + names;
        }
        return "";
    }

    TempDir temp_;
    std::unique_ptr<StorageDriver> driver_;
    // Where every start runs; only its file operations are recorded.
    Place place_;
    // The saved disk file, kept aside with its folders.
    std::string kept_;
    StoredRows savedRows_;
    // Another server's disk file and its rows.
    std::string otherDisk_;
    StoredRows otherRows_;
    // The operations of a start from the saved disk file before its stop.
    int64_t beforeStop_ = 0;
    // Name beside the disk file → its bytes, or "-> target" for a link.
    std::map<std::string, std::string> operatorFiles_;
};

TEST_P(KillAtEveryFileOperationTest, EveryStartServesWhatWasAcknowledgedAndTouchesOnlyItsOwnFiles) {
    KillAtEveryOperation(GetParam());
}

std::string CaseName(const ::testing::TestParamInfo<KillCase>& info) { return info.param.name; }

// The steps of a start from a saved disk file are swept in cases of their
// own, which ctest runs side by side; those of the cases that begin
// otherwise are the ones their beginning changes. A second start killed at a
// drawn operation reaches the others.
const KillCase kCases[] = {
    {"SavedDiskFileStartAndRows", Beginning::SavedDiskFile, {"start", "serve"}},
    {"SavedDiskFilePeriodicSave", Beginning::SavedDiskFile, {"periodic save"}},
    {"SavedDiskFileConsoleBackup", Beginning::SavedDiskFile, {"console backup"}},
    {"SavedDiskFileStop", Beginning::SavedDiskFile, {"stop"}},
    {"LeftWorkCopy", Beginning::LeftWorkCopy, {"start", "periodic save"}},
    {"ReplacedDiskFile", Beginning::ReplacedDiskFile, {"start"}},
    {"DamagedWorkCopy", Beginning::DamagedWorkCopy, {"start"}},
    {"NewWorkCopyUnderItsNote", Beginning::NewWorkCopyUnderItsNote, {"start"}},
};

INSTANTIATE_TEST_SUITE_P(X86OnlyKills, KillAtEveryFileOperationTest, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
