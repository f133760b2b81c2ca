/*
 * Reads the command line in two passes over the same argument list. The first pass stops for
 * --version or --help and picks up the values of -c and -l. The second pass looks each dash
 * argument up in Options, takes the number of following values that its Action needs, and hands
 * them to Apply. Apply writes them into the JSON configuration document, StartupArguments, the
 * log-file path or the run directory, replacing whatever the document held under those keys. The
 * usage banner is printed from fixed text arrays that the parser never reads.
 */
#include "NetworkServer/CommandLineOptions.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <memory>

#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/Version.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"
#include "Vdr/Text.h"

namespace {

// Says what Apply does with a matched argument; ValueCount derives from it how many following
// arguments the option takes.
enum class Action {
    NoEffect,     // accepted, nothing to do
    LogFile,      // value: log-file path
    SetTrue,      // section/key = true
    SetFalse,     // section/key = false
    SetConstant,  // section/key = constant
    Number,       // value: section/key = the number, read as in the file
    Text,         // value: section/key = text
    UpperText,    // value: section/key = text in upper case
    PrintLevel,   // value: log/level when it starts with a digit
    // Card actions also record their value in StartupArguments (see Apply).
    Card1Eui,
    Card1Product,
    Card1Hardware,
    Card2Eui,
    Card2Product,
    Card2Hardware,
    ForwarderPath,
    Range,        // two values: addressRange/start and end
    RunDirectory,
};

// One accepted argument. Only the actions that go through Target use both section and key; Range
// uses only section, and the other actions ignore both.
struct Option {
    const char* argument;  // as typed
    Action action;
    const char* section;   // nullptr: top level
    const char* key;
    // Read only by SetConstant.
    int32_t constant;
};

// Matched by exact, case-sensitive comparison. Several arguments share one target; for example
// --min-dr, --min-dr-us and --min-dr-eu all write lora/minDatarate, so the last of them given
// wins. --version and --help are not here, because only the first pass handles them.
const Option Options[] = {
    {"-c", Action::NoEffect, nullptr, nullptr, 0},
    {"-l", Action::LogFile, nullptr, nullptr, 0},
    {"--console", Action::SetTrue, "log", "console", 0},
    {"--noconsole", Action::SetFalse, "log", "console", 0},
    {"-p", Action::PrintLevel, "log", "level", 0},
    {"--error", Action::SetConstant, "log", "level", VDR::Logger::ERROR_LEVEL},
    {"--warning", Action::SetConstant, "log", "level", VDR::Logger::WARNING_LEVEL},
    {"--info", Action::SetConstant, "log", "level", VDR::Logger::INFO_LEVEL},
    {"--debug", Action::SetConstant, "log", "level", VDR::Logger::DEBUG_LEVEL},
    {"--trace", Action::SetConstant, "log", "level", VDR::Logger::TRACE_LEVEL},
    {"--syslog", Action::SetTrue, "log", "syslog", 0},
    {"--lora-eui", Action::Card1Eui, "lora", "eui_1", 0},
    {"--lora-eui-1", Action::Card1Eui, "lora", "eui_1", 0},
    {"--lora-prod-1", Action::Card1Product, nullptr, nullptr, 0},
    {"--lora-hw-1", Action::Card1Hardware, nullptr, nullptr, 0},
    {"--lora-eui-2", Action::Card2Eui, "lora", "eui_2", 0},
    {"--lora-prod-2", Action::Card2Product, nullptr, nullptr, 0},
    {"--lora-hw-2", Action::Card2Hardware, nullptr, nullptr, 0},
    {"--lora-path", Action::ForwarderPath, nullptr, nullptr, 0},
    {"--db", Action::Text, nullptr, "db", 0},
    {"--backup-interval", Action::Number, nullptr, "backupInterval", 0},
    {"--freq", Action::Text, "lora", "frequencyBand", 0},
    {"--join-byte-order", Action::UpperText, "lora", "joinByteOrder", 0},
    {"--subband", Action::Number, "lora", "frequencySubBand", 0},
    {"--subband-1", Action::Number, "lora", "frequencySubBand", 0},
    {"--subband-2", Action::Number, "lora", "frequencySubBand2", 0},
    {"--rx1-datarate-offset", Action::Number, "lora", "rx1DatarateOffset", 0},
    {"--rx2-datarate", Action::Number, "lora", "rx2Datarate", 0},
    {"--range", Action::Range, "addressRange", nullptr, 0},
    {"--mqtt", Action::Text, "mqtt", "host", 0},
    {"--public-lorawan", Action::SetConstant, "network", "public", 1},
    {"--private-lorawan", Action::SetConstant, "network", "public", 2},
    {"--private-vdr", Action::SetConstant, "network", "public", 0},
    {"--eui", Action::Text, "network", "eui", 0},
    {"--key", Action::Text, "network", "key", 0},
    {"--passphrase", Action::Text, "network", "passphrase", 0},
    {"--leasetime", Action::Number, "network", "leasetime", 0},
    {"--allow-public-udp", Action::SetTrue, "udp", "allowPublic", 0},
    {"--down-port", Action::Number, "udp", "downstreamPort", 0},
    {"--up-port", Action::Number, "udp", "upstreamPort", 0},
    {"--app-port-down", Action::Number, "udp", "appPortDown", 0},
    {"--app-port-up", Action::Number, "udp", "appPortUp", 0},
    {"--max-tx-power", Action::Number, "lora", "maxTxPower", 0},
    {"--antenna-gain", Action::Number, "lora", "antennaGain", 0},
    {"--max-device-queue-size", Action::Number, "lora", "deviceQueueSize", 0},
    {"--device-reset-time", Action::Number, "lora", "deviceResetTime", 0},
    {"--device-lost-time", Action::Number, "lora", "deviceLostTime", 0},
    {"--network-lead-time", Action::Number, "lora", "networkLeadTime", 0},
    {"--net-id", Action::Text, "lora", "netID", 0},
    {"--adr-step", Action::Number, "lora", "ADRStep", 0},
    {"--min-dr-us", Action::Number, "lora", "minDatarate", 0},
    {"--min-dr-eu", Action::Number, "lora", "minDatarate", 0},
    {"--min-dr", Action::Number, "lora", "minDatarate", 0},
    {"--max-dr-us", Action::Number, "lora", "maxDatarate", 0},
    {"--max-dr-eu", Action::Number, "lora", "maxDatarate", 0},
    {"--max-dr", Action::Number, "lora", "maxDatarate", 0},
    {"--beacon-interval", Action::Number, "lora", "beaconInterval", 0},
    {"--beacon-power", Action::Number, "lora", "beaconPower", 0},
    {"--beacon-delay", Action::Number, "lora", "beaconDelay", 0},
    {"--disable-join-rx1", Action::SetTrue, "test", "disableRxJoin1", 0},
    {"--disable-join-rx2", Action::SetTrue, "test", "disableRxJoin2", 0},
    {"--disable-rx1", Action::SetTrue, "test", "disableRxWindow1", 0},
    {"--disable-rx2", Action::SetTrue, "test", "disableRxWindow2", 0},
    {"--disable-duty-cycle", Action::SetTrue, "test", "disableDutyCycle", 0},
    {"--disable-gps", Action::SetTrue, "test", "disableGPS", 0},
    {"--var-run", Action::RunDirectory, nullptr, nullptr, 0},
};

// Linear search in table order. A prefix or an "--option=value" form matches nothing and returns
// nullptr.
const Option* FindOption(const std::string& argument) {
    for (const Option& option : Options)
        if (argument == option.argument) return &option;
    return nullptr;
}

// For example, --range takes 2 values, --console takes 0 and --db takes 1.
size_t ValueCount(Action action) {
    switch (action) {
        case Action::NoEffect:
        case Action::SetTrue:
        case Action::SetFalse:
        case Action::SetConstant:
            return 0;
        case Action::Range:
            return 2;
        default:
            return 1;
    }
}

// A number option's value as the configuration file would hold it: the JSON
// number the text spells, or else the text itself, so that the key's reader
// checks it as it checks the file's value (and says what is wrong with it).
Json::Value NumberValue(const std::string& text) {
    // Text nested beyond the limit is kept as text without being parsed.
    if (!JsonNestingWithinLimit(text.data(), text.size())) return Json::Value(text);
    Json::CharReaderBuilder builder;
    // failIfExtra makes "12abc" fail as a whole instead of yielding 12.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value number;
    std::string errors;
    // Text that is no JSON at all may throw: it stays text.
    try {
        // "42" gives the number 42 and "1.5" gives a double. "true" and "[1]" parse but are not
        // numeric, so they stay text, and "abc" fails and stays text.
        if (reader->parse(text.data(), text.data() + text.size(), &number, &errors) && number.isNumeric())
            return number;
    } catch (const Json::Exception& error) {
        // Only logged at debug level; the argument is still accepted.
        LOG_DEBUG("Option value read as text: %s", error.what());
    }
    // Anything that is not a plain JSON number ends up as the original text.
    return Json::Value(text);
}

// C string-to-long reading as on the 32-bit target: text that is no number gives 0.
int32_t NumberOf(const std::string& text) {
    // strtoll reads a leading decimal number and stops at the first non-digit, so "3x" gives 3,
    // "x" gives 0 and "010" gives 10.
    long long value = std::strtoll(text.c_str(), nullptr, 10);
    // Values outside int32 are clamped, so "99999999999" gives INT32_MAX.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

Json::Value& Target(Json::Value& document, const Option& option) {
    // A null section writes at the top level, so --db sets document["db"]. Every table entry whose
    // action reaches here has a non-null key.
    Json::Value& parent = option.section ? WritableSection(document, option.section) : document;
    // Json::Value::operator[] adds a missing member as null, and the caller's assignment replaces
    // any existing value.
    return parent[option.key];
}

void Apply(const Option& option, const std::string& value, const std::string& second, Json::Value& document,
           StartupArguments& startup, std::ostream& err) {
    // Each action overwrites its target, so a repeated option keeps its last value.
    switch (option.action) {
        case Action::NoEffect:
            break;
        case Action::LogFile:
            // The same path that the first pass may already have set from -l.
            LogFilePath() = value;
            break;
        case Action::SetTrue:
            Target(document, option) = true;
            break;
        case Action::SetFalse:
            Target(document, option) = false;
            break;
        case Action::SetConstant:
            Target(document, option) = option.constant;
            break;
        case Action::Number:
            // For example, "--down-port 1700" stores the number 1700, while "--down-port abc"
            // stores the string "abc".
            Target(document, option) = NumberValue(value);
            break;
        case Action::Text:
            Target(document, option) = value;
            break;
        case Action::UpperText:
            // For example, "--join-byte-order lsb" is stored as "LSB".
            Target(document, option) = VDR::Text::toUpperCase(value);
            break;
        case Action::PrintLevel:
            // Only the first character is checked. "-p 5a" stores 5, while "-p x" or an empty
            // value prints the message and leaves the level untouched. The argument still counts
            // as recognised, so the pass can return true.
            if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0])))
                err << "Invalid setting for print level '" << value << "'" << std::endl;
            else
                Target(document, option) = NumberOf(value);
            break;
        case Action::Card1Eui:
            // The EUI goes both to StartupArguments and to the document, under lora/eui_1
            // (lora/eui_2 for card 2).
            startup.card1Eui = value;
            Target(document, option) = value;
            break;
        case Action::Card1Product:
            startup.card1ProductId = value;
            // Product and hardware strings go to StartupArguments and to the card identity record,
            // not to the document.
            LoraCardIdentity(1)["productId"] = value;
            break;
        case Action::Card1Hardware:
            startup.card1HwVersion = value;
            LoraCardIdentity(1)["hwVersion"] = value;
            break;
        case Action::Card2Eui:
            startup.card2Eui = value;
            Target(document, option) = value;
            break;
        case Action::Card2Product:
            startup.card2ProductId = value;
            LoraCardIdentity(2)["productId"] = value;
            break;
        case Action::Card2Hardware:
            startup.card2HwVersion = value;
            LoraCardIdentity(2)["hwVersion"] = value;
            break;
        case Action::ForwarderPath:
            startup.forwarderOutputDirectory = value;
            break;
        case Action::Range: {
            // --range has no key. "--range A B" stores start "A" and end "B", both as text, in the
            // addressRange section.
            Json::Value& range = WritableSection(document, option.section);
            range["start"] = value;
            range["end"] = second;
            break;
        }
        case Action::RunDirectory:
            // Sets the process-wide run directory directly rather than through the document.
            RunDirectory = value;
            break;
    }
}

void PrintVersion(std::ostream& out) {
    // The line ends with CRLF and is flushed at once; ReadOptionsFirstPass returns ExitSuccess
    // right after this.
    out << "VDR Network Server - Version " << NetworkServer::VersionText << "\r\n";
    out.flush();
}

// Usage text only, never consulted when parsing. A new Options entry needs its own item here and a
// line in DescriptionLines to show up in the banner.
const char* const SynopsisItems[] = {
    "[-c config_file]", "[-p level]", "[--lora-eui]", "[--lora-eui-1]", "[--lora-prod-1]", "[--lora-hw-1]",
    "[--lora-eui-2]", "[--lora-prod-2]", "[--lora-hw-2]", "[--lora-path]", "[--db path]",
    "[--backup-interval seconds]", "[--freq 868|915]", "[--subband 0-8]", "[--rx1-datarate-offset 0-3]",
    "[--rx2-datarate 0-5]", "[--range start end]", "[--mqtt host:port]",
    "{--public-lorawan | --private-lorawan | --private_vdr }", "[--join-byte-order LSB or MSB]", "[--eui eui]",
    "[--key key]", "[--passphrase phrase]", "[--leasetime minutes]", "[--allow-public-udp]", "[--down-port port]",
    "[--up-port port]", "[--app-port-up port]", "[--app-port-down port]", "[--max-tx-power dBm]",
    "[--max-device-queue-size size]", "[--device-reset-time secs]", "[--device-lost-time secs]",
    "[--network-lead-time]", "[--net-id]", "[--beacon-interval]", "[--beacon-power]", "[--beacon-delay]",
    "{--console | --noconsole}", "[--syslog]", "{--error | --warning | --info | --debug | --trace}",
};

const char* const DescriptionLines[] = {
    " -c : provide path to config file to load",
    " -p : set print level for console messages and logging [0-100]",
    " --lora-eui : id of lora accessory card in slot 1",
    " --lora-eui-1 : id of lora accessory card in slot 1",
    " --lora-prod-1 : product id of lora accessory card in slot 1",
    " --lora-hw-1 : hw version of lora accessory card in slot 1",
    " --lora-eui-2 : id of lora accessory card in slot 2",
    " --lora-prod-2 : product id of lora accessory card in slot 2",
    " --lora-hw-2 : hw version of lora accessory card in slot 2",
    " --lora-path : location to place generated lora configuration",
    " --db : provide path to sqlite3 db to use",
    " --backup-interval : time in seconds between db backups",
    " --freq : set frequency band to use for lora (868|915)",
    " --subband : set frequency subband for 915 NA usage 0:using all 64 channels",
    " --rx1-datarate-offset : datarate offset for mote rx window 1 sent in join response",
    " --rx2-datarate : datarate for mote rx window 2 sent in join response",
    " --range : set address range to use for motes",
    " --mqtt : provide host name and port",
    " --public-lorawan : set network mode to public",
    " --private-lorawan : set network mode to private",
    " --private-vdr : set network mode to private VDR network",
    " --join-byte-order : config byte order to expect join requests (LSB|MSB)",
    " --eui : set network eui",
    " --key : set network key to use for encryption",
    " --passphrase : set pass phrase to generate network eui",
    " --leasetime : set expiration of mote network addresses in minutes ",
    " --allow-public-udp : bind udp ports to public address",
    " --down-port : set udp port for downstream messages from Lora radio",
    " --up-port : set udp port for upstream messages to Lora radio",
    " --app-port-up : set udp port for application server upstream communication",
    " --app-port-down : set udp port for application server downstream communication",
    " --max-tx-power : set max tx power",
    " --max-device-queue-size : set queue size per device for downstream packets",
    " --device-reset-time : time period after which device may have been reset",
    " --device-lost-time : time period after which device may have lost contact",
    " --network-lead-time : time period in ms to reach packet forwarder",
    " --net-id : lora network id",
    " --adr-step : cB step between datarates in ADR (default:30)",
    " --min-dr-us : minimum datarate for ADR US (default:0)",
    " --max-dr-us : maximum datarate for ADR US (default:4)",
    " --min-dr-eu : minimum datarate for ADR EU (default:0)",
    " --max-dr-eu : maximum datarate for ADR EU (default:6)",
    " --beacon-interval : interval in seconds to broadcast beacon packet",
    " --beacon-power : power in dBm to broadcast beacon packet",
    " --beacon-delay : delay in ms before broadcast of beacon packet (max:50)",
    " --console : enable console output and command input",
    " --noconsole : disable console output and command input",
    " --syslog : enable syslog messaging",
    " --version : display binary version info",
    " --error : set log level to 10",
    " --warning : set log level to 20",
    " --info : set log level to 30",
    " --debug : set log level to 50",
    " --trace : set log level to 60",
};

// Printed under their own testing heading; each of these options sets a key in the "test" section.
const char* const TestDescriptionLines[] = {
    " --disable-join-rx1 : disable transmitting join accept on first window",
    " --disable-join-rx2 : disable transmitting join accept on second window",
    " --disable-rx1 : disable transmitting on first window",
    " --disable-rx2 : disable transmitting on second window",
    " --disable-duty-cycle : disable duty cycle",
    " --disable-gps : disable gps",
};

}  // namespace

FirstPassResult ReadOptionsFirstPass(const std::vector<std::string>& arguments, StartupArguments& startup,
                                     std::ostream& out) {
    // Stops at the first --version or --help in argument order, so "--help --version" prints only
    // the banner.
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Only checks that a next argument exists. A -c or -l given as the last argument is
        // ignored here.
        bool hasValue = i + 1 < arguments.size();
        if (argument == "--version") {
            // Returns at once, so arguments after this point, -c and -l included, are not read.
            PrintVersion(out);
            return FirstPassResult::ExitSuccess;
        }
        if (argument == "-help" || argument == "--help") {
            PrintBanner(out);
            return FirstPassResult::ExitSuccess;
        }
        // A later -c replaces an earlier one.
        if (argument == "-c" && hasValue) startup.configurationPath = arguments[i + 1];
        // Sets the log-file path before the second pass; the LogFile entry of Options sets it
        // again there.
        if (argument == "-l" && hasValue) LogFilePath() = arguments[i + 1];
    }
    // Continue means neither --version nor --help was given.
    return FirstPassResult::Continue;
}

bool ReadOptionsSecondPass(const std::vector<std::string>& arguments, Json::Value& document,
                           StartupArguments& startup, std::ostream& err) {
    // One bad argument does not stop the loop: every one is reported, and the result is false if
    // any was.
    bool allRecognised = true;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Arguments without a leading dash, option values among them, are passed over.
        if (argument.empty() || argument[0] != '-') continue;
        const Option* option = FindOption(argument);
        size_t values = option ? ValueCount(option->action) : 0;
        // For ["--range", "a"], i is 0 and 2 values are needed; 0 + 2 >= 2, so a value is missing.
        bool missingValue = values > 0 && i + values >= arguments.size();
        if (!option || missingValue) {
            // Putting "-" back before substr(1) prints the argument as typed, so "--foo" shows as
            // "--foo".
            err << "Unrecognized parameter -" << argument.substr(1) << std::endl;
            allRecognised = false;
            continue;
        }
        // Values are taken as they stand, even when they begin with a dash.
        std::string value = values >= 1 ? arguments[i + 1] : std::string();
        std::string second = values >= 2 ? arguments[i + 2] : std::string();
        // Apply receives empty strings for any values its action does not take.
        Apply(*option, value, second, document, startup, err);
    }
    return allRecognised;
}

void PrintBanner(std::ostream& out) {
    // Prints the name and version, a synopsis aligned under the first usage line, the option
    // descriptions, and then the testing options.
    out << "Veldran Nimbra v" << NetworkServer::VersionText << "\n\n";
    const std::string lead = "Usage: nimbra ";
    out << lead << "[-l log-file]\n";
    // Each item is indented by the 14 characters of `lead`, so it lines up under "[-l log-file]".
    for (const char* item : SynopsisItems) out << std::string(lead.size(), ' ') << item << "\n";
    // Seven spaces put the program name under the one in the first usage line.
    out << "       nimbra --version\n";
    out << "       nimbra --help\n";
    out << "\n";
    // DescriptionLines also lists --version, which only the first pass handles.
    for (const char* line : DescriptionLines) out << line << "\n";
    out << "\n";
    out << "** Options for testing purposes **\n";
    for (const char* line : TestDescriptionLines) out << line << "\n";
    out << "\n";
    // The banner ends with two blank lines and a flush.
    out << "\n";
    out.flush();
}
