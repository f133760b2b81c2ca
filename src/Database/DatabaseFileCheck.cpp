#include "Database/DatabaseFileCheck.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Utilities/FileReplace.h"

namespace DatabaseFileCheck {
namespace {

// Names tried for a kept copy: ".damaged", then ".damaged.2" up to this.
constexpr uint32_t MaxCopyNames = 9;
// A 64 KiB buffer size, used both for copying and for comparing files.
constexpr size_t CopyChunk = 65536;

// The rows of "PRAGMA quick_check;": true when it ran; `first` is its first
// row ("ok" for a whole database), `rc` the code that stopped it otherwise.
bool RunQuickCheck(sqlite3* db, std::string& first, int32_t& rc) {
    sqlite3_stmt* statement = nullptr;
    // A length of -1 makes SQLite read the statement text up to its terminating NUL.
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &statement, nullptr);
    if (rc != SQLITE_OK) return false;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(statement, 0);
        // Only the first row is kept; any later rows are stepped through so the statement runs to
        // completion.
        if (first.empty() && text != nullptr) first = reinterpret_cast<const char*>(text);
    }
    sqlite3_finalize(statement);
    // Returns true only when every row was read; otherwise rc holds the code that stopped the
    // check.
    return rc == SQLITE_DONE;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    // Closes now; false when closing reported an error.
    bool Close() {
        // fd_ is set to -1 before closing, so the destructor never closes the same descriptor
        // twice.
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

private:
    int fd_;
};

// Reads up to `size` bytes; the count read, 0 at the end, -1 on error.
ssize_t ReadSome(int fd, char* buffer, size_t size) {
    for (;;) {
        const ssize_t count = read(fd, buffer, size);
        // A read interrupted by a signal is retried; any other result or error is returned to the
        // caller.
        if (count >= 0 || errno != EINTR) return count;
    }
}

bool ReadFull(int fd, char* buffer, size_t size, size_t& got) {
    got = 0;
    while (got < size) {
        const ssize_t count = ReadSome(fd, buffer + got, size - got);
        if (count < 0) return false;
        // End of file stops the loop early, leaving got smaller than size while still returning
        // true.
        if (count == 0) break;
        got += static_cast<size_t>(count);
    }
    return true;
}

bool Exists(const std::string& path) {
    struct stat info;
    // lstat does not follow a symbolic link, so a name held by a link counts as taken even when
    // its target is missing.
    return lstat(path.c_str(), &info) == 0;
}

bool SameBytes(const std::string& a, const std::string& b) {
    Descriptor first(open(a.c_str(), O_RDONLY | O_CLOEXEC));
    Descriptor second(open(b.c_str(), O_RDONLY | O_CLOEXEC));
    // A file that cannot be opened counts as different.
    if (first.Get() < 0 || second.Get() < 0) return false;
    std::vector<char> left(CopyChunk);
    std::vector<char> right(CopyChunk);
    for (;;) {
        size_t leftCount = 0;
        size_t rightCount = 0;
        if (!ReadFull(first.Get(), left.data(), left.size(), leftCount) ||
            !ReadFull(second.Get(), right.data(), right.size(), rightCount))
            return false;
        // Chunks are compared pair by pair, and two files end together only if they have the same
        // length. Example: two 70000-byte files give 65536, then 4464, then 0 bytes from each, and
        // the function returns true.
        if (leftCount != rightCount || std::memcmp(left.data(), right.data(), leftCount) != 0) return false;
        if (leftCount == 0) return true;
    }
}

// Copies `source` to `target` through a temporary file in the same folder;
// the copy is readable by the owner only, as it may hold keys.
bool CopyFile(const std::string& source, const std::string& target, std::string& error) {
    Descriptor in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.Get() < 0) {
        error = std::string("cannot read it: ") + std::strerror(errno);
        return false;
    }
    // The writer returns 0 when the source is used up, or the errno of the read or write that
    // failed. A non-zero result from ReplaceFile is reported through strerror.
    const int32_t failure = ReplaceFile(target, 0600, [&in](int32_t out) {
        std::vector<char> buffer(CopyChunk);
        for (;;) {
            const ssize_t count = ReadSome(in.Get(), buffer.data(), buffer.size());
            if (count == 0) return 0;
            if (count < 0) return errno;
            const int32_t written = WriteAll(out, buffer.data(), static_cast<size_t>(count));
            if (written != 0) return written;
        }
    });
    if (failure == 0) return true;
    error = "cannot write [" + target + "]: " + std::strerror(failure);
    return false;
}

}  // namespace

bool IsDamage(int32_t rc) {
    // The low byte of an extended result code is its primary code, so variants of SQLITE_CORRUPT
    // also count as damage.
    const int32_t primary = rc & 0xFF;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string QuickCheck(sqlite3* connection) {
    std::string first;
    int32_t rc = SQLITE_OK;
    if (RunQuickCheck(connection, first, rc)) {
        // "ok" means no damage was found; any other first row is returned as the description of
        // the damage.
        if (first == "ok") return std::string();
        return first.empty() ? "no answer from the quick check" : first;
    }
    // When the check could not finish, only corruption codes are reported; other failures return
    // an empty string, just as a sound database does.
    return IsDamage(rc) ? sqlite3_errstr(rc) : std::string();
}

std::string KeepCopy(const std::string& path, std::string& error) {
    for (uint32_t number = 1; number <= MaxCopyNames; ++number) {
        // Number 1 gives path.damaged, and number 3 gives path.damaged.3.
        const std::string name = path + ".damaged" + (number == 1 ? std::string() : "." + std::to_string(number));
        if (Exists(name)) {
            // A name holding the same bytes is reused, so the same damage is not copied twice; a
            // name holding different bytes is skipped.
            if (SameBytes(path, name)) return name;
            continue;
        }
        // The first free name receives the copy. If copying fails, error is set and an empty
        // string is returned.
        return CopyFile(path, name, error) ? name : std::string();
    }
    // Reached only when all nine names are taken by copies with different contents.
    error = "every name for a kept copy is taken ([" + path + ".damaged] and on)";
    return std::string();
}

}  // namespace DatabaseFileCheck
