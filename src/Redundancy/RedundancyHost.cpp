/*
 * Backs the server's redundancy with the process itself: the global stop flag, the database hooks
 * registered in Subsystems() and the process-wide machine information. Each database call holds a
 * BetweenJoins guard for its whole run. A hook that is not set makes its call return false.
 */
#include "Redundancy/RedundancyHost.h"

#include "Device/JoinAcceptHandOver.h"
#include "Device/JoinUnit.h"
#include "NetworkServer/StartupConfiguration.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Utilities/StartupValues.h"

namespace {

constexpr const char* LeftServiceReason = "this node stopped serving";
constexpr const char* InstallReason = "this node installs its peer's database";

// The process: its stop flag, the database hooks of the storage and device
// side (an install also reloads the lists) and the process-wide values.
class ProcessHost : public RedundancyHost {
public:
    bool Stopping() const override { return StopFlag.load(); }

    bool SnapshotDatabase(const std::string& path) override {
        const BetweenJoins whole;
        const auto& write = Subsystems().snapshotDatabase;
        // An unset snapshot hook counts as a failed copy.
        return write && write(path);
    }

    bool InstallDatabase(const std::string& receivedFile, bool keepOwnRows) override {
        const BetweenJoins whole(true);
        // Planned join accepts are dropped under the guard, before the install and its reload, so
        // they count as not sent.
        DropPlannedJoinAccepts(InstallReason);
        const auto& install = Subsystems().installDatabase;
        return install && install(receivedFile, keepOwnRows);
    }

    std::string DatabasePath() const override { return ResolvedDatabasePath(); }

    void LeftService() override {
        const BetweenJoins whole;
        DropPlannedJoinAccepts(LeftServiceReason);
    }

    std::string MachineInfo() const override { return MachineInfoText(); }
    void TakeMachineInfo(const std::string& text) override { ReplaceMachineInfo(text); }
};

}  // namespace

RedundancyHost& ServerRedundancyHost() {
    // A function-local static, built on the first call and kept until the process ends.
    static ProcessHost host;
    return host;
}
