#include "NetworkServer/InitScriptRestart.h"

#include <cstdint>
#include <cstring>

#include "NetworkServer/RunDirectoryLock.h"
#include "NetworkServer/StopFlag.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/PlatformPaths.h"

namespace {

const char* const InitScript = "/etc/init.d/nimbra";

// A script that starts but restarts nothing ends within this.
constexpr uint32_t RestartWatchMs = 5000;

// The holder's state for a server a restart starts now: Stopping while the
// watch is on and once this server is stopping, Serving otherwise.
void AnnounceServingUnlessStopping() {
    RunDirectoryLock& lock = ServerRunDirectory();
    lock.Announce(RunDirectoryLock::HolderState::Serving);
    // A stop signal sets the flag before it says Stopping: either it is seen
    // here or its Stopping comes after this Serving.
    if (StopFlag.load()) lock.Announce(RunDirectoryLock::HolderState::Stopping);
}

// Why the watched script does not restart the server; empty when it does.
std::string Refusal(const std::string& script, const WatchedStart& start) {
    switch (start.outcome) {
        case WatchedStart::Outcome::Running:
            return std::string();
        case WatchedStart::Outcome::Ended:
            if (start.status == 0) return std::string();
            return "Cannot run [" + script + "]: its restart ended at once with status " +
                   std::to_string(start.status);
        case WatchedStart::Outcome::NotStarted:
            break;
    }
    return "Cannot run [" + script + "]: " + (start.error > 0 ? std::strerror(start.error) : "no process");
}

}  // namespace

std::string InitScriptPath() { return PlatformPaths::Resolve(InitScript); }

InitScriptRestart::InitScriptRestart(Stopper stopper) : stopper_(stopper), script_(InitScriptPath()) {
    // Before the script can start a server.
    ServerRunDirectory().Announce(RunDirectoryLock::HolderState::Stopping);
    program_ = std::make_unique<WatchedProgram>(std::vector<std::string>{script_, "restart"}, RestartWatchMs);
}

InitScriptRestart::~InitScriptRestart() {
    std::string why;
    Finish(true, why);
}

int32_t InitScriptRestart::Descriptor() const { return finished_ ? -1 : program_->Descriptor(); }

bool InitScriptRestart::Finish(bool cutShort, std::string& why) {
    if (!finished_) {
        finished_ = true;
        why_ = Refusal(script_, program_->Finish(cutShort));
        if (why_.empty() && stopper_ == Stopper::Server)
            StopFlag = true;
        else
            AnnounceServingUnlessStopping();
    }
    why = why_;
    return why_.empty();
}

bool RestartThroughInitScript(InitScriptRestart::Stopper stopper, std::string& why) {
    InitScriptRestart restart(stopper);
    const int32_t watch = restart.Descriptor();
    if (watch >= 0) WaitReadable({watch, StopFlag.Descriptor()}, -1);
    return restart.Finish(watch >= 0 && !WaitReadable({watch}, 0), why);
}
