#pragma once
// Restarting the server through the gateway's init script, as the monitor
// and the console's "orrin restart" do. The run directory says Stopping
// while the script is watched, so that a server the script starts right
// after its stop signal (or before it) waits for this one to end
// (RunDirectoryLock) and loads the database only after this one's final
// save. Once the watch is over it says Serving again, unless this server is
// stopping: stopped by the script meanwhile, or stopping by itself for the
// restart (the monitor's restart of a silent forwarder).

#include <memory>
#include <string>

#include "Utilities/BackgroundProgram.h"

// The init script's path (under the platform root).
std::string InitScriptPath();

class InitScriptRestart {
public:
    // Who stops this server once the restart is under way: the script's own
    // stop, or this server by itself (then the run directory says Stopping
    // from the start on, and a server the script starts, in whatever order
    // with its stop, never finds this one serving).
    enum class Stopper { Script, Server };

    // Says Stopping in the run directory and starts "<init script> restart"
    // without a shell, watched for a few seconds.
    explicit InitScriptRestart(Stopper stopper);
    // A watch still on is cut short, as Finish(true, ...) does.
    ~InitScriptRestart();
    InitScriptRestart(const InitScriptRestart&) = delete;
    InitScriptRestart& operator=(const InitScriptRestart&) = delete;

    // Readable once the watch is over; -1 when no watch is on.
    int32_t Descriptor() const;
    // True when the restart is under way: the script still ran after the
    // watch, ended with status 0, or still ran when the watch was cut short
    // (`cutShort`: by the server's stop, which the script's own stop may
    // have caused); with Stopper::Server the stop flag is then set. False,
    // with the reason in `why`, when the script could not be started or
    // ended at once with a failure (its interpreter's program or the file it
    // runs missing). Waits for a watch still on unless `cutShort`. The first
    // call decides; later ones return the same.
    bool Finish(bool cutShort, std::string& why);

private:
    Stopper stopper_;
    std::string script_;
    std::unique_ptr<WatchedProgram> program_;
    std::string why_;
    bool finished_ = false;
};

// An InitScriptRestart waited for, the watch cut short by the stop flag.
// Blocks its caller for the watch.
bool RestartThroughInitScript(InitScriptRestart::Stopper stopper, std::string& why);
