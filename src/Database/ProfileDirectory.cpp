/*
 * Keeps the installed directory in an atomic pointer. Each lookup loads the pointer once and,
 * while none is installed, returns false without writing rowId.
 */
#include "Database/ProfileDirectory.h"

#include <atomic>

namespace ProfileDirectory {
namespace {

std::atomic<IProfileDirectory*> installed{nullptr};

}  // namespace

void Install(IProfileDirectory* directory) { installed = directory; }

bool FindDeviceProfileRowId(const std::string& id, int32_t& rowId) {
    IProfileDirectory* directory = installed;
    return directory && directory->FindDeviceProfileRowId(id, rowId);
}

bool FindNetworkProfileRowId(const std::string& id, int32_t& rowId) {
    IProfileDirectory* directory = installed;
    return directory && directory->FindNetworkProfileRowId(id, rowId);
}

}  // namespace ProfileDirectory
