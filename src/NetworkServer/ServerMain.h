#pragma once
// The program entry of nimbra: platform detection, the command line, the
// configuration, then either the forwarder configuration (and exit) or the
// server: database, MQTT client, lists, worker threads, and the upstream
// receive loop on the calling thread until the stop flag is set; finally the
// closing sequence. Returns the exit status: 0 after a stop by signal or
// command, 1 when start-up failed (an Exception ends it after the closing
// sequence; the run directory held by another server and an upstream port in
// use are found before the database and the broker are touched). After a
// restart that stopped the server and no new one took over, the program runs
// again in place instead of returning (FinishRestartAfterClosing); one that
// stopped it for a script still running leaves the script's guard to start
// it again should the script start none.

#include <string>
#include <vector>

int RunServer(const std::vector<std::string>& arguments);
