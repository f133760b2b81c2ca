#include "NetworkServer/InitScriptRestart.h"

#include <cstdint>
#include <cstring>

#include "NetworkServer/StopFlag.h"
#include "Utilities/BackgroundProgram.h"
#include "Vdr/PlatformPaths.h"

namespace {

const char* const InitScript = "/etc/init.d/nimbra";

// A script that starts but restarts nothing ends within this.
constexpr uint32_t RestartWatchMs = 5000;

}  // namespace

std::string InitScriptPath() { return PlatformPaths::Resolve(InitScript); }

bool StartInitScriptRestart(std::string& why) {
    const std::string script = InitScriptPath();
    const WatchedStart start =
        StartBackgroundProgramWatched({script, "restart"}, RestartWatchMs, StopFlag.Descriptor());
    switch (start.outcome) {
        case WatchedStart::Outcome::Running:
            return true;
        case WatchedStart::Outcome::Ended:
            if (start.status == 0) return true;
            why = "Cannot run [" + script + "]: its restart ended at once with status " + std::to_string(start.status);
            return false;
        case WatchedStart::Outcome::NotStarted:
            break;
    }
    why = "Cannot run [" + script + "]: " + (start.error > 0 ? std::strerror(start.error) : "no process");
    return false;
}
