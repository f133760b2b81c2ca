// The text of "help": entries in bold with their description, detail lines
// below them, written in five pieces so that no remote datagram mixes two.

#include <sstream>

#include "Console/CommandChannel.h"
#include "Console/CommandTable.h"

namespace {

// The standard terminal escape that turns bold on; Plain resets every attribute. A client that
// does not interpret such escapes shows them as raw characters.
const char* const Bold = "\x1b[1m";
const char* const Plain = "\x1b[0m";

// One row of the help: the name in bold, the description on the same line, then any detail lines
// beneath it.
struct HelpEntry {
    int piece;  // 0 to 4: the write the entry belongs to
    // Leading spaces show nesting (two for a subcommand, four or six for deeper ones), and they
    // are printed inside the bold run.
    const char* entry;
    const char* description;
    const char* details;  // detail lines, each ending with "\n"; may be empty
};

// Help scans this whole table once per piece, so the output is ordered first by piece number and
// then by position in the array. Moving a row to another piece moves it in the output and changes
// which write carries it. For example, "  queue" has piece 2, so it is printed after every piece-1
// row, "packet list" included, even though it belongs under "packet".
const HelpEntry kHelp[] = {
    {0, "stats", " - list current stats", ""},
    {0, "  reset", " - reset stats for network, gateways and end-devices", ""},
    {0, "gateway", " - gateway commands", ""},
    {0, "  list", " - list connected gateways", "      format: gateway list [json]\n"},
    {0, "  delete", " - remove a gateway from the list", "      format: gateway delete <GW-EUI>\n"},
    {0, "device", " - end-device commands", ""},
    {0, "  add", " - add a new end-device record",
     "      format: device add <DEV-JSON>\n"
     "      example: device add '{\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"class\":\"C\"}'\n"},
    {0, "  stats", " - show end-device statistics", ""},
    {0, "  update", " - update end-device configuration or session info",
     "      format: device update <DEV-EUI> <FIELD> <VALUE>\n"
     "      example: device update 0e-5a-3c-00-00-00-e1-9c class C\n"
     "      fields: class, nskey, dskey, ulc, dlc\n"
     "      format: device update <DEV-JSON>\n"
     "      example: device update '{\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"class\":\"C\"}'\n"
     "      fields: class, name, serial_number, product_id, hardware_version, firmware_version, lorawan_version\n"},
    {0, "  delete", " - delete an end-device configuration, session and packet records",
     "      format: device delete <DEV-EUI>\n"},
    {0, "  config", " - show configuration for a specific device", ""},
    {0, "  reset", " - reset end-device session counters", "      format: device reset <DEV-EUI>\n"},
    {0, "  list", " - list end-devices configured in the network server",
     "      format: device list [json | json file <path>]\n"
     "      example: device list json\n"
     "      example: device list json file /tmp/devices.json\n"},
    {0, "  keygen", " - generate a unique end-device key using zero-touch settings",
     "      format: device keygen <DEV-EUI> [APP-EUI]\n"},

    {1, "session", " - session commands", ""},
    {1, "  add", " - add a session for a device",
     "      format: session add <DEV-JSON>\n"
     "      example: session add "
     "'{\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"dev_addr\":\"00112233\",\"appeui\":\"00-88-88-88-00-00-e1-9c\","
     "\"joineui\":\"00-99-99-99-00-00-e1-9c\",\"net_id\":\"000017\","
     "\"app_senc_key\":\"e82f07a4c19d6b3e5a70f2d48c1b96e0\",\"fnwk_sint_key\":\"e82f07a4c19d6b3e5a70f2d48c1b96e0\"}'\n"
     "      fields: deveui, appeui, joineui, dev_addr, net_id, app_senc_key, fnwk_sint_key, multicast (B or C)\n"},
    {1, "  update", " - update device session settings",
     "      format: session update <DEV-JSON>\n"
     "      example: session update '{\"deveui\":\"0e-5a-3c-00-00-00-e1-9c\",\"up_counter\":1}'\n"
     "      fields: appeui, joineui, app_senc_key, fnwk_sint_key, up_counter, nwk_down_counter, app_down_counter, "
     "ping_slot_periodicity, multicast (B or C)\n"
     "      note: deveui and dev_addr cannot be changed, the current session must be deleted and a new session "
     "created\n"},
    {1, "  delete", " - remove a device session", "      format: session delete <DEV-EUI>\n"},
    {1, "  reset", " - reset session counters", "      format: session reset <DEV-EUI>\n"},
    {1, "  list", " - show current device sessions",
     "      format: session list [json | json file <path> ]\n"
     "      example: session list json\n"
     "      example: session list json file /tmp/sessions.json\n"},
    {1, "packet", " - packet commands", ""},
    {1, "  join", " - list all validated join packets", "      format: packet join [json]\n"},
    {1, "  recent", " - list all recently received packets (unauthenticated)", "      format: packet recent [json]\n"},
    {1, "      join", " - list all recently received join requests", "            format: packet recent join [json]\n"},
    {1, "  up", " - list all validated uplink packets", "      format: packet up [json]\n"},
    {1, "  down", " - list all downlink packets", "      format: packet down [json]\n"},
    {1, "  list", " - list all packets: join, up and down", "      format: packet list [json]\n"},

    {2, "  queue", " - list downlink queue packets to be sent to end-devices",
     "      format: packet queue [DEV-EUI] [json]\n"},
    {2, "    add", " - add a packet to the downlink queue",
     "      format: packet queue add <PACKET-JSON>\n"
     "      fields: deveui, data, ack, ack_retries, rx_wnd\n"},
    {2, "    delete", " - delete all downlinks for a specific device", "      format: packet queue delete <DEV-EUI>\n"},
    {2, "    delete", " - delete one downlink for a specific device",
     "      format: packet queue delete <DEV-EUI> <ID>\n"},
    {2, "appnet", " - application network commands", ""},
    {2, "  get", " - get an application network", "      format: appnet get <APP-NET-UUID | APP-NET-EUI>\n"},
    {2, "  add", " - add an application network",
     "      format: appnet add <APP-NET-JSON>\n"
     "      example: appnet add '{\"app_net_id\":\"APP-1\",\"app_net_uuid\":\"xxxx-xxxx-xxxx\","
     "\"eui\":\"0e-5a-3c-00-00-00-e1-9c\",\"url\":\"https://apps.example.com/lora\",\"options\":{\"apikey\":\"XXXX\","
     "\"server_cert\":\"XXXX\",\"client_cert\":\"XXXX\",\"username\":\"XXXX\",\"password\":\"XXXX\"}}'\n"
     "      fields: app_net_id, app_net_uuid, eui, url, options\n"
     "      options fields: appkey, server_cert, client_cert, username, password\n"},
    {2, "  update", " - update application network settings",
     "      format: appnet update <APP-NET-JSON>\n"
     "      example: appnet update "
     "'{\"app_net_uuid\":\"xxxx-xxxx-xxxx\",\"eui\":\"0e-5a-3c-00-00-00-e1-9c\",\"url\":\"YYYY\"}'\n"
     "      fields: app_net_id, app_net_uuid, eui, url, options\n"
     "      options fields: appkey, server_cert, client_cert, username, password\n"},
    {2, "  delete", " - remove an application network", "      format: appnet delete <APP-NET-UUID>\n"},
    {2, "  list", " - show current application networks",
     "      format: appnet list [json | json file <path> ]\n"
     "      example: appnet list json\n"
     "      example: appnet list json file /tmp/appnet.json\n"},

    {3, "adr", " - adr policy commands", ""},
    {3, "  add", " - add an  adr policy ",
     "      format: adr add <APP-NET-JSON>\n"
     "      example: adr add '{\"adr_policy_id\":\"ADR-1\",\"adr_policy_uuid\":\"xxxx-xxxx-xxxx\",\"type\":\"adr-policy\","
     "\"limit_type\":\"precent\",\"limit_values\":[15,15,25,45,0],\"link_adr_req_type\":\"timer\","
     "\"link_adr_req_limit\":60,\"adr_step\":30,\"adr_min_dr\":0,\"adr_max_dr\":3}'\n"
     "      fields: adr_policy_id, adr_pollicy_uuid, type, limit_type, limit_values, link_adr_req_type, "
     "link_adr_req_limit, adr_step, adr_min_dr, adr_max_dr\n"},
    {3, "  update", " - update adr policy network settings",
     "      format: adr update <APP-NET-JSON>\n"
     "      example: adr update '{\"adr_policy_uuid\":\"xxxx-xxxx-xxxx\",\"limit_type\":\"precent\"}'\n"
     "      fields: adr_policy_id, adr_pollicy_uuid, type, limit_type, limit_values, link_adr_req_type, "
     "link_adr_req_limit, adr_step, adr_min_dr, adr_max_dr\n"},
    {3, "  delete", " - remove an adr policy network", "      format: adr delete '<ADR-POLICY-UUID>'\n"},
    {3, "  list", " - show current adr policies",
     "      format: adr list [json | json file <path> ]\n"
     "      example: adr list json\n"
     "      example: adr list json file /tmp/adr.json\n"},

    {4, "orrin", " - orrin commands", ""},
    {4, "  checkin", " - force checkin to Orrin Cloud", ""},
    {4, "database", " - database commands", ""},
    {4, "  backup", " - backup database to flash memory", ""},
    {4, "config", " - show network server configuration", ""},
    {4, "  plan rx2", " - show channel plan rx2 window settings", ""},
    {4, "debug", " - change debug level", ""},
    {4, "ping", " - ping the network server command port", ""},
    {4, "help", " - display this help", ""},
    {4, "quit", " - command network server process to stop", ""},
};

// Must cover every piece number used in kHelp; a row whose piece falls outside 0 to 4 is never
// printed.
constexpr int HelpPieces = 5;

// Appends one row to the gathered text without sending it; Help decides when the text goes out.
void WriteEntry(std::ostringstream& text, const HelpEntry& entry) {
    // Bold starts before the name and Plain follows it, so the description is never bold.
    text << Bold << entry.entry << Plain << entry.description << "\n";
    // getline splits the details at each line feed. An empty string yields no lines, and the final
    // line feed adds no empty line. Each detail line starts with Plain again.
    std::istringstream details(entry.details);
    std::string line;
    while (std::getline(details, line)) text << Plain << line << "\n";
}

}  // namespace

// The parser is not read, so any words after "help" are ignored.
void Help(CommandParser&) {
    std::ostringstream text;
    // The title goes into the first piece only.
    text << "VDR Lora Server Command Help\n\nCommands:\n";
    // Five passes, one per piece, each ending in a single write. The first write also carries the
    // title and the last carries the json note; piece 2, for example, holds the queue rows and all
    // the appnet rows.
    for (int piece = 0; piece < HelpPieces; ++piece) {
        // Rows whose piece differs are skipped in this pass and printed in their own.
        for (const HelpEntry& entry : kHelp)
            if (entry.piece == piece) WriteEntry(text, entry);
        // The json note closes only the last piece, after the quit row.
        if (piece == HelpPieces - 1) text << "\n- add 'json' modifier to request output in json\n\n";
        // One write per piece keeps each to a part of the help text rather than all of it at once.
        Channel().WriteStream(text);
    }
}
