/*
 * Keeps the note beside the work copy in step with what the copy holds, and at start decides
 * whether a copy left behind is reopened. OpenLeftCopy checks the note and the copy, opens the
 * copy through the caller's function and quick-checks it, and only then takes the note over as
 * record_. Each later note goes through Note, which replaces record_ with a fresh record and
 * writes it; ForgetNote removes the file only while it still equals record_.
 */
#include "Database/WorkCopyContinuation.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Database/DatabaseFileCheck.h"
#include "Vdr/Logger.h"

namespace {

// WhyNotContinuing's word for no copy left.
constexpr const char* kNothingLeft = "-";

}  // namespace

WorkCopyContinuation::WorkCopyContinuation(std::string diskPath, std::string workPath)
    : diskPath_(std::move(diskPath)), workPath_(std::move(workPath)), notePath_(WorkCopyRecord::PathFor(workPath_)) {}

std::string WorkCopyContinuation::WhyNotContinuing(WorkCopyRecord& left) const {
    struct stat info;
    // No note means no copy was left; OpenLeftCopy then returns null without a warning.
    if (stat(notePath_.c_str(), &info) != 0) return kNothingLeft;
    std::string why;
    if (!left.Read(notePath_, why)) return "its note [" + notePath_ + "] cannot be read: " + why;
    // Checked after the note, so a note that cannot be read is reported even when the copy is
    // gone.
    if (stat(workPath_.c_str(), &info) != 0) return "it is gone";
    return left.WhyNotContinuing(diskPath_, workPath_);
}

sqlite3* WorkCopyContinuation::OpenLeftCopy(const std::function<sqlite3*(std::string& why)>& open) {
    WorkCopyRecord left;
    std::string why = WhyNotContinuing(left);
    if (why == kNothingLeft) return nullptr;
    // Opened only when every check passed; otherwise connection stays null and why carries the
    // reason.
    sqlite3* connection = why.empty() ? open(why) : nullptr;
    // The check's first read rolls back what a killed statement had begun.
    if (connection != nullptr) {
        const std::string damage = DatabaseFileCheck::QuickCheck(connection);
        if (!damage.empty()) why = "it is damaged (" + damage + ")";
    }
    if (!why.empty()) {
        LOG_WARNING("Database work copy [%s] that the last nimbra left is not continued: %s; [%s] is loaded",
                    workPath_.c_str(), why.c_str(), diskPath_.c_str());
        // Also reached with a null connection, which sqlite3_close_v2 accepts as a no-op.
        sqlite3_close_v2(connection);
        return nullptr;
    }
    record_ = left;
    LOG_WARNING("Database work copy [%s] that the last nimbra left before saving it is continued: it holds all of "
                "[%s] and what was stored since; the next save writes it there",
                workPath_.c_str(), diskPath_.c_str());
    return connection;
}

void WorkCopyContinuation::Withdraw() {
    if (std::remove(notePath_.c_str()) != 0 && errno != ENOENT)
        LOG_WARNING("Database work copy note [%s] not removed (%s); it names the work copy it was written for, "
                    "which is made anew",
                    notePath_.c_str(), std::strerror(errno));
    record_ = WorkCopyRecord();
}

void WorkCopyContinuation::NoteLoaded() { Note({WorkCopyRecord::StateOf(diskPath_)}); }

int32_t WorkCopyContinuation::PlaceDiskFile(const std::string& written, const std::string& target) {
    // The rename changes the new file's change time: noted before it with
    // any, and after it as it is.
    const std::string now = WorkCopyRecord::StateOf(diskPath_);
    Note({now, WorkCopyRecord::StateOfRenamed(written)});
    if (std::rename(written.c_str(), target.c_str()) != 0) {
        // Kept before Note, whose file write may change errno.
        const int32_t error = errno;
        // A failed rename leaves the disk file unchanged, so the note goes back to naming its
        // present state alone.
        Note({now});
        return error;
    }
    Note({WorkCopyRecord::StateOf(diskPath_)});
    return 0;
}

void WorkCopyContinuation::ForgetNote() {
    WorkCopyRecord now;
    std::string error;
    // A note that cannot be read, or that differs from record_, is left in place.
    if (now.Read(notePath_, error) && now == record_) std::remove(notePath_.c_str());
}

void WorkCopyContinuation::Note(std::vector<std::string> states) {
    record_ = WorkCopyRecord::Now(diskPath_, workPath_, std::move(states));
    std::string error;
    if (!record_.Write(notePath_, error))
        LOG_WARNING("Database work copy note [%s] not written (%s): should nimbra be killed before its next save, the "
                    "next start loads [%s] and not what was stored since its last save",
                    notePath_.c_str(), error.c_str(), diskPath_.c_str());
}
