#pragma once
// How storage finds a profile's row id by its id text. The profile lists live
// in the device layer above storage, which installs a directory backed by
// them at start-up; while none is installed no profile is found.

#include <cstdint>
#include <string>

class IProfileDirectory {
public:
    virtual ~IProfileDirectory() = default;
    // The row id of the listed profile with this id text; false when none is.
    virtual bool FindDeviceProfileRowId(const std::string& id, int32_t& rowId) = 0;
    virtual bool FindNetworkProfileRowId(const std::string& id, int32_t& rowId) = 0;
};

namespace ProfileDirectory {

// Installs `directory` for the process (nullptr removes it); the caller keeps
// it alive while installed.
void Install(IProfileDirectory* directory);
bool FindDeviceProfileRowId(const std::string& id, int32_t& rowId);
bool FindNetworkProfileRowId(const std::string& id, int32_t& rowId);

}  // namespace ProfileDirectory
