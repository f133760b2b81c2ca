/*
 * Dispatches a console command through one static table of word paths. The command word is first
 * mapped through the aliases of the top level. Each further word is then mapped through the
 * aliases of the path reached so far, and it extends the path while some longer row starts with
 * that path. When the words run out at a level that has its own row, or when a listing with a
 * device filter meets a word that names no row, the row at the path reached runs its handler. A
 * listing of a whole table refuses an EUI as its first word before its handler runs.
 */
#include "Console/CommandTable.h"

#include <cstring>

#include "Console/CommandArguments.h"
#include "Console/DeviceCommands.h"
#include "Console/GatewayCommands.h"
#include "Console/PacketCommands.h"
#include "Console/ProfileCommands.h"
#include "Console/ProfileListings.h"
#include "Console/QueueCommands.h"
#include "Console/Replies.h"
#include "Console/ServiceCommands.h"
#include "Console/SessionCommands.h"

namespace {

// What a listing lists. A listing of a whole table refuses an EUI as its first
// word, answering why: a filter it does not apply, in its console form and
// its file alike, would give rows of every device where one device's were
// asked for. A listing with a device filter is the own row of its level: a
// word that names no row there is its first word (the DevEUI, or "json").
enum class Listing { None, Whole, DeviceFilter };

// FindRow matches path exactly; IsDispatcher matches it as the start of a longer path followed by
// one blank.
struct CommandRow {
    const char* path;  // words separated by one blank
    CommandHandler handler;
    Listing listing = Listing::None;
};

// A path that other paths extend is a dispatcher; its own row, when there is
// one, serves the path without a further word.
const CommandRow kCommands[] = {
    {"stats", &Console::Stats},
    {"device", &Console::DeviceList, Listing::Whole},
    {"device list", &Console::DeviceList, Listing::Whole},
    {"device add", &Console::DeviceAdd},
    {"device stats", &Console::DeviceStats, Listing::Whole},
    {"device update", &Console::DeviceUpdate},
    {"device delete", &Console::DeviceDelete},
    {"device config", &Console::DeviceConfig},
    {"device reset", &Console::ResetCounters},
    {"device keygen", &Console::DeviceKeygen},
    {"join", &Console::RecentJoins, Listing::Whole},
    {"packet", &Console::PacketList, Listing::Whole},
    {"packet list", &Console::PacketList, Listing::Whole},
    {"packet join", &Console::PacketJoins, Listing::Whole},
    {"packet up", &Console::PacketUp, Listing::Whole},
    {"packet down", &Console::PacketDown, Listing::Whole},
    {"packet recent", &Console::RecentPackets, Listing::Whole},
    {"packet queue", &Console::QueueList, Listing::DeviceFilter},
    {"packet queue list", &Console::QueueList, Listing::DeviceFilter},
    {"packet queue add", &Console::QueueAdd},
    {"packet queue delete", &Console::QueueDelete},
    {"session", &Console::SessionList, Listing::Whole},
    {"session list", &Console::SessionList, Listing::Whole},
    {"session add", &Console::SessionAdd},
    {"session update", &Console::SessionUpdate},
    {"session delete", &Console::SessionDelete},
    {"session reset", &Console::ResetCounters},
    {"gateway", &Console::GatewayList, Listing::Whole},
    {"gateway list", &Console::GatewayList, Listing::Whole},
    {"gateway delete", &Console::GatewayDelete},
    {"profile device", &Console::DeviceProfileList, Listing::Whole},
    {"profile device list", &Console::DeviceProfileList, Listing::Whole},
    {"profile device add", &Console::DeviceProfileAdd},
    {"profile device update", &Console::DeviceProfileUpdate},
    {"profile device delete", &Console::DeviceProfileDelete},
    {"profile network", &Console::NetworkProfileList, Listing::Whole},
    {"profile network list", &Console::NetworkProfileList, Listing::Whole},
    {"profile network add", &Console::NetworkProfileAdd},
    {"profile network update", &Console::NetworkProfileUpdate},
    {"profile network delete", &Console::NetworkProfileDelete},
    {"appnet", &Console::AppNetList, Listing::Whole},
    {"appnet list", &Console::AppNetList, Listing::Whole},
    {"appnet get", &Console::AppNetGet},
    {"appnet add", &Console::AppNetAdd},
    {"appnet update", &Console::AppNetUpdate},
    {"appnet delete", &Console::AppNetDelete},
    {"adr", &Console::AdrList, Listing::Whole},
    {"adr list", &Console::AdrList, Listing::Whole},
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
    // Matched exactly against the path reached so far, so an alias works at one level only:
    // "joins" becomes "join" after "packet", giving "packet join", but it is no command word.
    const char* parent;
    const char* word;
    const char* canonical;
};

// The first matching row wins, so a repeated (parent, word) pair after an earlier one never
// applies.
const AliasRow kAliases[] = {
    {"", "node", "device"},       {"", "nodes", "device"},   {"", "devices", "device"},
    {"", "packets", "packet"},    {"", "sessions", "session"}, {"", "gateways", "gateway"},
    {"", "profiles", "profile"},  {"", "print", "debug"},    {"packet", "joins", "join"},
    {"profile", "devices", "device"},
};

// A word with no alias comes back unchanged, so an unknown word is left for FindRow and
// IsDispatcher to refuse.
std::string Canonical(const std::string& parent, const std::string& word) {
    for (const AliasRow& alias : kAliases)
        if (parent == alias.parent && word == alias.word) return alias.canonical;
    return word;
}

// The pointer points into the static table, so it stays valid for the whole run.
const CommandRow* FindRow(const std::string& path) {
    for (const CommandRow& row : kCommands)
        if (path == row.path) return &row;
    return nullptr;
}

// The blank makes only whole-word extensions count. "packet queue " matches "packet queue list",
// so "packet queue" is a dispatcher even though it also has its own row.
bool IsDispatcher(const std::string& path) {
    const std::string prefix = path + " ";
    for (const CommandRow& row : kCommands)
        if (std::strncmp(row.path, prefix.c_str(), prefix.size()) == 0) return true;
    return false;
}

std::string Extend(const std::string& path, const std::string& word) {
    return path.empty() ? word : path + " " + word;
}

// A null row, which is a dispatcher without a row of its own, never takes a device filter.
bool TakesDeviceFilter(const CommandRow* row) { return row != nullptr && row->listing == Listing::DeviceFilter; }

}  // namespace

void DispatchCommand(CommandParser& parser, const std::string& command) {
    std::string path = Canonical("", command);
    // An unknown command word raises before any further word is read.
    if (!FindRow(path) && !IsDispatcher(path)) parser.RaiseSyntaxError();
    while (IsDispatcher(path)) {
        // The word is only peeked, so a word that is not part of the path stays for the handler.
        const std::string word = parser.PeekWord();
        // With no word left, a level that has its own row is served by that row: "packet queue"
        // alone runs QueueList.
        if (word.empty() && FindRow(path)) break;
        const std::string next = Extend(path, Canonical(path, word));
        const bool named = !word.empty() && (FindRow(next) || IsDispatcher(next));
        // Only under DeviceFilter does an unknown word stay unread as the listing's first word, as
        // in "packet queue" followed by a DevEUI.
        if (!named && TakesDeviceFilter(FindRow(path))) break;
        parser.NextWord();
        // A missing word at a level without its own row also ends here, so "profile" alone raises.
        if (!named) parser.RaiseSyntaxError();
        path = next;
    }
    // Never null here: the loop ends at a path that has a row, or leaves a path that is not a
    // dispatcher, and such a path passed FindRow either at the start or in `named`.
    const CommandRow* row = FindRow(path);
    const std::string first = parser.PeekWord();
    Lora::EUI eui;
    // The EUI is only peeked. A refused filter answers a failure instead of listing every row.
    if (row->listing == Listing::Whole && Console::ReadEui(first, eui)) {
        ReplyFail("'" + path + "' takes no EUI filter, it lists every row: '" + first + "' refused");
        return;
    }
    row->handler(parser);
}
