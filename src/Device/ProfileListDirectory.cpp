/*
 * Finds a profile's database row id by id in the in-memory device or network profile list, and
 * installs that lookup as the profile directory.
 */
#include "Device/ProfileListDirectory.h"

#include <mutex>

#include "Database/ProfileDirectory.h"
#include "Device/DeviceProfile.h"
#include "Device/NetworkProfile.h"

namespace {

// Returns false and leaves rowId untouched when no profile has the id. The profile stays locked
// only while its id is read.
template <typename List>
bool RowIdOf(List& list, const std::string& id, int32_t& rowId) {
    auto profile = list.Find(id);
    if (!profile) return false;
    std::lock_guard<typename List::ElementType> guard(*profile);
    rowId = profile->id;
    return true;
}

class ProfileListDirectory : public IProfileDirectory {
public:
    bool FindDeviceProfileRowId(const std::string& id, int32_t& rowId) override {
        return RowIdOf(DeviceProfiles(), id, rowId);
    }
    bool FindNetworkProfileRowId(const std::string& id, int32_t& rowId) override {
        return RowIdOf(NetworkProfiles(), id, rowId);
    }
};

}  // namespace

void InstallProfileListDirectory() {
    // A function-local static, so the pointer given to Install stays valid for the rest of the
    // program.
    static ProfileListDirectory directory;
    ProfileDirectory::Install(&directory);
}
