#pragma once
// The command line of nimbra, read in two passes: the first before the
// configuration file is read (version, help, configuration and log-file
// paths), the second right after it was parsed, so that options overwrite the
// file's keys.
//
// Scanning rule of both passes: arguments not starting with "-" are skipped; an
// option's value is the argument after it, and values are not skipped, so a
// value starting with "-" is examined as an option in its turn.

#include <json/json.h>

#include <ostream>
#include <string>
#include <vector>

// What the options fill outside the configuration document.
struct StartupArguments {
    std::string configurationPath = "./nimbra.conf";
    std::string forwarderOutputDirectory;
    std::string card1Eui;
    std::string card1ProductId;
    std::string card1HwVersion;
    std::string card2Eui;
    std::string card2ProductId;
    std::string card2HwVersion;
};

enum class FirstPassResult { Continue, ExitSuccess };

// First pass over `arguments` (without the program name): "--version" prints
// the version line and "-help"/"--help" the banner to `out`, each ending the
// program with status 0 (ExitSuccess); "-c" sets the configuration path and
// "-l" the log-file path (LogFilePath). Other options are left for the second pass.
FirstPassResult ReadOptionsFirstPass(const std::vector<std::string>& arguments, StartupArguments& startup,
                                     std::ostream& out);

// Second pass: writes the options into `document` (sections created when
// absent), the card identity documents, the run directory and `startup`.
// Each unrecognised option (or one lacking its value) writes
// "Unrecognized parameter -<word>" to `err`; returns false when there was any.
bool ReadOptionsSecondPass(const std::vector<std::string>& arguments, Json::Value& document,
                           StartupArguments& startup, std::ostream& err);

// The banner "Veldran Nimbra v<version>" and the usage text.
void PrintBanner(std::ostream& out);
