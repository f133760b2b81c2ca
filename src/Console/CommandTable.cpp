#include "Console/CommandTable.h"

#include <cstring>

#include "Console/DeviceCommands.h"
#include "Console/GatewayCommands.h"
#include "Console/PacketCommands.h"
#include "Console/ProfileCommands.h"
#include "Console/ProfileListings.h"
#include "Console/QueueCommands.h"
#include "Console/ServiceCommands.h"
#include "Console/SessionCommands.h"

namespace {

struct CommandRow {
    const char* path;  // words separated by one blank
    CommandHandler handler;
};

// A path that other paths extend is a dispatcher; its own row, when there is
// one, serves the path without a further word.
const CommandRow kCommands[] = {
    {"stats", &Console::Stats},
    {"device", &Console::DeviceList},
    {"device list", &Console::DeviceList},
    {"device add", &Console::DeviceAdd},
    {"device stats", &Console::DeviceStats},
    {"device update", &Console::DeviceUpdate},
    {"device delete", &Console::DeviceDelete},
    {"device config", &Console::DeviceConfig},
    {"device reset", &Console::ResetCounters},
    {"device keygen", &Console::DeviceKeygen},
    {"join", &Console::RecentJoins},
    {"packet", &Console::PacketList},
    {"packet list", &Console::PacketList},
    {"packet join", &Console::PacketJoins},
    {"packet up", &Console::PacketUp},
    {"packet down", &Console::PacketDown},
    {"packet recent", &Console::RecentPackets},
    {"packet queue", &Console::PacketQueue},
    {"session", &Console::SessionList},
    {"session list", &Console::SessionList},
    {"session add", &Console::SessionAdd},
    {"session update", &Console::SessionUpdate},
    {"session delete", &Console::SessionDelete},
    {"session reset", &Console::ResetCounters},
    {"gateway", &Console::GatewayList},
    {"gateway list", &Console::GatewayList},
    {"gateway delete", &Console::GatewayDelete},
    {"profile device", &Console::DeviceProfileList},
    {"profile device list", &Console::DeviceProfileList},
    {"profile device add", &Console::DeviceProfileAdd},
    {"profile device update", &Console::DeviceProfileUpdate},
    {"profile device delete", &Console::DeviceProfileDelete},
    {"profile network", &Console::NetworkProfileList},
    {"profile network list", &Console::NetworkProfileList},
    {"profile network add", &Console::NetworkProfileAdd},
    {"profile network update", &Console::NetworkProfileUpdate},
    {"profile network delete", &Console::NetworkProfileDelete},
    {"appnet", &Console::AppNetList},
    {"appnet list", &Console::AppNetList},
    {"appnet get", &Console::AppNetGet},
    {"appnet add", &Console::AppNetAdd},
    {"appnet update", &Console::AppNetUpdate},
    {"appnet delete", &Console::AppNetDelete},
    {"adr", &Console::AdrList},
    {"adr list", &Console::AdrList},
    {"adr add", &Console::AdrAdd},
    {"adr update", &Console::AdrUpdate},
    {"adr delete", &Console::AdrDelete},
    {"database", &Console::Database},
    {"config", &Console::Config},
    {"orrin", &Console::Orrin},
    {"include", &Console::IncludeFile},
    {"debug", &Console::Debug},
    {"log", &Console::Log},
    {"ping", &Console::Ping},
    {"failover", &Console::Failover},
    {"help", &Help},
    {"quit", &Console::Quit},
};

// Words that stand for another word after `parent` ("" for the command word).
struct AliasRow {
    const char* parent;
    const char* word;
    const char* canonical;
};

const AliasRow kAliases[] = {
    {"", "node", "device"},       {"", "nodes", "device"},   {"", "devices", "device"},
    {"", "packets", "packet"},    {"", "sessions", "session"}, {"", "gateways", "gateway"},
    {"", "profiles", "profile"},  {"", "print", "debug"},    {"packet", "joins", "join"},
    {"profile", "devices", "device"},
};

std::string Canonical(const std::string& parent, const std::string& word) {
    for (const AliasRow& alias : kAliases)
        if (parent == alias.parent && word == alias.word) return alias.canonical;
    return word;
}

const CommandRow* FindRow(const std::string& path) {
    for (const CommandRow& row : kCommands)
        if (path == row.path) return &row;
    return nullptr;
}

bool IsDispatcher(const std::string& path) {
    const std::string prefix = path + " ";
    for (const CommandRow& row : kCommands)
        if (std::strncmp(row.path, prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

std::string Extend(const std::string& path, const std::string& word) {
    return path.empty() ? word : path + " " + word;
}

}  // namespace

void DispatchCommand(CommandParser& parser, const std::string& command) {
    std::string path = Canonical("", command);
    if (!FindRow(path) && !IsDispatcher(path)) parser.RaiseSyntaxError();
    while (IsDispatcher(path)) {
        const std::string word = parser.NextWord();
        if (word.empty()) {
            if (FindRow(path)) break;
            parser.RaiseSyntaxError();
        }
        const std::string next = Extend(path, Canonical(path, word));
        if (!FindRow(next) && !IsDispatcher(next)) parser.RaiseSyntaxError();
        path = next;
    }
    FindRow(path)->handler(parser);
}
