#include "Utilities/FileReplace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// Symbolic links followed at most this many times, as the system does.
constexpr int32_t LinksFollowedAtMost = 40;
// A temporary file is named after the file it replaces, this mark and what
// mkostemp puts in place of XXXXXX: a name no operator gives a copy by
// chance ("nimbra.db.backup", "nimbra.db.202612" are theirs).
constexpr const char* TemporaryMark = ".nimbra-tmp-";
constexpr size_t TemporarySuffixLength = 6;

std::string FolderOf(const std::string& path) {
    const std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes the rename itself durable; a folder that cannot be synced is no failure.
void SyncFolderOf(const std::string& path) {
    const int32_t descriptor = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return;
    ::fsync(descriptor);
    ::close(descriptor);
}

// The file that writing to `path` would write: `path` itself, or where its
// chain of symbolic links ends (a file that need not exist yet). 0, or the
// error of a link that cannot be read or a chain that does not end.
int32_t FileBehindLinks(const std::string& path, std::string& file) {
    file = path;
    for (int32_t followed = 0; followed < LinksFollowedAtMost; ++followed) {
        struct stat info;
        if (::lstat(file.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return 0;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(file.c_str(), target, sizeof target);
        if (length < 0) return errno;
        if (length == 0) return ENOENT;
        if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
        const std::string next(target, static_cast<size_t>(length));
        file = next[0] == '/' ? next : FolderOf(file) + "/" + next;
    }
    return ELOOP;
}

}  // namespace

int32_t WriteAll(int32_t descriptor, const char* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t count = ::write(descriptor, bytes + done, size - done);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return EIO;
        done += static_cast<size_t>(count);
    }
    return 0;
}

namespace {

// ReplaceFile with a `fill` that is handed the temporary file's descriptor and path.
int32_t Replace(const std::string& path, mode_t mode,
                const std::function<int32_t(int32_t descriptor, const std::string& temporary)>& fill,
                const FilePlacement& place) {
    // A link stays a link: the file it leads to is the one replaced.
    std::string file;
    int32_t error = FileBehindLinks(path, file);
    if (error != 0) return error;
    std::string temporary = file + TemporaryMark + "XXXXXX";
    const int32_t descriptor = ::mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) return errno;
    error = ::fchmod(descriptor, mode) == 0 ? 0 : errno;
    try {
        if (error == 0) error = fill(descriptor, temporary);
    } catch (...) {
        // The caller gets what `fill` threw; the temporary file goes.
        ::close(descriptor);
        ::unlink(temporary.c_str());
        throw;
    }
    if (error == 0 && ::fsync(descriptor) != 0) error = errno;
    if (::close(descriptor) != 0 && error == 0) error = errno;
    if (error == 0 && place)
        error = place(temporary, file);
    else if (error == 0 && std::rename(temporary.c_str(), file.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return error;
    }
    SyncFolderOf(file);
    return 0;
}

bool IsTemporarySuffix(const std::string& suffix) {
    if (suffix.size() != TemporarySuffixLength) return false;
    for (const char c : suffix)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

}  // namespace

int32_t ReplaceFile(const std::string& path, mode_t mode, const std::function<int32_t(int32_t descriptor)>& fill,
                    const FilePlacement& place) {
    return Replace(
        path, mode, [&fill](int32_t descriptor, const std::string&) { return fill(descriptor); }, place);
}

int32_t ReplaceFileThroughPath(const std::string& path, mode_t mode,
                               const std::function<int32_t(const std::string& temporary)>& fill,
                               const FilePlacement& place) {
    return Replace(
        path, mode, [&fill](int32_t, const std::string& temporary) { return fill(temporary); }, place);
}

std::string ResolvedFilePath(const std::string& path) {
    std::string file;
    if (FileBehindLinks(path, file) != 0) return "";
    char folder[PATH_MAX];
    if (::realpath(FolderOf(file).c_str(), folder) == nullptr) return "";
    const std::string::size_type slash = file.rfind('/');
    const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::string canonical = folder;
    return canonical == "/" ? "/" + name : canonical + "/" + name;
}

std::vector<std::string> RemoveLeftoverReplacements(const std::string& path, std::vector<std::string>& failed) {
    std::vector<std::string> removed;
    std::string file;
    if (FileBehindLinks(path, file) != 0) return removed;
    const std::string folder = FolderOf(file);
    const std::string prefix =
        file.substr(file.rfind('/') == std::string::npos ? 0 : file.rfind('/') + 1) + TemporaryMark;
    DIR* entries = ::opendir(folder.c_str());
    if (entries == nullptr) return removed;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0 || !IsTemporarySuffix(name.substr(prefix.size()))) continue;
        const std::string leftover = folder + "/" + name;
        struct stat info;
        if (::lstat(leftover.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        (::unlink(leftover.c_str()) == 0 ? removed : failed).push_back(leftover);
    }
    ::closedir(entries);
    return removed;
}
