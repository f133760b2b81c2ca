#pragma once
// The logger's destinations from the configuration document's "log" section
// ("syslog", "console") and the log-file path (option -l or log/path).

#include <cstdint>
#include <string>

// The process-wide log-file path; empty when none was given. Written on the
// main thread during start-up only.
std::string& LogFilePath();

// The print mode for the three settings:
//   syslog and console: 5; syslog: 3; file and console: 4; file: 2; console: 1; none: 0.
int32_t LoggingPrintMode(bool syslog, bool fileGiven, bool console);

// Applies the print mode of the document's current "log" settings, with the log
// file for the modes that write one. The print level is left alone.
void SetupLogging();
