#pragma once
// The server's process-wide database objects: the database (published through
// ProcessDatabase) and the statistics row reader. Start-up opens them, the
// housekeeping thread trims and saves, and the closing sequence saves the
// statistics, backs up and deletes them. Main thread only, apart from
// BackupServerDatabase, BackupServerDatabaseForSuccessor, TrimServerPackets
// and CapServerPackets.

#include <cstdint>
#include <string>

// Loads the disk file into the work copy under the run directory (or goes on
// with the work copy that a server killed before its final save left there,
// SqlDb::Start::ContinueLeftWorkCopy), creates or upgrades the schema,
// publishes the database and loads the statistics.
// False when the work copy could not be opened (no database is published).
// Throws Exception when the disk file is damaged, found by its load or by the
// work copy's quick check before anything is written to the copy (the file
// is left as it is and a copy is kept beside it).
bool OpenServerDatabase(const std::string& diskPath, const std::string& runDirectory);
// Why the last OpenServerDatabase gave false: SQLite's reason the disk file
// could not be loaded into the work copy; empty after one that succeeded.
std::string ServerDatabaseLoadProblem();
// 0 on success or when nothing changed, else the SQLite error code; -1 without a database.
// A stepped save (the periodic one, the console's) ends early when a stop is
// requested (SQLITE_INTERRUPT, the disk file kept as it was): the final save,
// all at once, writes everything and is not ended early.
int32_t BackupServerDatabase(bool allAtOnce);
// As BackupServerDatabase, for a server that takes over and loads the disk
// file: 0 once the disk file holds all the work copy holds
// (SqlDb::SaveForSuccessor; later saves are then judged so too).
int32_t BackupServerDatabaseForSuccessor(bool allAtOnce);
// Why the last backup failed (empty after one that succeeded, or without a database).
std::string ServerDatabaseSaveProblem();
// When the disk file was last written and how the last save ended (SqlDb::LastSaves); both empty without a database.
void ServerDatabaseSaves(std::string& savedAt, std::string& lastSave);
// Trims the packet tables (see LoraDatabase::TrimPackets); a stop request
// ends the trim between two of its batches.
void TrimServerPackets(int32_t rows);
// Deletes the packet rows above `rows`, likewise.
void CapServerPackets(int32_t rows);
// Writes the statistics back and deletes the reader.
void SaveServerStatistics();
// Withdraws and deletes the database (after its final backup).
void CloseServerDatabase();

// Writes a consistent copy of the database to `path` (redundancy thread);
// false without a database or when the copy failed.
bool SnapshotServerDatabase(const std::string& path);
// Puts `receivedFile` in place of the disk file and loads it into the
// published database in place (see LoraDatabase::InstallReceived: with
// `keepOwnRows` this node's rows are merged into it first), then reads the
// statistics again. The database object is not replaced, so threads that use
// it go on safely. False, logged with the reason, when it was not installed:
// the database stays as it was and in use.
bool InstallReceivedServerDatabase(const std::string& receivedFile, bool keepOwnRows);

// Zeroes the network statistics and their last-reported copy, lists included.
void ResetNetworkStatistics();
