#pragma once
// Restarting the server through the gateway's init script, as the monitor
// and the console's "orrin restart" do.

#include <string>

// The init script's path (under the platform root).
std::string InitScriptPath();

// Starts "<init script> restart" without a shell and watches it for a few
// seconds. True when the restart is under way: the script still runs after
// the watch, ended with status 0, or the server is being stopped meanwhile
// (the script's own stop, say). False, with the reason in `why`, when the
// script could not be started or ended at once with a failure (its
// interpreter's program or the file it runs missing). Blocks its caller
// for the watch.
bool StartInitScriptRestart(std::string& why);
