#pragma once
// The note the run directory keeps beside the database work copy: the disk
// file the copy continues (links followed, its folder's path made
// canonical), the work copy's own file (device and inode), the states of
// the disk file (as the file system shows it: device, inode, size,
// modification and change times) of which the copy holds all, and the boot
// in which the note was written.
//
// A server killed before its final save (an init script's stop that kills
// after a wait, a save on a slow disk) leaves its work copy whole, as the
// copy keeps a rollback journal, and the note beside it. The next server of
// the same boot continues that copy when it is the very file the note names
// and the disk file is still in one of the states the note names: the copy
// then holds all the file holds and all the killed server acknowledged
// since. After a power cut the boot differs (and a run directory on a RAM
// file system is empty), and after anything else replaced or rewrote the
// disk file its state differs: the disk file is loaded.
//
// A note is written only for a work copy that holds a whole load of the disk
// file, and withdrawn before a new work copy is made: a start killed while it
// loads leaves no note, and a copy made since a note was written is another
// file than the one it names.
//
// A save notes the state of its new file before the rename, with any change
// time (the rename changes it), and the old one with it; after the rename the
// new file's full state. A kill between any two steps finds the note right.

#include <string>
#include <vector>

struct WorkCopyRecord {
    std::string boot;
    // The disk file as ResolvedFilePath gives it.
    std::string diskFile;
    // The work copy's file as FileIdentity gives it.
    std::string workCopy;
    std::vector<std::string> diskStates;

    // The note's path for the work copy at `workPath`.
    static std::string PathFor(const std::string& workPath);
    // The state of the file at `path` (links followed); "" when it has none
    // (missing, unreadable).
    static std::string StateOf(const std::string& path);
    // As StateOf, with any change time: the state a file has once renamed.
    static std::string StateOfRenamed(const std::string& path);
    // The device and inode of the file at `path` (links followed); "" when
    // it has none.
    static std::string FileIdentity(const std::string& path);
    // This boot's identity as the kernel gives it; "" when unknown.
    static std::string ThisBoot();

    // A note of this boot for the work copy at `workPath` of `diskPath` in
    // `states`.
    static WorkCopyRecord Now(const std::string& diskPath, const std::string& workPath,
                              std::vector<std::string> states);

    // Writes the note whole at `path` (beside it, then renamed): true, or
    // false with `error` set.
    bool Write(const std::string& path, std::string& error) const;
    // Reads the note at `path`: true, or false with `error` set when there
    // is none or it is not one this program wrote (too long, a line it does
    // not know, a line missing).
    bool Read(const std::string& path, std::string& error);
    // Why the work copy at `workPath` with this note cannot continue
    // `diskPath` as that file is now; "" when it can.
    std::string WhyNotContinuing(const std::string& diskPath, const std::string& workPath) const;

    bool operator==(const WorkCopyRecord& other) const;

    // A note longer than this is none of ours.
    static constexpr size_t MaxBytes = 16384;
};
