/*
 * Keeps a working SQLite database in the run directory, loads it from a disk file at start and
 * writes it back to that file on save. Queries lock mutex_ and first write any deferred statements
 * in one transaction. They then run their text through a cache of prepared single statements, or
 * statement by statement, and each successful modifying text raises writes_. A save snapshots the
 * work copy under mutex_ and writes it through a temporary file. It installs that file only if no
 * Replace happened meanwhile, as told by replacements_; otherwise it copies again. Storage
 * failures of writes are counted, and saves report them until the next load or Replace.
 */
#include "Database/SqlDb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <cstdio>
#include <ctime>

#include "Database/DatabaseFileCheck.h"
#include "Database/DatabaseSave.h"
#include "Database/ServerOwnFiles.h"
#include "Database/SqliteClock.h"
#include "Database/WorkCopyContinuation.h"
#include "Database/StatementReads.h"
#include "Utilities/DateTime.h"
#include "Utilities/FileReplace.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

// FULLMUTEX has SQLite serialize calls on the connection itself; the class also locks mutex_
// around its own use of the handle.
constexpr int32_t kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
constexpr int64_t kIncrementalVacuum = 2;
// The work copy's journal is cut back to this after a transaction that made
// it larger, so that it takes little room in the run folder (a RAM file
// system on the gateway).
constexpr int64_t kJournalSizeLimitBytes = 256 * 1024;
// A save that a Replace overtook while it wrote the disk file (never returned).
constexpr int32_t kSaveOvertaken = -1;
// Disk files are created readable by all, as SQLite creates them.
constexpr mode_t kNewDiskFileMode = 0644;

// The result of a backup: the error of its step, or of finishing it.
int32_t BackupOutcome(int32_t step, int32_t finish) {
    // A step that ended normally yields finish's code, so an error found only while finishing is
    // still returned; a failing step takes precedence over finish.
    return (step == SQLITE_DONE || step == SQLITE_OK) ? finish : step;
}

// The code of a backup that could not be started; never SQLITE_OK.
int32_t InitFailure(sqlite3* destination) {
    int32_t code = sqlite3_errcode(destination);
    // If init fails without leaving an error code on the destination, SQLITE_ERROR is returned, so
    // a caller never mistakes the failure for success.
    return code == SQLITE_OK ? SQLITE_ERROR : code;
}

// Binds values in order starting at next, which advances and is shared by all statements of one
// text. Worked: a text of two statements with one parameter each, given two values, binds
// params[0] to the first statement and params[1] to the second.
bool BindParameters(sqlite3_stmt* statement, const SqlParams& params, size_t& next, std::string& error) {
    int32_t count = sqlite3_bind_parameter_count(statement);
    for (int32_t index = 1; index <= count; ++index) {
        // A statement with more parameters than remaining values fails before it runs.
        if (next >= params.size()) {
            error = "no value for parameter " + std::to_string(index);
            return false;
        }
        const SqlValue& value = params[next++];
        int32_t rc;
        // SQLITE_TRANSIENT below has SQLite copy the text, so the value need not outlive the step;
        // a value of any other kind is bound as NULL.
        if (value.IsInteger())
            rc = sqlite3_bind_int64(statement, index, value.Integer());
        else if (value.IsReal())
            rc = sqlite3_bind_double(statement, index, value.Real());
        else if (value.IsText())
            rc = sqlite3_bind_text(statement, index, value.Text().c_str(), static_cast<int>(value.Text().size()),
                                   SQLITE_TRANSIENT);
        else
            rc = sqlite3_bind_null(statement, index);
        if (rc != SQLITE_OK) {
            error = sqlite3_errstr(rc);
            return false;
        }
    }
    return true;
}

void CollectRow(sqlite3_stmt* statement, SqlDb::Client* client) {
    // A null client means the rows are stepped through and dropped.
    if (!client) return;
    // Each column is taken as text and NULL becomes "", so a NULL and an empty text look the same
    // to the client; column names are stored with every row.
    int32_t columns = sqlite3_column_count(statement);
    std::vector<std::string> values;
    std::vector<std::string> names;
    values.reserve(columns);
    names.reserve(columns);
    for (int32_t column = 0; column < columns; ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        const char* name = sqlite3_column_name(statement, column);
        names.emplace_back(name ? name : "");
    }
    client->AddRow(std::move(values), std::move(names));
}

// Steps until the statement is done, collecting each row; any code other than ROW or DONE stops
// the loop with the connection's message.
bool StepAll(sqlite3* handle, sqlite3_stmt* statement, SqlDb::Client* client, std::string& error) {
    for (;;) {
        int32_t rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            CollectRow(statement, client);
        } else if (rc == SQLITE_DONE) {
            return true;
        } else {
            error = sqlite3_errmsg(handle);
            return false;
        }
    }
}

bool IsModifying(const std::string& text) {
    return !text.empty() && (text[0] == 'U' || text[0] == 'I' || text[0] == 'D');
}

// Codes that say the work copy itself could not be written (or read), as
// opposed to a statement that was refused (a constraint, a syntax error).
bool IsStorageFailure(int32_t code) {
    // Masking with 0xFF reduces an extended result code, such as SQLITE_IOERR_WRITE, to its
    // primary code before the switch.
    switch (code & 0xFF) {
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
        case SQLITE_PERM:
        case SQLITE_NOMEM:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_NOLFS:
        case SQLITE_PROTOCOL:
            return true;
        default:
            return false;
    }
}

// Counts only failures of statements the current thread ran itself, so a caller can compare the
// value before and after its own statements.
thread_local uint32_t failedWritesOfThisThread = 0;

int64_t PragmaOf(sqlite3* connection, const char* statement) {
    sqlite3_stmt* prepared = nullptr;
    int64_t value = -1;
    if (connection && sqlite3_prepare_v2(connection, statement, -1, &prepared, nullptr) == SQLITE_OK &&
        sqlite3_step(prepared) == SQLITE_ROW)
        value = sqlite3_column_int64(prepared, 0);
    sqlite3_finalize(prepared);
    return value;
}

// The permissions of the disk file, which a save keeps.
mode_t DiskFileMode(const std::string& path) {
    struct stat info;
    // Only the permission bits are kept; a disk file that does not exist yet gets 0644.
    return stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : kNewDiskFileMode;
}

}  // namespace

// One save in progress: the snapshot writer plus the writes_ count, replacements_ count and start
// time taken when it began, against which its outcome is judged.
struct SqlDb::SaveCopy {
    std::unique_ptr<DatabaseSave> save;
    uint64_t writes = 0;
    uint64_t replacements = 0;
    uint64_t beganMs = 0;
};

// ---- SqlBinder ----

bool SqlBinder::Next() {
    // index_ counts every value offered, even past the last parameter, so Finish can tell too many
    // values from too few.
    ++index_;
    // Once a bind has failed, Next returns false, so nothing more is bound.
    return failure_ == SQLITE_OK && index_ <= sqlite3_bind_parameter_count(statement_);
}

void SqlBinder::Keep(int32_t rc) {
    // Only the first failing code is kept.
    if (failure_ == SQLITE_OK) failure_ = rc;
}

SqlBinder& SqlBinder::Integer(int64_t value) {
    if (Next()) Keep(sqlite3_bind_int64(statement_, index_, value));
    return *this;
}

SqlBinder& SqlBinder::Text(const char* text, size_t length) {
    if (Next()) Keep(sqlite3_bind_text(statement_, index_, text, static_cast<int>(length), SQLITE_TRANSIENT));
    return *this;
}

SqlBinder& SqlBinder::Decimal(double value) {
    char text[32];
    // %g keeps six significant digits, so 3.14159265 is bound as the text "3.14159"; a negative
    // snprintf result binds an empty text.
    const int32_t length = std::snprintf(text, sizeof text, "%g", value);
    return Text(text, length > 0 ? static_cast<size_t>(length) : 0);
}

SqlBinder& SqlBinder::Null() {
    if (Next()) Keep(sqlite3_bind_null(statement_, index_));
    return *this;
}

SqlBinder& SqlBinder::Value(const SqlValue& value) {
    if (value.IsInteger()) return Integer(value.Integer());
    if (value.IsReal()) {
        // A real is bound as a double, unlike Decimal, which binds text.
        if (Next()) Keep(sqlite3_bind_double(statement_, index_, value.Real()));
        return *this;
    }
    if (value.IsText()) return Text(value.Text());
    return Null();
}

bool SqlBinder::Finish(std::string& error) const {
    if (failure_ != SQLITE_OK) {
        error = sqlite3_errstr(failure_);
        return false;
    }
    const int32_t count = sqlite3_bind_parameter_count(statement_);
    // Worked: with three parameters and two values, index_ is 2 and the message names parameter 3.
    if (index_ < count) {
        error = "no value for parameter " + std::to_string(index_ + 1);
        return false;
    }
    if (index_ > count) {
        error = "more values than parameters";
        return false;
    }
    return true;
}

// ---- SqlDb::Client ----

SqlDb::Client::Client(SqlDb* db) : db_(db) {}

SqlDb::Client::~Client() = default;

bool SqlDb::Client::Execute(const std::string& text, bool keepRows, const SqlParams& params) {
    // The Client holds no connection of its own; its rows are filled by the SqlDb through AddRow.
    return db_->Query(this, text, keepRows, params);
}

bool SqlDb::Client::Next() {
    // After AddRow current_ is -1, so the first Next shows row 0. Stepping past the last row
    // clears the rows, so any later Next returns false at once.
    if (rows_.empty()) return false;
    ++current_;
    if (current_ >= 0 && static_cast<size_t>(current_) < rows_.size()) return true;
    Clear();
    return false;
}

std::string SqlDb::Client::GetItem(int32_t column) const {
    // A row or column out of range gives "", the same as a NULL column.
    if (current_ < 0 || static_cast<size_t>(current_) >= rows_.size()) return "";
    const Row& row = rows_[current_];
    if (column < 0 || static_cast<size_t>(column) >= row.values.size()) return "";
    return row.values[column];
}

int32_t SqlDb::Client::GetColumnCount() const {
    if (current_ < 0 || static_cast<size_t>(current_) >= rows_.size()) return 0;
    return static_cast<int32_t>(rows_[current_].values.size());
}

void SqlDb::Client::Clear() { rows_.clear(); }

void SqlDb::Client::AddRow(std::vector<std::string> values, std::vector<std::string> names) {
    // Each added row moves the cursor back to before the first row.
    current_ = -1;
    rows_.push_back(Row{std::move(values), std::move(names)});
}

// ---- SqlDb ----

SqlDb::SqlDb(const std::string& diskPath, const std::string& runDirectory, Start start)
    : workPath_(runDirectory + "/lora/nimbra.db"),
      diskPath_(diskPath),
      runDirectory_(runDirectory),
      continuation_(std::make_unique<WorkCopyContinuation>(diskPath_, workPath_)) {
    // This setup runs before any connection opens, and leftover save temporaries beside the disk
    // file are removed. With ContinueLeftWorkCopy, the copy left by a previous process is reused
    // if it opens; otherwise the disk file is loaded afresh.
    SqliteClock::Install();
    sqlite3_enable_shared_cache(1);
    ServerOwnFiles::RemoveLeftoverSaves(diskPath_);
    if (start == Start::ContinueLeftWorkCopy && ContinueLeftWorkCopy()) return;
    Open();
}

SqlDb::~SqlDb() {
    // Nothing is to be told any more; the watch may be gone already.
    watch_ = nullptr;
    // This is judged before Close clears open_; only when every write was saved is the
    // continuation told to forget its note.
    const bool allSaved = open_ && !IsDirty();
    Close();
    if (allSaved) continuation_->ForgetNote();
}

std::string SqlDb::DefaultRunDirectory() { return PlatformPaths::Resolve("/var/run"); }

bool SqlDb::Open() {
    // Reopening closes the current connection first, which also drops the cached statements.
    if (handle_) Close();
    std::string folder = runDirectory_ + "/lora";
    struct stat info;
    if (stat(folder.c_str(), &info) != 0) {
        LOG_DEBUG("Create '%s' folder", folder.c_str());
        // Failure to create the folder is only logged, and opening goes on.
        if (mkdir(folder.c_str(), 0700) != 0) LOG_ERROR("Failed to create '%s' folder", folder.c_str());
    }
    continuation_->Withdraw();
    // Previous work copy files are removed, so the load below starts from an empty database.
    ServerOwnFiles::RemoveWorkCopyFiles(workPath_);
    LOG_DEBUG("Open db in %s", workPath_.c_str());
    if (sqlite3_open_v2(workPath_.c_str(), &handle_, kOpenFlags, WorkCopyFile::VfsName()) != SQLITE_OK)
        LOG_ERROR("failed to create in memory db [%s]", workPath_.c_str());
    // The work copy is scratch in the run directory, loaded afresh from the
    // disk file at every start and used by this connection alone: its load
    // needs no journal file and no sync, and its transactions no file lock
    // taken and given back each time. Its journal is set up once it holds
    // the disk file (KeepRollbackJournal).
    else if (sqlite3_exec(handle_,
                          "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE;",
                          nullptr, nullptr, nullptr) != SQLITE_OK)
        LOG_ERROR("SQL error: [%s] %s", sqlite3_errmsg(handle_), "work copy settings");
    LOG_DEBUG("Load db %s into %s", diskPath_.c_str(), workPath_.c_str());
    // Copies the disk file page by page into the work copy through the backup API.
    const int32_t loaded = Backup(handle_, diskPath_, Direction::Load, false);
    std::string why;
    // Only a complete load that passes the quick check takes the file journal and counts as open.
    // savedWrites_ is then set equal to writes_, since the copy now matches the disk file.
    if (LoadedFileWhole(loaded)) {
        UseIncrementalVacuum();
        if (KeepRollbackJournal(why)) {
            savedWrites_ = writes_.load();
            ForgetFailedWrites();
            loadProblem_.clear();
            open_ = true;
            continuation_->NoteLoaded();
            NoteDiskFileTime();
            return true;
        }
    }
    // The reason kept is the journal error if there is one, else the damage the check found, else
    // the text of the load's code.
    loadProblem_ = !why.empty() ? why : damage_.empty() ? sqlite3_errstr(loaded) : damage_;
    LOG_ERROR("failed to open db [%s]: %s", diskPath_.c_str(), loadProblem_.c_str());
    return open_;
}

bool SqlDb::KeepRollbackJournal(std::string& why) {
    // A journal on file, which a killed server leaves beside the copy, so
    // that the next open rolls back what a statement had begun and finds the
    // copy whole. No sync: the copy need only outlive the process, not the
    // machine.
    const std::string settings = "PRAGMA journal_mode=PERSIST; PRAGMA synchronous=OFF; PRAGMA locking_mode=EXCLUSIVE; "
                                 "PRAGMA journal_size_limit=" +
                                 std::to_string(kJournalSizeLimitBytes) + ";";
    if (!handle_) {
        why = "no database connection";
        return false;
    }
    if (sqlite3_exec(handle_, settings.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        why = sqlite3_errmsg(handle_);
        return false;
    }
    return true;
}

bool SqlDb::ContinueLeftWorkCopy() {
    // The callback opens the left copy and hands back its handle, or null together with a reason.
    // It closes a handle that opened but could not take the journal settings.
    handle_ = continuation_->OpenLeftCopy([this](std::string& why) -> sqlite3* {
        if (sqlite3_open_v2(workPath_.c_str(), &handle_, kOpenFlags, WorkCopyFile::VfsName()) != SQLITE_OK)
            why = handle_ ? sqlite3_errmsg(handle_) : "it cannot be opened";
        else
            KeepRollbackJournal(why);
        if (why.empty()) return handle_;
        sqlite3_close_v2(handle_);
        handle_ = nullptr;
        return nullptr;
    });
    if (!handle_) return false;
    // The disk file lacks what the copy holds since: the next save writes it.
    savedWrites_ = writes_.load();
    writes_.fetch_add(1);
    ForgetFailedWrites();
    open_ = true;
    NoteDiskFileTime();
    return true;
}

bool SqlDb::LoadedFileWhole(int32_t loadResult) {
    // The load copies the file's pages as they are, so the copy shows the
    // file's damage; checking it costs no second read of the disk file.
    if (loadResult == SQLITE_OK)
        damage_ = DatabaseFileCheck::QuickCheck(handle_);
    else
        damage_ = DatabaseFileCheck::IsDamage(loadResult) ? sqlite3_errstr(loadResult) : "";
    return loadResult == SQLITE_OK && damage_.empty();
}

int32_t SqlDb::Close() {
    // The lock keeps any query from running while statements are finalized and the handle closed;
    // close_v2 on a null handle does nothing and returns SQLITE_OK.
    std::lock_guard<std::mutex> guard(mutex_);
    LoseWatch();
    // Unfinalized statements would keep the connection from closing fully, so the cached ones are
    // finalized first.
    FinalizeCached();
    int32_t rc = sqlite3_close_v2(handle_);
    handle_ = nullptr;
    open_ = false;
    return rc;
}

int32_t SqlDb::Backup(sqlite3* connection, const std::string& diskPath, Direction direction, bool) {
    // A save is allowed only for this object's own open connection and disk path; anything else
    // returns SQLITE_MISUSE. The last parameter is ignored.
    if (direction == Direction::Save)
        return connection == handle_ && connection != nullptr && diskPath == diskPath_ ? SaveTo(StopCheck())
                                                                                        : SQLITE_MISUSE;
    sqlite3* disk = nullptr;
    // sqlite3_open can hand back a handle even when it fails, so the handle is closed in every
    // case.
    int32_t rc = sqlite3_open(diskPath.c_str(), &disk);
    if (rc == SQLITE_OK) rc = LoadFrom(disk, connection);
    sqlite3_close(disk);
    return rc;
}

int32_t SqlDb::LoadFrom(sqlite3* disk, sqlite3* connection) {
    if (!connection) return SQLITE_MISUSE;
    sqlite3_backup* backup = sqlite3_backup_init(connection, "main", disk, "main");
    if (!backup) return InitFailure(connection);
    LOG_INFO("DB loading...");
    // A page count of -1 copies every page in one step.
    int32_t step = sqlite3_backup_step(backup, -1);
    return BackupOutcome(step, sqlite3_backup_finish(backup));
}

int32_t SqlDb::SaveTo(const StopCheck& stopped) {
    ServerOwnFiles::RemoveLeftoverSaves(diskPath_);
    // The loop turns again only when a Replace overtook the write; each turn takes a fresh
    // snapshot and fresh counts.
    for (;;) {
        SaveCopy copy;
        std::string error;
        int32_t rc = BeginCopy(copy, error);
        if (rc != SQLITE_OK) return ReportSaveFailure(diskPath_, rc, error);
        if (stopped && stopped()) return ReportSaveStopped(diskPath_);
        rc = WriteSaved(copy, stopped);
        if (rc != kSaveOvertaken) return rc;
        // The installed file is the disk file now; what was written since
        // is copied again.
        if (!IsDirty()) return SQLITE_OK;
        LOG_INFO("DB backup copies again: the database was replaced while it was written");
    }
}

int32_t SqlDb::BeginCopy(SaveCopy& copy, std::string& error) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Deferred statements are written first under the same lock, so the snapshot includes them.
    WriteDeferredLocked();
    // No statement runs now: the file is the work copy as the writes counted
    // so far left it, unless a caller left a transaction open.
    if (handle_ && sqlite3_get_autocommit(handle_) == 0) {
        error = "a transaction is open on the work copy";
        return SQLITE_BUSY;
    }
    WorkCopyFile* file = WorkCopyFile::Of(handle_);
    const int64_t pageSize = PragmaValue("PRAGMA page_size;");
    if (file != nullptr && pageSize > 0)
        copy.save = DatabaseSave::Begin(*file, static_cast<uint32_t>(pageSize), saveLimits_);
    if (!copy.save) {
        error = handle_ ? "the work copy's file cannot be read" : "no database connection";
        return SQLITE_CANTOPEN;
    }
    // The counts are read under mutex_ at the moment of the snapshot, so any writes_ counted after
    // this are known to be missing from the saved file.
    copy.writes = writes_.load();
    copy.replacements = replacements_;
    copy.beganMs = MonotonicMs();
    return SQLITE_OK;
}

int32_t SqlDb::WriteSaved(SaveCopy& copy, const StopCheck& stopped) {
    LOG_INFO("DB backup writes %lld pages to [%s]", static_cast<long long>(copy.save->Pages()), diskPath_.c_str());
    int32_t written = SQLITE_OK;
    std::string reason;
    bool overtaken = false;
    const auto progress = [](int64_t done, int64_t pages) {
        LOG_INFO("DB backup %lld / %lld complete", static_cast<long long>(done), static_cast<long long>(pages));
    };
    // ReplaceFile gets the file mode, a writer that fills the temporary file and an installer. A
    // writer failure is passed on as ECANCELED, and the SQLite code is kept in written.
    const int32_t error = ReplaceFile(
        diskPath_, DiskFileMode(diskPath_),
        [&](int32_t descriptor) {
            written = copy.save->WriteTo(descriptor, stopped, progress, reason);
            return written == SQLITE_OK ? 0 : ECANCELED;
        },
        [&](const std::string& temporary, const std::string& file) {
            return PutInPlace(temporary, file, copy, overtaken);
        });
    if (error == 0) {
        LOG_INFO("DB backup %lld / %lld complete", static_cast<long long>(copy.save->Pages()),
                 static_cast<long long>(copy.save->Pages()));
        NoteSaved(copy);
        return SQLITE_OK;
    }
    // An overtaken or abandoned snapshot is checked before any other outcome, so SaveTo copies
    // again instead of reporting an error.
    if (overtaken || copy.save->Abandoned()) return kSaveOvertaken;
    if (written == SQLITE_INTERRUPT) return ReportSaveStopped(diskPath_);
    if (written == SQLITE_BUSY) {
        // The writes outran the disk: said with its figures, tried again by the next save.
        LOG_WARNING("DB backup to [%s] gave up: %s; the disk file keeps its last saved state and the next save "
                    "tries again",
                    diskPath_.c_str(), reason.c_str());
        return KeepSaveProblem(SQLITE_BUSY, "gave up: " + reason);
    }
    if (written != SQLITE_OK) return ReportSaveFailure(diskPath_, written, reason);
    // Said as SQLite says it ("database or disk is full"), as a save always
    // said it, with the system's reason where that says more.
    const int32_t code = SaveFailureCode(error);
    const std::string why = code == SQLITE_FULL ? sqlite3_errstr(code)
                                                : std::string(sqlite3_errstr(code)) + " (" + std::strerror(error) + ")";
    return ReportSaveFailure(diskPath_, code, why);
}

int32_t SqlDb::PutInPlace(const std::string& written, const std::string& file, const SaveCopy& copy,
                          bool& overtaken) {
    // placeMutex_ orders this check against Replace's increment of replacements_. A changed count
    // means the disk file was replaced during the write, so the written file is not placed.
    std::lock_guard<std::mutex> guard(placeMutex_);
    if (replacements_ != copy.replacements) {
        overtaken = true;
        return ECANCELED;
    }
    const int32_t error = continuation_->PlaceDiskFile(written, file);
    // savedWrites_ takes the count from the snapshot, not the current writes_, so writes made
    // during the save still leave the copy unsaved.
    if (error == 0) savedWrites_ = copy.writes;
    return error;
}

int32_t SqlDb::ReportSaveStopped(const std::string& diskPath) {
    LOG_INFO("DB backup to [%s] stopped before its end; the disk file keeps its last saved state", diskPath.c_str());
    return SQLITE_INTERRUPT;
}

int32_t SqlDb::ReportSaveFailure(const std::string& diskPath, int32_t rc, const std::string& reason) {
    // A step that failed leaves "not an error" on the connection when the
    // code alone says what went wrong.
    const bool plain = reason.empty() || reason == sqlite3_errstr(SQLITE_OK);
    // A reason that is empty or just "not an error" is replaced by the text of rc.
    const std::string problem = plain ? sqlite3_errstr(rc) : reason;
    LOG_ERROR("DB backup to [%s] failed: %s", diskPath.c_str(), problem.c_str());
    return KeepSaveProblem(rc, problem);
}

int32_t SqlDb::KeepSaveProblem(int32_t rc, const std::string& problem) {
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    saveProblem_ = problem;
    return rc;
}

void SqlDb::NoteSaved(const SaveCopy& copy) {
    DateTime now;
    now.Now();
    // Worked: a save that began 12340 ms earlier is reported as "12.3 s".
    const uint64_t tookMs = MonotonicMs() - copy.beganMs;
    char took[32];
    std::snprintf(took, sizeof took, "%.1f", static_cast<double>(tookMs) / 1000.0);
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    lastSaves_.savedAt = DateTime::FormatIso(now);
    lastWritten_ = "saved " + std::to_string(copy.save->Pages()) + " pages in " + took + " s, at most " +
                   std::to_string(copy.save->PeakKeptPages()) + " pages kept in memory meanwhile";
}

void SqlDb::NoteDiskFileTime() {
    struct stat info;
    // If the disk file is missing or its time is invalid, the previous savedAt stays.
    if (stat(diskPath_.c_str(), &info) != 0) return;
    const DateTime written = DateTime::FromUnixSeconds(static_cast<int64_t>(info.st_mtime));
    if (written.valid == 0) return;
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    lastSaves_.savedAt = DateTime::FormatIso(written);
}

// While handingOver_ is set, every save is judged as a copy only and does not report failed
// writes.
int32_t SqlDb::Save(bool, const StopCheck& stopped) { return SaveJudged(handingOver_.load(), stopped); }

int32_t SqlDb::SaveForSuccessor(bool) {
    const int32_t rc = SaveJudged(true, StopCheck());
    // handingOver_ is set only after a successful save.
    if (rc == SQLITE_OK) handingOver_ = true;
    return rc;
}

int32_t SqlDb::SaveJudged(bool copyOnly, const StopCheck& stopped) {
    if (!open_) return SQLITE_OK;
    // A second save waits for the first instead of running alongside it; the first try only serves
    // to log that wait.
    std::unique_lock<std::mutex> saving(saveMutex_, std::try_to_lock);
    if (!saving.owns_lock()) {
        LOG_INFO("DB backup waits for the save under way");
        saving.lock();
    }
    WriteDeferred();
    int32_t rc = SQLITE_OK;
    const bool dirty = IsDirty();
    if (dirty)
        rc = SaveTo(stopped);
    else
        LOG_INFO("DB not dirty");
    // Failed writes are reported only after a successful save that is not copy-only, and their
    // code becomes the save's result.
    if (rc == SQLITE_OK && !copyOnly) rc = ReportFailedWrites();
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    // A successful save clears the kept problem; lastSave then says the save stopped, says it
    // failed with the kept problem, or describes the last save that wrote.
    if (rc == SQLITE_OK) saveProblem_.clear();
    if (rc == SQLITE_INTERRUPT)
        lastSaves_.lastSave = "stopped before its end";
    else if (rc != SQLITE_OK)
        lastSaves_.lastSave = "failed: " + saveProblem_;
    else
        lastSaves_.lastSave = dirty || lastWritten_.empty() ? lastWritten_
                                                            : "nothing changed since the last save, which " + lastWritten_;
    return rc;
}

SqlDb::Saves SqlDb::LastSaves() {
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    return lastSaves_;
}

std::string SqlDb::SaveProblem() {
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    return saveProblem_;
}

uint32_t SqlDb::FailedWritesOfThisThread() { return failedWritesOfThisThread; }

void SqlDb::NoteFailedWrite(int32_t code, const std::string& reason, bool ownStatement) {
    // Only storage failures count; a refused statement, such as a constraint violation, leaves the
    // counters alone.
    if (!IsStorageFailure(code)) return;
    if (ownStatement) ++failedWritesOfThisThread;
    // Only the first failure records the code and reason and logs them; later ones only raise the
    // count.
    if (failedWrites_.fetch_add(1) != 0) return;
    failedWriteCode_ = code & 0xFF;
    failedWriteReason_ = reason;
    LOG_ERROR("Database work copy [%s] cannot be written: %s. What the failed writes held is lost; every save "
              "reports failure until nimbra is restarted",
              workPath_.c_str(), reason.c_str());
}

void SqlDb::ForgetFailedWrites() {
    failedWrites_ = 0;
    failedWriteCode_ = SQLITE_OK;
    failedWriteReason_.clear();
}

int32_t SqlDb::ReportFailedWrites() {
    const uint32_t failed = failedWrites_.load();
    if (failed == 0) return SQLITE_OK;
    int32_t code;
    std::string problem;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        code = failedWriteCode_;
        // Worked: three failures of a disk I/O error give "3 failed writes of the work copy since
        // it was loaded (disk I/O error) are not in it".
        problem = std::to_string(failed) + " failed writes of the work copy since it was loaded (" +
                  failedWriteReason_ + ") are not in it";
    }
    LOG_ERROR("DB backup to [%s] incomplete: %s", diskPath_.c_str(), problem.c_str());
    std::lock_guard<std::mutex> guard(saveProblemMutex_);
    saveProblem_ = problem;
    return code;
}

void SqlDb::FinalizeCached() {
    for (auto& entry : cached_) sqlite3_finalize(entry.second);
    cached_.clear();
}

sqlite3_stmt* SqlDb::CachedStatement(const std::string& text, std::string& error, bool& cacheable) {
    // The key is the exact text, so texts that differ only in spacing are prepared and cached
    // separately.
    auto found = cached_.find(text);
    if (found != cached_.end()) return found->second;
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // SQLITE_PREPARE_PERSISTENT tells SQLite the statement will be kept and reused.
    if (sqlite3_prepare_v3(handle_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                           &statement, &tail) != SQLITE_OK) {
        error = sqlite3_errmsg(handle_);
        return nullptr;
    }
    while (tail != nullptr && (*tail == ' ' || *tail == '\n' || *tail == '\t' || *tail == '\r')) ++tail;
    if (statement == nullptr || tail == nullptr || *tail != 0) {
        sqlite3_finalize(statement);
        cacheable = false;
        return nullptr;
    }
    // A full cache is emptied whole rather than losing one entry.
    if (cached_.size() >= MaxCachedStatements) FinalizeCached();
    cached_.emplace(text, statement);
    return statement;
}

// Runs `text` on its kept statement; `cacheable` false when it is not one
// statement (nothing was run then).
bool SqlDb::RunCached(Client* client, const std::string& text, const SqlParams& params, std::string& error,
                      bool& cacheable) {
    sqlite3_stmt* statement = CachedStatement(text, error, cacheable);
    if (statement == nullptr) {
        // A prepare error leaves cacheable true, so RunStatements returns this failure. Whether
        // the text only reads decides whether Exec counts it as a failed write.
        if (cacheable) failedStatementReadOnly_ = StatementTextOnlyReads(text.data(), text.size());
        return false;
    }
    size_t bound = 0;
    bool ok = BindParameters(statement, params, bound, error) && StepAll(handle_, statement, client, error);
    if (!ok) failedStatementReadOnly_ = PreparedStatementOnlyReads(statement);
    // Reset and clearing the bindings return the kept statement to a fresh state for its next use,
    // also after a failure.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // Extra values are detected only after stepping, so the statement has already run when this
    // error is returned.
    if (ok && bound != params.size()) {
        error = "more values than parameters";
        ok = false;
    }
    return ok;
}

bool SqlDb::RunStatements(Client* client, const std::string& text, const SqlParams& params, std::string& error) {
    // Reset for each call, so a failure is judged only by the statement that failed now.
    failedStatementReadOnly_ = false;
    if (!handle_) {
        error = "no database connection";
        return false;
    }
    bool cacheable = true;
    bool ok = RunCached(client, text, params, error, cacheable);
    // A single statement has already been run, or has failed, in RunCached; only texts of several
    // statements go on to be prepared one by one.
    if (cacheable) return ok;
    const char* next = text.c_str();
    const char* end = next + text.size();
    size_t bound = 0;
    while (next < end) {
        sqlite3_stmt* statement = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v2(handle_, next, static_cast<int>(end - next), &statement, &tail) != SQLITE_OK) {
            error = sqlite3_errmsg(handle_);
            failedStatementReadOnly_ = StatementTextOnlyReads(next, static_cast<size_t>(end - next));
            return false;
        }
        // If prepare consumed nothing the loop would not advance, so it stops when tail did not
        // move.
        bool advanced = tail > next;
        next = tail;
        if (!statement) {  // an empty statement, blanks or a comment
            if (!advanced) break;
            continue;
        }
        bool ok = BindParameters(statement, params, bound, error) && StepAll(handle_, statement, client, error);
        if (!ok) failedStatementReadOnly_ = PreparedStatementOnlyReads(statement);
        sqlite3_finalize(statement);
        if (!ok) return false;
    }
    // Values left over after every statement took its parameters are an error, although the
    // statements have already run.
    if (bound != params.size()) {
        error = "more values than parameters";
        return false;
    }
    return true;
}

bool SqlDb::Exec(Client* client, const std::string& text, const SqlParams& params, bool keepRows, bool firstCall) {
    std::string error;
    bool ok = RunStatements(client, text, params, error);
    // sqlite3_changes counts the rows changed by the most recent INSERT, UPDATE or DELETE, so
    // after a read it still shows an earlier write's count.
    changes_ = handle_ ? sqlite3_changes(handle_) : 0;
    if (client) client->changes_ = changes_;
    if (!ok) {
        LOG_ERROR("SQL error: [%s] %s", error.c_str(), firstCall ? "on first call" : "");
        // A read that fails (out of memory, say) loses nothing stored.
        if (!failedStatementReadOnly_)
            NoteFailedWrite(handle_ ? sqlite3_errcode(handle_) : SQLITE_CANTOPEN, error, true);
        return false;
    }
    if (IsModifying(text)) writes_.fetch_add(1);
    // Without keepRows the collected rows are dropped even on success, so only callers that ask
    // for rows can read them with Next.
    if (!keepRows && client) client->Clear();
    return true;
}

namespace {

// A statement text queued with its values as they are.
class StatementRecord : public SqlDb::QueuedRecord {
public:
    StatementRecord(std::string text, SqlParams params, const char* failure, uint32_t subject)
        : text_(std::move(text)), params_(std::move(params)), failure_(failure), subject_(subject) {}

    const std::string& Text() const override { return text_; }
    void Bind(SqlBinder& values) const override {
        for (const SqlValue& value : params_) values.Value(value);
    }
    void ReportLost() const override {
        // failure_ is a format string taking one unsigned subject; it is logged when the queued
        // write is lost.
        if (failure_ != nullptr) LOG_ERROR(failure_, static_cast<unsigned>(subject_));
    }

private:
    std::string text_;
    SqlParams params_;
    const char* failure_;
    uint32_t subject_;
};

}  // namespace

namespace {

// One notice for the whole process, called when a queue goes from empty to non-empty.
std::atomic<SqlDb::DeferredNotice> deferredNotice{nullptr};

}  // namespace

void SqlDb::SetDeferredNotice(DeferredNotice notice) { deferredNotice.store(notice); }

void SqlDb::Defer(std::unique_ptr<QueuedRecord> record) {
    bool first;
    {
        std::lock_guard<std::mutex> guard(deferredMutex_);
        deferred_.push_back(std::move(record));
        // exchange lets only the first record after a drain see first as true, so the notice runs
        // once per batch and outside deferredMutex_.
        first = !anyDeferred_.exchange(true);
        if (first) deferredSinceMs_.store(MonotonicMs());
    }
    if (!first) return;
    if (DeferredNotice notice = deferredNotice.load()) notice();
}

void SqlDb::Defer(std::string text, SqlParams params, const char* failure, uint32_t subject) {
    Defer(std::make_unique<StatementRecord>(std::move(text), std::move(params), failure, subject));
}

bool SqlDb::WriteRecord(const QueuedRecord& record) {
    std::string error;
    bool ok = false;
    bool cacheable = true;
    // Queued records go through the statement cache, so each must be exactly one statement.
    sqlite3_stmt* statement = handle_ ? CachedStatement(record.Text(), error, cacheable) : nullptr;
    if (statement != nullptr) {
        SqlBinder values(statement);
        record.Bind(values);
        // Finish checks that the record supplied one value per parameter before the statement
        // runs.
        ok = values.Finish(error) && StepAll(handle_, statement, nullptr, error);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    } else if (!handle_) {
        error = "no database connection";
    } else if (!cacheable) {
        error = "a queued record must be one statement";
    }
    changes_ = handle_ ? sqlite3_changes(handle_) : 0;
    if (!ok) {
        LOG_ERROR("SQL error: [%s] %s", error.c_str(), "on first call");
        // ownStatement is false: a queued write does not count against the thread that happens to
        // write the queue.
        NoteFailedWrite(handle_ ? sqlite3_errcode(handle_) : SQLITE_CANTOPEN, error, false);
        record.ReportLost();
        return false;
    }
    if (IsModifying(record.Text())) writes_.fetch_add(1);
    return true;
}

size_t SqlDb::WriteDeferred() {
    // The check without the lock skips taking mutex_ when nothing is queued.
    if (!anyDeferred_.load()) return 0;
    std::lock_guard<std::mutex> guard(mutex_);
    return WriteDeferredLocked();
}

size_t SqlDb::WriteDeferredLocked() {
    // Expects mutex_ to be held by the caller.
    if (!anyDeferred_.load()) return 0;
    std::vector<std::unique_ptr<QueuedRecord>> batch;
    {
        std::lock_guard<std::mutex> guard(deferredMutex_);
        // The queue is swapped out under deferredMutex_, so Defer can keep adding while this batch
        // is written.
        batch.swap(deferred_);
        anyDeferred_.store(false);
        deferredSinceMs_.store(0);
    }
    // Without a connection the swapped-out batch is dropped.
    if (!handle_) return 0;
    // Without a transaction of its own (one is open already) each statement commits by itself.
    const bool own = sqlite3_get_autocommit(handle_) != 0 &&
                     sqlite3_exec(handle_, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // Each record that fails is logged and reported lost on its own; the rest of the batch still
    // runs.
    for (const std::unique_ptr<QueuedRecord>& record : batch) WriteRecord(*record);
    if (own) {
        const int32_t rc = sqlite3_exec(handle_, "COMMIT;", nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) {
            const std::string reason = sqlite3_errmsg(handle_);
            LOG_ERROR("SQL batch of %zu queued statements failed to commit: %s", batch.size(), reason.c_str());
            NoteFailedWrite(rc, reason, false);
            // A failed commit is rolled back, so none of the batch stays in the work copy.
            sqlite3_exec(handle_, "ROLLBACK;", nullptr, nullptr, nullptr);
        }
    }
    // The count includes records that failed.
    return batch.size();
}

bool SqlDb::Query(Client* client, const std::string& text, bool keepRows, const SqlParams& params) {
    std::lock_guard<std::mutex> guard(mutex_);
    WriteDeferredLocked();
    return Exec(client, text, params, keepRows, true);
}

int64_t SqlDb::Insert(Client* client, const std::string& text, const SqlParams& params) {
    std::lock_guard<std::mutex> guard(mutex_);
    WriteDeferredLocked();
    if (!Exec(client, text, params, false, true)) return -1;
    // Returns -1 on failure; otherwise the rowid of the last insert on this connection.
    return sqlite3_last_insert_rowid(handle_);
}

bool SqlDb::RunScript(Client* client, const std::string& text) {
    std::lock_guard<std::mutex> guard(mutex_);
    WriteDeferredLocked();
    if (Exec(client, text, SqlParams(), false, true)) return true;
    // A script that failed while a transaction it began was still open is rolled back.
    if (handle_ && !sqlite3_get_autocommit(handle_)) sqlite3_exec(handle_, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

int32_t SqlDb::CopyTo(const std::string& path) {
    SaveCopy copy;
    std::string error;
    int32_t rc = BeginCopy(copy, error);
    if (rc == SQLITE_OK) {
        // The copy is written directly to path, without a temporary file or a rename.
        const int32_t descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewDiskFileMode);
        if (descriptor < 0) {
            error = std::strerror(errno);
            rc = SQLITE_CANTOPEN;
        } else {
            rc = copy.save->WriteTo(descriptor, StopCheck(), nullptr, error);
            // An error from close counts only when writing itself succeeded.
            if (::close(descriptor) != 0 && rc == SQLITE_OK) {
                error = std::strerror(errno);
                rc = SQLITE_IOERR;
            }
        }
    }
    if (rc != SQLITE_OK) LOG_ERROR("Database copy to [%s] failed: %s", path.c_str(), error.c_str());
    return rc;
}

bool SqlDb::Replace(const std::string& file, const Preparation& prepare, std::string& why) {
    std::lock_guard<std::mutex> guard(mutex_);
    WriteDeferredLocked();
    if (!handle_) {
        why = "no database connection";
        return false;
    }
    // prepare runs on the current connection before anything is replaced and can refuse with a
    // reason.
    if (prepare && !prepare(handle_, why)) return false;
    sqlite3* received = nullptr;
    // The received file is opened read-only and only serves as the source of the load.
    int32_t rc = sqlite3_open_v2(file.c_str(), &received, SQLITE_OPEN_READONLY, nullptr);
    if (rc == SQLITE_OK) {
        // Kept statements are finalized before their pages are replaced.
        FinalizeCached();
        // A save under way copies again once the file is in place: what
        // it kept of the replaced pages is of no use.
        if (WorkCopyFile* copy = WorkCopyFile::Of(handle_)) copy->AbandonSnapshots();
        // A load that fails is rolled back: the work copy keeps its pages.
        rc = LoadFrom(received, handle_);
        LoseWatch();
    }
    sqlite3_close(received);
    if (rc != SQLITE_OK) {
        why = std::string("cannot load [") + file + "]: " + sqlite3_errstr(rc);
        return false;
    }
    // The loaded file brings its own auto_vacuum mode, so incremental mode is set again, and
    // failures from before the load are forgotten.
    UseIncrementalVacuum();
    ForgetFailedWrites();
    // The disk file follows: by the rename, or else by the next save. A save
    // that is writing the disk file gives way (PutInPlace).
    std::lock_guard<std::mutex> placing(placeMutex_);
    // The increment happens under placeMutex_, so a save in PutInPlace either placed its file
    // before this or sees the new count and gives way.
    ++replacements_;
    const int32_t error = continuation_->PlaceDiskFile(file, diskPath_);
    if (error == 0) {
        savedWrites_ = writes_.load();
        DateTime now;
        now.Now();
        std::lock_guard<std::mutex> guard(saveProblemMutex_);
        lastSaves_.savedAt = DateTime::FormatIso(now);
        return true;
    }
    // When the rename fails, writes_ is raised so the copy counts as unsaved and the next save
    // writes the loaded content to the disk file.
    writes_.fetch_add(1);
    LOG_WARNING("Database [%s] loaded but not renamed to [%s] (%s); the next save writes it", file.c_str(),
                diskPath_.c_str(), std::strerror(error));
    return true;
}

int64_t SqlDb::PragmaValue(const char* statement) { return PragmaOf(handle_, statement); }

void SqlDb::UseIncrementalVacuum() {
    // Nothing is done when there is no connection or the mode is already incremental.
    if (!handle_ || PragmaValue("PRAGMA auto_vacuum;") == kIncrementalVacuum) return;
    // The mode of a database that has tables changes only by rebuilding it
    // once; from then on its free pages can be given back a few at a time
    // instead of by a VACUUM of the whole file. The disk file takes the mode
    // with its next save.
    if (sqlite3_exec(handle_, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK)
        LOG_ERROR("SQL error: [%s] %s", sqlite3_errmsg(handle_), "incremental vacuum");
}

uint32_t SqlDb::ReclaimFreePages(const StopCheck& stopped) {
    uint32_t reclaimed = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Each step reads the free page count under the lock, and the loop ends when there are
            // none.
            const int64_t before = PragmaValue("PRAGMA freelist_count;");
            if (before <= 0) break;
            const std::string step =
                "PRAGMA incremental_vacuum(" + std::to_string(std::min<int64_t>(before, ReclaimPagesPerStep)) + ");";
            if (sqlite3_exec(handle_, step.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
                LOG_ERROR("SQL error: [%s] %s", sqlite3_errmsg(handle_), "incremental vacuum");
                break;
            }
            const int64_t after = PragmaValue("PRAGMA freelist_count;");
            // A step that freed nothing means the database is not in incremental mode, so the loop
            // ends.
            if (after >= before) break;  // not in incremental mode
            reclaimed += static_cast<uint32_t>(before - after);
        }
        // mutex_ is released before the pause, so queries can run between steps.
        if (stopped && stopped()) break;
        SleepMs(PauseBetweenStepsMs);
    }
    return reclaimed;
}

void SqlDb::ReleaseMemory() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (handle_) sqlite3_db_release_memory(handle_);
    }
    // Gives back more only where SQLite was built to manage its memory. The
    // allocator's malloc_trim is left out: it holds each thread's arena while
    // it walks it, which stalled the uplink road for a quarter of a second.
    sqlite3_release_memory(INT_MAX);
}

// Tries to open twice, with 500 ms pauses after a failure; always returns 0, whether or not the
// open succeeded.
int32_t SqlDb::Reconnect() {
    LOG_WARNING("DB Connection failed, reconnecting...");
    Close();
    Open();
    if (!open_) {
        SleepMs(500);
        Close();
        Open();
        SleepMs(500);
    }
    return 0;
}

std::string SqlDb::GetErrorMessage() {
    std::lock_guard<std::mutex> guard(mutex_);
    // The message is read under the lock, so it belongs to the last call made on the connection.
    return handle_ ? sqlite3_errmsg(handle_) : "no database connection";
}

void SqlDb::SetTrace(TraceCallback callback) {
    std::lock_guard<std::mutex> guard(mutex_);
    // trace_ is stored even without a connection, but it is installed on the connection only here.
    trace_ = callback;
    if (!handle_) return;
    if (!callback) {
        sqlite3_trace_v2(handle_, 0, nullptr, nullptr);
        return;
    }
    sqlite3_trace_v2(
        handle_, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) -> int {
            TraceCallback trace = static_cast<SqlDb*>(context)->trace_;
            if (trace) trace(static_cast<const char*>(text));
            return 0;
        },
        this);
}

int32_t SqlDb::Prepare(const std::string& text, sqlite3_stmt** statement, const char** tail) {
    return sqlite3_prepare_v2(handle_, text.c_str(), static_cast<int>(text.size()), statement, tail);
}

int32_t SqlDb::StepAndFinalize(sqlite3_stmt* statement) {
    // The step's own result is ignored; for a statement made by prepare_v2, finalize returns the
    // error of that step, if there was one.
    sqlite3_step(statement);
    return sqlite3_finalize(statement);
}
