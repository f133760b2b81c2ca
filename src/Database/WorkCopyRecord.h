#pragma once
// The note the run directory keeps beside the database work copy: the disk
// file the copy continues, the states of that file (as the file system shows
// it: device, inode, size, modification time) of which the copy holds all,
// and the boot in which the note was written.
//
// A server killed before its final save (an init script's stop that kills
// after a wait, a save on a slow disk) leaves its work copy whole, as the
// copy keeps a write-ahead log, and the note beside it. The next server of
// the same boot continues that copy when the disk file is still in one of
// the states the note names: the copy then holds all the file holds and all
// the killed server acknowledged since. After a power cut the boot differs
// (and a run directory on a RAM file system is empty), and after anything
// else replaced the disk file its state differs: the disk file is loaded.
//
// A save notes the state of its new file before the rename and the old one
// with it, so a kill between the two finds the note right either way.

#include <string>
#include <vector>

struct WorkCopyRecord {
    std::string boot;
    std::string diskPath;
    std::vector<std::string> diskStates;

    // The note's path for the work copy at `workPath`.
    static std::string PathFor(const std::string& workPath);
    // The state of the file at `path` (links followed); "" when it has none
    // (missing, unreadable).
    static std::string StateOf(const std::string& path);
    // This boot's identity as the kernel gives it; "" when unknown.
    static std::string ThisBoot();

    // A note of this boot for `diskPath` in `states`.
    static WorkCopyRecord Now(const std::string& diskPath, std::vector<std::string> states);

    // Writes the note whole at `path` (beside it, then renamed): true, or
    // false with `error` set.
    bool Write(const std::string& path, std::string& error) const;
    // Reads the note at `path`: true, or false with `error` set when there
    // is none or it is not one this program wrote (too long, a line it does
    // not know).
    bool Read(const std::string& path, std::string& error);
    // Why a work copy with this note cannot continue `diskPath` as that file
    // is now; "" when it can.
    std::string WhyNotContinuing(const std::string& diskPath) const;

    bool operator==(const WorkCopyRecord& other) const;

    // A note longer than this is none of ours.
    static constexpr size_t MaxBytes = 16384;
};
