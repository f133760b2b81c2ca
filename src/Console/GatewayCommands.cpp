/*
 * Serves the console's gateway listing and gateway removal over the shared gateway memory list.
 * GatewayList walks the list one gateway at a time through NextView, which copies that gateway's
 * fields into a GatewayView under the list mutex and lets go of it before the row is formatted or
 * sent. The view then becomes either a padded table line or a JSON object, and neither loop asks
 * for another gateway once its writer's Sending is false. GatewayDelete removes the entry under
 * the same mutex, and only after that succeeds does it delete the database record and reply.
 */
#include "Console/GatewayCommands.h"

#include <sstream>

#include "Console/CommandChannel.h"
#include "Console/Listing.h"
#include "Console/Replies.h"
#include "Database/ILoraDatabase.h"
#include "Database/ProcessDatabase.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/ChannelPlanFactory.h"
#include "Lora/EUI.h"
#include "Utilities/TextUtilities.h"

namespace Console {

namespace {

// What the listing shows of one gateway, read under the list lock.
struct GatewayView {
    std::string eui;
    std::string address;
    uint32_t port = 0;
    uint32_t version = 0;
    uint32_t totalChannels = 0;
    GatewayStatus status;
    // Indexed like GatewayCounters::Names(), which JsonObject pairs with these values as its keys.
    GatewayCounters::Values counters{};
    // One budget per duty-cycle band; JsonObject writes them as 32-bit numbers, and only when the
    // current plan enables duty cycle.
    std::array<uint64_t, DutyCycleBands::BandCount> budgets{};
};

// The walk's next gateway, or false past the end of the list. By EUI, so
// that gateways heard for the first time meanwhile move no other one in or
// out of the listing.
bool NextView(GatewayMemoryList::Walk& walk, GatewayView& view) {
    GatewayMemoryList& gateways = Gateways();
    // Held until the copy is done, so every field of one view comes from the same state of the
    // list.
    std::lock_guard<VDR::Lock> guard(gateways.ListMutex());
    std::shared_ptr<Gateway> gateway = gateways.NextUnlocked(walk);
    // At the end the view still holds the previous gateway, but false stops both caller loops, so
    // it is never used.
    if (!gateway) return false;
    view.eui = gateway->EuiText();
    view.address = Ipv4ToText(HostOrderAddress(gateway->DownlinkAddress()));
    // sin_port is in network byte order; ntohs gives the number shown.
    view.port = ntohs(gateway->DownlinkAddress().sin_port);
    view.version = gateway->ProtocolVersion();
    view.totalChannels = gateway->TotalChannels();
    view.status = gateway->GetStatistics();
    view.counters = gateway->counters.Read();
    view.budgets = gateway->BandBudgets();
    return true;
}

std::string LastSeen(const GatewayView& view) { return DateTime::FormatIso(view.status.time); }

std::string TableLine(const GatewayView& view) {
    std::ostringstream ackRate;
    // A stream prints the rate in its shortest form, so 0.5 shows as "0.5", not the "0.500000"
    // that std::to_string would give.
    ackRate << view.status.ackRate;
    // Each Cell pads to the width of its header column; a longer value is not cut, so it pushes
    // the rest of the row to the right.
    return view.eui + "  " + Cell(view.address, 17) + Cell(std::to_string(view.port), 9) +
           Cell(std::to_string(view.version), 9) + Cell(LastSeen(view), 26) + Cell(std::to_string(view.status.rxOk), 9) +
           Cell(std::to_string(view.status.rxForwarded), 9) + Cell(std::to_string(view.status.rxCount), 9) +
           Cell(std::to_string(view.status.txCount), 9) + Cell(ackRate.str(), 9) + "\n";
}

Json::Value JsonObject(const GatewayView& view) {
    Json::Value object(Json::objectValue);
    object["gweui"] = view.eui;
    object["ip_addr"] = view.address;
    object["ip_port"] = view.port;
    object["version"] = view.version;
    object["total_channels"] = view.totalChannels;
    for (size_t i = 0; i < GatewayCounters::Count; ++i) object[GatewayCounters::Names()[i]] = view.counters[i];
    object["downlink_count"] = view.status.downlinkCount;
    object["tx_count"] = view.status.txCount;
    object["last_seen"] = LastSeen(view);
    object["ack_rate"] = static_cast<double>(view.status.ackRate);
    object["rx_ok"] = view.status.rxOk;
    object["rx_forwarded"] = view.status.rxForwarded;
    object["rx_count"] = view.status.rxCount;
    // Looked up for each gateway; with no plan, or with duty cycle off, the duty_cycle key is left
    // out entirely.
    const Lora::ChannelPlan* plan = Lora::CurrentChannelPlan();
    if (plan != nullptr && plan->DutyCycleEnabled()) {
        Json::Value& bands = object["duty_cycle"] = Json::Value(Json::arrayValue);
        for (uint64_t budget : view.budgets) bands.append(static_cast<uint32_t>(budget));
    }
    return object;
}

}  // namespace

void GatewayList(CommandParser& parser) {
    GatewayView view;
    GatewayMemoryList::Walk walk;
    // Any first word other than json gives the table.
    if (parser.NextWord() == "json") {
        ListingTarget target;
        target.form = ListingForm::Json;
        JsonArrayWriter array(target);
        while (array.Sending() && NextView(walk, view)) array.Add(JsonObject(view));
        array.Finish();
        return;
    }
    // The 1 makes the table writer sleep a millisecond after each row.
    TableWriter table("Mac Addr                 IP Address       IP Port  Version  " + Cell("Last Seen", 26) +
                          Cell("Rx OK", 9) + Cell("Rx Fwd", 9) + Cell("Rx Cnt", 9) + Cell("Tx Cnt", 9) +
                          Cell("Ack Rate", 9) + "\n",
                      1);
    while (table.Sending() && NextView(walk, view)) table.Add(TableLine(view));
}

void GatewayDelete(CommandParser& parser) {
    if (parser.WordsLeft() == 0) {
        Channel().Write("usage: gateways delete <GW-EUI>\n");
        return;
    }
    const std::string word = parser.NextWord();
    const uint64_t eui = Lora::EUI(word).value;
    bool removed = false;
    {
        GatewayMemoryList& gateways = Gateways();
        std::lock_guard<VDR::Lock> guard(gateways.ListMutex());
        // Threads that found the gateway earlier keep it until they are done.
        removed = gateways.RemoveUnlocked(eui) != nullptr;
    }
    // Nothing was removed, so the database is left untouched.
    if (!removed) {
        ReplyFail("Gateway " + word + " not found");
        return;
    }
    // Skipped when the process has no database; the reply is success either way.
    if (ILoraDatabase* db = ProcessDatabase()) db->DeleteGateway(eui);
    ReplySuccess();
}

}  // namespace Console
