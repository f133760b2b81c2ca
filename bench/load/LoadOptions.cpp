/*
 * Parses the load tool's command line into a LoadOptions through a table of option names. Each
 * table row says whether the option consumes the next argument, and holds a lambda that converts
 * and range-checks that argument and stores it in the caller's struct. ParseLoadOptions walks argv
 * from left to right and stops at the first problem, writing a message to `errors`. Fields that
 * are never named keep the defaults they already had, and an option given twice keeps its last
 * value. A run also needs a server path and at least one device.
 */
#include "LoadOptions.h"

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Printed for --help, for an unknown option and for a missing --nimbra. The defaults shown in
// parentheses are the initial values of the LoadOptions fields.
const char* const Usage =
    "usage: nimbra_load --nimbra PATH [options]\n"
    "  --gateways G           simulated packet forwarders (10)\n"
    "  --devices D            ABP devices stored in the database before start-up (10000)\n"
    "  --joins J              further devices that join over the air before the load phase (0)\n"
    "  --rate R               uplinks per second in the load phase (1000)\n"
    "  --seconds S            length of the load phase (10)\n"
    "  --confirmed P          share of confirmed uplinks, 0..1 (0)\n"
    "  --downlinks R          application downlinks per second published on MQTT (0)\n"
    "  --payload N            FRMPayload bytes of each uplink (10)\n"
    "  --drain S              longest wait for the last events after the load phase (10)\n"
    "  --idle-seconds S       then S s with no forwarder traffic: the server's CPU and wake-ups (0)\n"
    "  --log-level N          the server's log level, written to a file (30 = INFO)\n"
    "  --reduced              run the server with reducedPacketUpdates\n"
    "  --mosquitto PATH       the broker program (mosquitto)\n"
    "  --keep                 keep the temporary folder (with resident-set.txt) and print its path\n"
    "  --quiet                print the report only\n"
    "  --system-calls         count the server's system calls in the load phase (perf stat)\n"
    "  --trim-interval S      the server's trimInterval in seconds (server default 600)\n"
    "  --backup-interval S    the server's backupInterval in seconds (at least 600, server default 3600)\n"
    "  --backup-at S          send the console command \"database backup\" S seconds into the load phase\n"
    "  --cloud-answer-at S    publish one cloud answer on lora/orrin S seconds into the load phase\n"
    "  --cloud-answer-bytes N its size (4000000): nested as deep as the server reads, around an array of\n"
    "                         7-digit numbers\n";

// One table row. For flags, `apply` receives nullptr and ignores it. For other options it receives
// the next argv word, and returning false rejects that word.
struct Option {
    const char* name;
    bool takesValue;
    std::function<bool(const char*)> apply;
};

// Accepts only decimal text that is consumed completely and fits in 32 bits. For example, "12x"
// fails because `end` stops at 'x', and "" fails because `end` equals `text`. `out` is written
// only on success.
bool ReadUnsigned(const char* text, uint32_t& out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != 0 || value > UINT32_MAX) return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// The range test is written negated so that NaN, for which every comparison is false, is rejected
// too. For example, "--confirmed 1.5" fails against the high bound of 1.0.
bool ReadDouble(const char* text, double& out, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != 0 || !(value >= low && value <= high)) return false;
    out = value;
    return true;
}

}  // namespace

// Options that appear before a failure or before --help have already been written into `options`
// when this returns false.
bool ParseLoadOptions(int argc, char** argv, LoadOptions& options, std::ostream& errors, bool& help) {
    help = false;
    const std::vector<Option> table = {
        {"--nimbra", true, [&](const char* v) { options.nimbraBinary = v; return true; }},
        {"--mosquitto", true, [&](const char* v) { options.mosquittoBinary = v; return true; }},
        {"--gateways", true, [&](const char* v) { return ReadUnsigned(v, options.gateways) && options.gateways > 0; }},
        {"--devices", true, [&](const char* v) { return ReadUnsigned(v, options.devices); }},
        {"--joins", true, [&](const char* v) { return ReadUnsigned(v, options.joins); }},
        {"--rate", true, [&](const char* v) { return ReadDouble(v, options.uplinksPerSecond, 0.001, 1e6); }},
        {"--seconds", true, [&](const char* v) { return ReadDouble(v, options.seconds, 0.0, 86400.0); }},
        {"--confirmed", true, [&](const char* v) { return ReadDouble(v, options.confirmedShare, 0.0, 1.0); }},
        {"--downlinks", true, [&](const char* v) { return ReadDouble(v, options.downlinksPerSecond, 0.0, 1e5); }},
        {"--payload", true, [&](const char* v) { return ReadUnsigned(v, options.payloadBytes) && options.payloadBytes <= 200; }},
        {"--drain", true, [&](const char* v) { return ReadUnsigned(v, options.drainSeconds); }},
        {"--idle-seconds", true, [&](const char* v) { return ReadUnsigned(v, options.idleSeconds); }},
        {"--log-level", true, [&](const char* v) {
             // The level is read into a local first, so a value above 60 never reaches
             // `options.logLevel`.
             uint32_t level = 0;
             if (!ReadUnsigned(v, level) || level > 60) return false;
             options.logLevel = static_cast<int32_t>(level);
             return true;
         }},
        {"--reduced", false, [&](const char*) { options.reducedPacketUpdates = true; return true; }},
        {"--keep", false, [&](const char*) { options.keepFolder = true; return true; }},
        {"--quiet", false, [&](const char*) { options.quiet = true; return true; }},
        {"--system-calls", false, [&](const char*) { options.countSystemCalls = true; return true; }},
        {"--trim-interval", true, [&](const char* v) { return ReadUnsigned(v, options.trimIntervalSeconds); }},
        {"--backup-interval", true, [&](const char* v) { return ReadUnsigned(v, options.backupIntervalSeconds); }},
        {"--backup-at", true, [&](const char* v) { return ReadDouble(v, options.backupAtSeconds, 0.0, 86400.0); }},
        {"--cloud-answer-at", true,
         [&](const char* v) { return ReadDouble(v, options.cloudAnswerAtSeconds, 0.0, 86400.0); }},
        {"--cloud-answer-bytes", true,
         [&](const char* v) { return ReadUnsigned(v, options.cloudAnswerBytes) && options.cloudAnswerBytes >= 1024; }},
    };
    // Index 0 is the program name.
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        // Help is checked before the table lookup, so it wins wherever it appears. `help` lets the
        // caller tell this false apart from an error.
        if (name == "--help" || name == "-h") {
            errors << Usage;
            help = true;
            return false;
        }
        const Option* found = nullptr;
        // A linear scan over the table with no early exit; the names are distinct, so at most one
        // row matches.
        for (const Option& option : table)
            if (name == option.name) found = &option;
        if (found == nullptr) {
            errors << "unknown option " << name << "\n" << Usage;
            return false;
        }
        const char* value = nullptr;
        if (found->takesValue) {
            // A value-taking option given as the last word has nothing to read.
            if (i + 1 >= argc) {
                errors << name << " needs a value\n";
                return false;
            }
            // The pre-increment consumes the value so the loop never treats it as an option name.
            // A value that looks like an option, as in "--nimbra --keep", is taken as the value.
            value = argv[++i];
        }
        if (!found->apply(value)) {
            // Flags always return true, so `value` is non-null here in practice; the guard only
            // keeps a null pointer away from the stream.
            errors << "bad value for " << name << ": " << (value ? value : "") << "\n";
            return false;
        }
    }
    if (options.nimbraBinary.empty()) {
        errors << "--nimbra PATH is required\n" << Usage;
        return false;
    }
    // Stored devices alone, joining devices alone, or both are all accepted; only a total of zero
    // is refused.
    if (options.devices + options.joins == 0) {
        errors << "no devices to simulate\n";
        return false;
    }
    return true;
}
