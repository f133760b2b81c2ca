#pragma once
// A start that goes on with the work copy the run directory's last server
// left unsaved (killed, or its final save failed), and the note that allows
// it (WorkCopyRecord, beside the copy): the note is withdrawn before a new
// work copy is made, written once the copy holds a whole load of the disk
// file, and kept right over every rename of a save or an install. A left copy
// is continued only when the note names this boot, the disk file (however
// named) in the state it has now and the very file of the copy, and the copy
// passes its quick check; otherwise the disk file is loaded.
//
// Used by the SqlDb that owns the work copy, on its own threads' behalf: the
// caller serialises the calls (SqlDb's placeMutex_ over renames).

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Database/WorkCopyRecord.h"

class WorkCopyContinuation {
public:
    WorkCopyContinuation(std::string diskPath, std::string workPath);
    WorkCopyContinuation(const WorkCopyContinuation&) = delete;
    WorkCopyContinuation& operator=(const WorkCopyContinuation&) = delete;

    // Opens, through `open` (the work copy's connection set up as a loaded
    // one; null with `why` set when it cannot be), the work copy that the
    // last server left, when its note allows. The connection, its note
    // now this object's; or null, after a WARNING that says why when a copy
    // was left (nothing is said when none was).
    sqlite3* OpenLeftCopy(const std::function<sqlite3*(std::string& why)>& open);
    // Removes the note, before a new work copy is made: a start killed while
    // it loads leaves none.
    void Withdraw();
    // Notes that the work copy holds all the disk file holds as it is now.
    void NoteLoaded();
    // Renames `written` over `target` (the disk file or where its link
    // leads), noting the old state and the new one before and the new one
    // after: 0, or the rename's error (the note then names the old state).
    int32_t PlaceDiskFile(const std::string& written, const std::string& target);
    // For a work copy whose every write is in the disk file, closed: removes
    // the note when it is still the one this object wrote (another object
    // may have written one since), so the next start loads the disk file.
    void ForgetNote();

private:
    // Notes beside the work copy that it holds all the disk file holds in
    // `states`; a note that cannot be written is a WARNING.
    void Note(std::vector<std::string> states);
    // Why the left copy cannot be continued, its note read into `left`; ""
    // when it can be opened; "-" when no copy was left.
    std::string WhyNotContinuing(WorkCopyRecord& left) const;

    std::string diskPath_;
    std::string workPath_;
    std::string notePath_;
    // The note this object last wrote or took over.
    WorkCopyRecord record_;
};
