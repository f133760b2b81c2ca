#include "Database/ServerOwnFiles.h"

#include <cstdio>
#include <vector>

#include "Utilities/FileReplace.h"
#include "Vdr/Logger.h"

namespace {

// The files SQLite may keep beside the work copy: its journal, and a
// write-ahead log and its index (none is made here).
constexpr const char* kWorkCopySideFiles[] = {"-journal", "-wal", "-shm"};

}  // namespace

void ServerOwnFiles::RemoveLeftoverSaves(const std::string& diskPath) {
    std::vector<std::string> failed;
    for (const std::string& leftover : RemoveLeftoverReplacements(diskPath, failed))
        LOG_INFO("Removed [%s], left by a save that did not end", leftover.c_str());
    for (const std::string& leftover : failed)
        LOG_WARNING("Cannot remove [%s], left by a save that did not end", leftover.c_str());
}

void ServerOwnFiles::RemoveWorkCopyFiles(const std::string& workPath) {
    std::remove(workPath.c_str());
    for (const char* side : kWorkCopySideFiles) std::remove((workPath + side).c_str());
}
