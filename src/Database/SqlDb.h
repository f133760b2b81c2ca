#pragma once
// The server's one connection to SQLite.
//
// Two files: the disk file, which survives restarts, and a work copy under the
// run directory ("<run directory>/lora/nimbra.db") on which every statement
// runs. Construction loads the disk file into the work copy; Save() copies the
// work copy back, but only while it is dirty (a modifying statement succeeded
// since the last load, install or successful save). Statements of all threads
// are serialised by one mutex.
//
// A save writes the work copy as it was at one moment beside the disk file
// under a temporary name and renames it over the disk file (DatabaseSave):
// in one hold of the mutex, the queued records written first, it begins a
// snapshot of the work copy's file; then, holding no lock, it writes every
// page once, a block at a time, while statements go on writing the work
// copy (a page they change first is kept in memory as it was, at most
// DatabaseSave::CapPages). Writes are counted; a save marks as saved the
// count at its snapshot, so a write made while it writes the disk file keeps
// the copy dirty. A Replace that comes while a save runs wins: that save
// renames nothing over the installed file and copies again. Temporary files a
// killed save left beside the disk file are removed at construction and
// before each save (ServerOwnFiles).
//
// The work copy keeps a rollback journal beside it, so a server killed at
// any moment leaves it whole (the next open rolls back what a killed
// statement began). A note (WorkCopyRecord) names the disk file and the
// states of it that the copy holds all of. A server killed before its final
// save leaves both; one constructed with Start::ContinueLeftWorkCopy then
// goes on with that work copy instead of loading the older disk file
// (WorkCopyContinuation).
//
// Writes that nobody waits for (packet records) can be queued with Defer:
// they are written in one transaction by WriteDeferred, and before any other
// statement or save runs, so every reader sees them. A queued record keeps its
// raw values and binds them only when the batch is written, so the thread that
// queues it does no formatting.
//
// Values from outside are passed as SqlParams bound to the '?' parameters of
// the text, in order across all statements of the text.
//
// A write of the work copy that fails for want of storage (a full run
// folder, an I/O error) loses what it held for good. From the first such
// failure on, every Save still writes what the work copy holds but reports
// failure, until the work copy is loaded afresh: no save says the disk file
// holds everything while it does not. A save for a server that takes over
// (SaveForSuccessor) is judged only by the copy: that server loads what this
// one holds, and the failed writes are lost to both alike.
//
// Saves run one at a time: a save that comes while another runs (the
// periodic one, say) waits for it and then saves what changed since.

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Database/DatabaseSave.h"
#include "Database/SqlValue.h"
#include "Utilities/Exception.h"

// Binds values to the '?' parameters of one prepared statement, in order.
// The first failure is kept; later values are then ignored.
class SqlBinder {
public:
    explicit SqlBinder(sqlite3_stmt* statement) : statement_(statement) {}

    SqlBinder& Integer(int64_t value);
    SqlBinder& Text(const char* text, size_t length);
    SqlBinder& Text(const std::string& text) { return Text(text.data(), text.size()); }
    // The "%g" text of SqlValue::Decimal.
    SqlBinder& Decimal(double value);
    SqlBinder& Null();
    SqlBinder& Value(const SqlValue& value);

    // True when every value was bound and they were as many as the
    // parameters; else false with `error` set.
    bool Finish(std::string& error) const;

private:
    // Moves to the next parameter; false when the value is to be ignored.
    bool Next();
    void Keep(int32_t rc);

    sqlite3_stmt* statement_;
    int32_t index_ = 0;
    int32_t failure_ = SQLITE_OK;
};

class WorkCopyContinuation;

class SqlDb {
public:
    // The exception type of the database layer. No operation raises it; the
    // console and the database operations are prepared to catch it.
    class Exception : public ::Exception {
    public:
        using ::Exception::Exception;
    };

    // Collects the rows of the statements it runs as text and hands them out
    // one at a time. Used by one thread at a time; `db` must outlive it.
    class Client {
    public:
        explicit Client(SqlDb* db);
        virtual ~Client();
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        // Runs `text` through SqlDb::Query with this client.
        bool Execute(const std::string& text, bool keepRows, const SqlParams& params = SqlParams());

        // Moves to the next row: false when there is none (the rows held are
        // then dropped, so a further call finds no rows).
        bool Next();
        // The column of the current row; "" without a current row or column.
        std::string GetItem(int32_t column) const;
        size_t GetRowCount() const { return rows_.size(); }
        // The number of columns of the current row (0 without one).
        int32_t GetColumnCount() const;
        // The rows the last statement this client ran changed (SQLite's
        // changes count, taken in the same hold of the connection's mutex).
        int32_t Changes() const { return changes_; }
        void Clear();

        // Appends one row; the cursor goes back to -1 (before the first row).
        void AddRow(std::vector<std::string> values, std::vector<std::string> names);

    protected:
        SqlDb* db_;

    private:
        friend class SqlDb;
        struct Row {
            std::vector<std::string> values;
            std::vector<std::string> names;
        };
        int32_t current_ = 0;
        int32_t changes_ = 0;
        std::vector<Row> rows_;
    };

    enum class Direction : int32_t { Load = 0, Save = 1 };

    // True when a long piece of work should end early (checked between its steps).
    using StopCheck = std::function<bool()>;

    using TraceCallback = void (*)(const char* statement);

    // Where construction takes the database from.
    enum class Start {
        // The disk file, loaded into a new work copy.
        LoadDiskFile,
        // The work copy that the run directory's last server left, when its
        // note says it holds all the disk file holds as the file is now (that
        // server was killed, or its final save failed, before the copy was
        // saved): it is kept as it is and dirty. Otherwise the disk file.
        // Only for the holder of the run directory.
        ContinueLeftWorkCopy,
    };

    // `runDirectory` holds the "lora" folder of the work copy. Loads the disk
    // file (created empty when missing); IsOpen() tells whether that worked.
    explicit SqlDb(const std::string& diskPath, const std::string& runDirectory = DefaultRunDirectory(),
                   Start start = Start::LoadDiskFile);
    // Closes the work copy without saving. A copy whose every write is in the
    // disk file loses its note: the next start loads the disk file.
    ~SqlDb();
    SqlDb(const SqlDb&) = delete;
    SqlDb& operator=(const SqlDb&) = delete;

    static std::string DefaultRunDirectory();

    // Opens a new work copy and loads the disk file into it. Not to be called
    // while other threads use the connection.
    bool Open();
    int32_t Close();

    // Copies between the disk file and `connection`; SQLITE_OK on success. A
    // save is of the work copy's own connection only (SQLITE_MISUSE for
    // another) and replaces `diskPath` with a view of it (see Save).
    int32_t Backup(sqlite3* connection, const std::string& diskPath, Direction direction, bool allAtOnce);
    // Copies the work copy to the disk file when open and dirty: its snapshot
    // taken in one hold of the mutex, written beside the disk file a block at
    // a time without the mutex, flushed and renamed over the disk file.
    // `allAtOnce` changes nothing any more: every save holds the mutex only
    // to begin its snapshot. Returns SQLITE_OK when saved or when nothing
    // changed. A failed save is logged (ERROR, with the reason) and keeps the
    // copy dirty, so the next save tries again; the disk file keeps its last
    // saved state. So does one that gave up (SQLITE_BUSY, logged at WARNING
    // with its figures): statements changed more than
    // DatabaseSave::CapPages pages it had not yet written. A save that
    // `stopped` ends early (asked once the save began and before each block;
    // may be empty) keeps it too: SQLITE_INTERRUPT, logged at INFO. After a
    // failed write of the work copy the save still copies, but is logged and
    // returned as a failure (the code of that write).
    int32_t Save(bool allAtOnce, const StopCheck& stopped = StopCheck());
    // As Save, for a server that takes over and loads the disk file: SQLITE_OK
    // when the disk file then holds all the work copy holds, whatever writes
    // of the work copy failed since it was loaded. Once one succeeded, every
    // later save is judged so too (this process hands its database over), its
    // final save included.
    int32_t SaveForSuccessor(bool allAtOnce);
    // Why the last save failed; empty after a save that succeeded.
    std::string SaveProblem();
    // When the disk file was last written (by a save or an install; from a
    // start on, its modification time; UTC, "" when it has none), and how the
    // last save of this run ended ("" before the first).
    struct Saves {
        std::string savedAt;
        std::string lastSave;
    };
    Saves LastSaves();
    // The kept pages of later saves (DatabaseSave); for tests.
    void SetSaveLimits(const DatabaseSave::Limits& limits) { saveLimits_ = limits; }

    // Writes of the work copy that failed for want of storage (the first is
    // logged once, as an ERROR with SQLite's reason) among the statements the
    // calling thread ran itself, on any connection; queued records are
    // written on no caller's behalf. A caller compares two readings to learn
    // whether a write of its own failed.
    static uint32_t FailedWritesOfThisThread();

    // Runs every statement of `text`; the caller holds the mutex.
    bool Exec(Client* client, const std::string& text, const SqlParams& params, bool keepRows, bool firstCall);
    bool Query(Client* client, const std::string& text, bool keepRows, const SqlParams& params = SqlParams());
    // Row id of the inserted row, or -1 on failure.
    int64_t Insert(Client* client, const std::string& text, const SqlParams& params = SqlParams());
    // Runs a script that may open transactions; when it fails, a transaction
    // it left open is rolled back so later statements run outside it.
    bool RunScript(Client* client, const std::string& text);

    // Writes the work copy to `path` as a save writes it (see Save); the
    // dirty mark stays as it is. SQLITE_OK on success.
    int32_t CopyTo(const std::string& path);
    // Runs on the connection before a Replace loads its file; false refuses
    // the replacement, with `why` set. It may attach the file and write into
    // it, and leaves the connection as it found it (no transaction open,
    // nothing attached).
    using Preparation = std::function<bool(sqlite3* connection, std::string& why)>;
    // Loads `file` into the work copy and then puts it in place of the disk
    // file (rename), all in one hold of the mutex (the queued records written
    // first): no statement of another thread runs between `prepare`, which
    // may be empty, and the load. True once the work copy holds it (when the
    // rename failed, logged, the copy is dirty so the next save writes it).
    // Otherwise false with `why`; the work copy and the disk file stay as
    // they were and `file` is left where it is: `prepare` refused or the load
    // failed. A save that was writing the disk file meanwhile renames nothing
    // over the installed file: it copies the work copy again.
    bool Replace(const std::string& file, const Preparation& prepare, std::string& why);
    // One statement queued for the next batch with the values it binds.
    class QueuedRecord {
    public:
        virtual ~QueuedRecord() = default;
        // One statement; the same text for every record of a kind, so that it
        // stays prepared.
        virtual const std::string& Text() const = 0;
        virtual void Bind(SqlBinder& values) const = 0;
        // Logs which record was lost when its statement failed.
        virtual void ReportLost() const {}
    };

    // Queues one record for the next batch; takes only the queue's own lock.
    // A failed statement loses that record alone.
    void Defer(std::unique_ptr<QueuedRecord> record);
    // Queues one statement with its values. When it fails, `failure` (a printf
    // format with one unsigned value, or null) is logged at ERROR with `subject`.
    void Defer(std::string text, SqlParams params, const char* failure = nullptr, uint32_t subject = 0);
    // Writes every queued statement in one transaction; the number written.
    size_t WriteDeferred();
    // When the oldest queued record was queued (MonotonicMs), 0 with none.
    uint64_t DeferredSinceMs() const { return deferredSinceMs_.load(); }
    // Called, outside every lock, when a record is queued on an empty queue:
    // the writer of the batches sleeps long while nothing is queued. One for
    // the process; null for none.
    using DeferredNotice = void (*)();
    static void SetDeferredNotice(DeferredNotice notice);

    // Gives the free pages of the work copy back to the file system, a few at a
    // time with the mutex released between steps, until none are left or
    // `stopped` says so. The number of pages given back.
    uint32_t ReclaimFreePages(const StopCheck& stopped);
    // Returns the page cache SQLite keeps for this connection (after trims
    // and backups).
    void ReleaseMemory();

    // Told of the integers one column holds (see WatchColumn). Called under
    // the mutex from inside the statements that change the column: it must
    // not use the connection, and takes no lock but its own.
    class ColumnWatch {
    public:
        virtual ~ColumnWatch() = default;
        // Every integer the column holds now, once per row.
        virtual void Reset(std::vector<int64_t> values) = 0;
        // What one commit changed: the integers rows took and those rows gave
        // up, once per row. A change that was rolled back is never told.
        virtual void Apply(const std::vector<int64_t>& taken, const std::vector<int64_t>& given) = 0;
        // What was told may differ from the column now (the work copy was
        // loaded again, or a commit failed after its changes were told):
        // WatchColumn reads it again.
        virtual void Unsure() = 0;
    };

    // Keeps `watch` told of the integer column `column` of `table` (names of
    // this program, never from outside) through temporary triggers of this
    // connection: reads every value now (Reset), then tells each commit's
    // changes (Apply). One watch per connection; a second call reads again
    // and sets the triggers up again after a reconnect. False, logged, when
    // the column could not be read; the watch is then told Unsure. A change
    // made inside a transaction that the caller opened is told at its commit,
    // also one of a statement in it that failed: the queued records' batches
    // must not change a watched column. `watch` stays alive until this object
    // is destroyed or watches another.
    bool WatchColumn(const std::string& table, const std::string& column, ColumnWatch& watch);

    // Why the last Open refused the disk file as damaged: what SQLite said
    // when loading it found it malformed or not a database, or the first
    // finding of the work copy's quick check after the load; "" otherwise.
    // A refused file was only read, and the work copy stays closed, so no
    // save writes over it.
    const std::string& DamagedFileProblem() const { return damage_; }
    // Why the last Open could not load the disk file: its damage, or SQLite's
    // reason (for example "database or disk is full" when the run folder has
    // no room for the work copy); "" after a load that succeeded.
    const std::string& LoadProblem() const { return loadProblem_; }

    int32_t Reconnect();
    bool IsOpen() const { return open_; }
    // A write of the work copy succeeded that no save (nor load or install)
    // has put in the disk file.
    bool IsDirty() const { return writes_.load() != savedWrites_.load(); }
    int32_t GetChanges() const { return changes_; }
    std::string GetErrorMessage();
    const std::string& WorkPath() const { return workPath_; }
    const std::string& DiskPath() const { return diskPath_; }

    void SetTrace(TraceCallback callback);
    // Prepares the whole text on the connection (no lock taken).
    int32_t Prepare(const std::string& text, sqlite3_stmt** statement, const char** tail);
    // One step, then finalises; the result of finalising.
    int32_t StepAndFinalize(sqlite3_stmt* statement);

    // Texts of one statement keep their prepared statement for the next run
    // (the server runs the same few statements for every packet); at most
    // this many are kept.
    static constexpr size_t MaxCachedStatements = 64;
    // Free pages given back per hold of the mutex.
    static constexpr uint32_t ReclaimPagesPerStep = 64;
    // Pause between two steps of a long piece of work, so that a thread
    // waiting for the mutex gets it (the mutex is not fair).
    static constexpr uint32_t PauseBetweenStepsMs = 1;

private:
    bool RunStatements(Client* client, const std::string& text, const SqlParams& params, std::string& error);
    bool RunCached(Client* client, const std::string& text, const SqlParams& params, std::string& error,
                   bool& cacheable);
    // The kept statement of a one-statement text, prepared and kept first when
    // new; null with `error` set, or with `cacheable` false when the text is
    // not one statement.
    sqlite3_stmt* CachedStatement(const std::string& text, std::string& error, bool& cacheable);
    // Binds and runs one queued record on its kept statement.
    bool WriteRecord(const QueuedRecord& record);
    void FinalizeCached();
    // The caller holds mutex_.
    size_t WriteDeferredLocked();
    int32_t LoadFrom(sqlite3* disk, sqlite3* connection);
    // After a load into the work copy: true when the disk file it came from
    // is whole; else damage_ says why. Runs before anything writes to the
    // copy.
    bool LoadedFileWhole(int32_t loadResult);
    // The watch's side of the connection (function, hooks, triggers); the
    // caller holds mutex_.
    bool InstallWatch(const std::string& table, const std::string& column, std::string& error);
    bool ReadColumn(const std::string& table, const std::string& column, std::vector<int64_t>& values,
                    std::string& error);
    // The connection's contents changed without the triggers: the watch can
    // no longer vouch for what it was told. The caller holds mutex_ or runs
    // before other threads use the connection.
    void LoseWatch();
    static void OnWatchedChange(sqlite3_context* context, int count, sqlite3_value** values);
    static int OnCommit(void* self);
    static void OnRollback(void* self);
    // A save, judged by the copy alone (`copyOnly`) or also by the writes of
    // the work copy that failed since it was loaded.
    int32_t SaveJudged(bool copyOnly, const StopCheck& stopped);
    // What one save copies: the work copy's file, the pages written since it
    // began, the writes of the work copy its copy holds and the Replaces
    // there had been when it began.
    struct SaveCopy;
    // Copies the work copy over the disk file (see Save); marks what it wrote
    // as saved, and copies again when a Replace came while it wrote.
    int32_t SaveTo(const StopCheck& stopped);
    // Begins a copy in one hold of mutex_, the queued records written first;
    // the caller holds no lock. SQLite's code, with `error` set on failure.
    int32_t BeginCopy(SaveCopy& copy, std::string& error);
    // The part of a save that writes the disk file, holding no lock but
    // placeMutex_ for the rename. SaveOvertaken when a Replace came meanwhile.
    int32_t WriteSaved(SaveCopy& copy, const StopCheck& stopped);
    // Renames `written` over `file` unless a Replace came since `copy` began
    // (`overtaken`); marks it saved. The caller holds no lock.
    int32_t PutInPlace(const std::string& written, const std::string& file, const SaveCopy& copy, bool& overtaken);
    // Goes on with the work copy the last server left when its note allows
    // (see Start); true when it does. Only before the connection is shared.
    bool ContinueLeftWorkCopy();
    // Sets the work copy's journal up after a load; false with `why` set.
    bool KeepRollbackJournal(std::string& why);
    // Logs that `stopped` ended a save early; SQLITE_INTERRUPT.
    static int32_t ReportSaveStopped(const std::string& diskPath);
    // Logs ERROR with the reason a save to the disk file failed and keeps it
    // as the save's problem; returns `rc`.
    int32_t ReportSaveFailure(const std::string& diskPath, int32_t rc, const std::string& reason);
    int32_t KeepSaveProblem(int32_t rc, const std::string& problem);
    // A save put its file in place: when, and its figures.
    void NoteSaved(const SaveCopy& copy);
    // At a start: the disk file was last saved when it was last written.
    void NoteDiskFileTime();
    // A save that copied the work copy after writes of it failed: logged and
    // kept as the save's problem; the code of the first failed write, or
    // SQLITE_OK when none failed.
    int32_t ReportFailedWrites();
    // Counts a failed statement whose SQLite code `code` says storage failed;
    // `ownStatement` when the calling thread ran it for itself. The caller
    // holds mutex_.
    void NoteFailedWrite(int32_t code, const std::string& reason, bool ownStatement);
    // A fresh load: no write of the work copy has failed. The caller holds
    // mutex_ or runs before other threads use the connection.
    void ForgetFailedWrites();
    // Puts the work copy in incremental auto-vacuum mode; the caller holds
    // mutex_ or runs before other threads use the connection.
    void UseIncrementalVacuum();
    int64_t PragmaValue(const char* statement);

    std::string workPath_;
    std::string diskPath_;
    std::string runDirectory_;
    sqlite3* handle_ = nullptr;
    std::mutex mutex_;
    // Guarded by mutex_.
    std::unordered_map<std::string, sqlite3_stmt*> cached_;

    std::mutex deferredMutex_;
    // Guarded by deferredMutex_; taken out under mutex_ too.
    std::vector<std::unique_ptr<QueuedRecord>> deferred_;
    std::atomic<bool> anyDeferred_{false};
    std::atomic<uint64_t> deferredSinceMs_{0};

    // The column watch and the changes of the open transaction, not yet
    // told; guarded by mutex_.
    ColumnWatch* watch_ = nullptr;
    std::vector<int64_t> watchTaken_;
    std::vector<int64_t> watchGiven_;
    // The last commit told changes: a rollback that follows without new
    // changes is that commit failing.
    bool watchToldAtCommit_ = false;
    std::string damage_;
    std::string loadProblem_;

    // The note beside the work copy and the start from a left one.
    std::unique_ptr<WorkCopyContinuation> continuation_;
    std::atomic<bool> open_{false};
    std::atomic<int32_t> changes_{0};
    // Writes of the work copy that succeeded, counted under mutex_, and the
    // count the disk file holds (set by a load, an install and a save).
    std::atomic<uint64_t> writes_{0};
    std::atomic<uint64_t> savedWrites_{0};
    // Held while a save or a Replace puts a file in place of the disk file.
    std::mutex placeMutex_;
    // Replaces so far; changed holding both mutex_ and placeMutex_.
    uint64_t replacements_ = 0;
    // Held for a whole save, so that saves run one at a time.
    std::mutex saveMutex_;
    // A save for a successor succeeded: every save is judged by the copy.
    std::atomic<bool> handingOver_{false};
    std::atomic<uint32_t> failedWrites_{0};
    // Guarded by mutex_: the statement that stopped the last run of
    // RunStatements only reads, so its failure is no failed write.
    bool failedStatementReadOnly_ = false;
    // Guarded by mutex_: the code and reason of the first failed write.
    int32_t failedWriteCode_ = SQLITE_OK;
    std::string failedWriteReason_;
    // Guarded by saveProblemMutex_ (a stepped save releases mutex_).
    std::mutex saveProblemMutex_;
    std::string saveProblem_;
    Saves lastSaves_;
    // How the last save that wrote the disk file ended.
    std::string lastWritten_;
    DatabaseSave::Limits saveLimits_{DatabaseSave::BudgetPages, DatabaseSave::CapPages};
    TraceCallback trace_ = nullptr;
};
