/*
 * Keeps the process-wide gateway list in step with the forwarders and the database.
 * UpdateGatewayInfo records each PULL_DATA sender, adds new gateways to the database and, when an
 * address changes, reports the gateway to the cloud, with installed software versions for a local
 * forwarder. LoadFromDatabase fills the list at start-up. Every list access here runs under the
 * re-entrant list lock with the Unlocked lookups.
 */
#include "Gateway/GatewayMemoryList.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

#include "Database/DatabaseClient.h"
#include "Database/ILoraDatabase.h"
#include "Database/PacketRows.h"
#include "Database/ProcessDatabase.h"
#include "Gateway/GatewayCloudReports.h"
#include "Gateway/GatewayConfiguration.h"
#include "Utilities/StartupValues.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"
#include "Vdr/System.h"
#include "Vdr/Text.h"

namespace {

// Compares only the port and the IPv4 address, both in network order; the family and the padding
// bytes are ignored.
bool SameAddress(const sockaddr_in& a, const sockaddr_in& b) {
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Splits at every occurrence of `separator`.
std::vector<std::string> SplitAt(const std::string& text, const std::string& separator) {
    // Example: "a - b - c" split at " - " gives "a", "b" and "c"; text without the separator gives
    // one part holding all of it.
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t found = text.find(separator); found != std::string::npos; found = text.find(separator, start)) {
        parts.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

// Installed packages: one attribute per "name - version" line of opkg.
// False when opkg could not be asked.
bool AddPackageVersions(Json::Value& attributes) {
    std::string output;
    if (VDR::System::cmd("opkg list-installed | grep 'lora'", output) != 0) {
        LOG_ERROR("Failed to retrieve version info from opkg");
        return false;
    }
    for (const std::string& line : VDR::Text::split(output, '\n')) {
        const std::vector<std::string> parts = SplitAt(line, " - ");
        // A line "lora-abc - 1.2.3" gives the attribute lora_abc with the value "1.2.3"; lines
        // without " - " are skipped.
        if (parts.size() >= 2) attributes[VDR::Text::replace(parts[0], "-", "_")] = parts[1];
    }
    return true;
}

// The version text a program prints after " - Version".
void AddProgramVersion(Json::Value& attributes, const char* program, const char* attribute, const char* name) {
    std::string output;
    if (VDR::System::cmd(PlatformPaths::Resolve(program) + " --version", output) != 0) {
        LOG_ERROR("Failed to retrieve version info for %s", name);
        return;
    }
    // The output "prog - Version 2.1" splits into "prog" and " 2.1", and the trimmed "2.1" is
    // stored; without the marker nothing is added.
    const std::vector<std::string> parts = SplitAt(output, " - Version");
    if (parts.size() >= 2) attributes[attribute] = VDR::Text::trim(parts[1]);
}

void ReportGateway(const Gateway& gateway, uint32_t protocolVersion, const sockaddr_in& address) {
    const std::string addressText = Ipv4ToText(HostOrderAddress(address));
    const bool local = addressText == "127.0.0.1";
    Json::Value attributes(Json::objectValue);
    attributes["stelvar_serial"] = GatewaySerial;
    attributes["ip_address"] = addressText;
    attributes["ip_port"] = ntohs(address.sin_port);
    attributes["protocol_version"] = protocolVersion;
    LOG_TRACE("Update gateway info %s %s %d", addressText.c_str(), "127.0.0.1", local ? 1 : 0);
    if (local) {
        // The forwarder runs on this gateway: report the installed software
        // too. Without opkg the program versions are not asked either.
        if (AddPackageVersions(attributes)) {
            AddProgramVersion(attributes, "/opt/lora/nimbra", "nimbra_bin", "nimbra");
            AddProgramVersion(attributes, "/opt/lora/lora-orrin-server", "lora_orrin_server_bin",
                              "lora-orrin-server");
        }
        attributes["brivane_version"] = FirmwareVersion;
    }
    GatewayCloudReports::Send(GatewayCloudReports::GatewayRequest(gateway.EuiText(), attributes));
}

}  // namespace

sockaddr_in GatewayMemoryList::GetAddress(uint64_t eui) const {
    std::lock_guard<VDR::Lock> guard(ListMutex());
    Pointer gateway = FindUnlocked(eui);
    return gateway ? gateway->DownlinkAddress() : sockaddr_in{};
}

void GatewayMemoryList::UpdateGatewayInfo(uint64_t eui, uint32_t protocolVersion, const sockaddr_in* address,
                                          const std::function<void()>& recorded) {
    if (eui == 0 || eui == UINT64_MAX || address == nullptr) return;
    std::lock_guard<VDR::Lock> guard(ListMutex());
    Pointer gateway = FindUnlocked(eui);
    if (!gateway) {
        // The new gateway goes into the list and the database while the lock is held, so a second
        // PULL_DATA for the same EUI finds it instead of adding it twice.
        gateway = std::make_shared<Gateway>(eui, protocolVersion, address);
        Add(gateway);
        DbAddGateway(eui, static_cast<int32_t>(protocolVersion), *address);
    }
    const uint64_t now = MonotonicMs();
    gateway->SetProtocolVersion(protocolVersion);
    gateway->SetLastSeenMs(now);
    const bool moved = !SameAddress(gateway->DownlinkAddress(), *address);
    if (moved) {
        // Time references gathered at the old address are dropped before the new address is
        // stored.
        gateway->ResetTimeReferences(now);
        gateway->SetDownlinkAddress(*address);
    }
    // Running the callback here sends the PULL_ACK before the cloud report, which for a local
    // forwarder runs opkg and the version commands.
    if (recorded) recorded();
    // A gateway is reported to the cloud only when its address changes, not on every PULL_DATA.
    if (moved && GatewayConfiguration::Flag("network", "orrinEnabled"))
        ReportGateway(*gateway, protocolVersion, *address);
}

void GatewayMemoryList::LoadFromDatabase() {
    ILoraDatabase* database = ProcessDatabase();
    if (database == nullptr) return;
    DatabaseClient reader(database->GetSqlDb(), GatewayRow::ListSelect);
    for (;;) {
        const GatewayRow row(reader);
        // Rows are read one at a time until the reader yields the all-ones EUI that ends the list.
        if (row.gateway_eui == UINT64_MAX) break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The stored port is cut to 16 bits and put in network order.
        address.sin_port = htons(static_cast<uint16_t>(row.ip_port));
        uint32_t hostAddress = 0;
        if (ParseIpv4(row.ip_address, hostAddress))
            address.sin_addr.s_addr = htonl(hostAddress);
        else
            LOG_WARNING("Could not get gw address.");
        // The lock is taken per row rather than across the database reads, so receive threads wait
        // only while one row is added.
        std::lock_guard<VDR::Lock> guard(ListMutex());
        // EUIs already listed, such as gateways heard by PULL_DATA before this load, keep their
        // live data.
        if (!FindUnlocked(row.gateway_eui))
            Add(std::make_shared<Gateway>(row.gateway_eui, static_cast<uint32_t>(row.protocol_version), &address));
    }
}

std::vector<uint64_t> GatewayMemoryList::Euis() const {
    std::lock_guard<VDR::Lock> guard(ListMutex());
    std::vector<uint64_t> euis;
    euis.reserve(CountUnlocked());
    for (size_t index = 0; index < CountUnlocked(); ++index) euis.push_back(AtUnlocked(index)->Eui());
    return euis;
}

void GatewayMemoryList::RefreshDutyCycles() {
    std::lock_guard<VDR::Lock> guard(ListMutex());
    for (size_t index = 0; index < CountUnlocked(); ++index) AtUnlocked(index)->RefreshDutyCycle();
}

GatewayMemoryList& Gateways() {
    // A function-local static is built on first use, and C++ makes that first construction
    // thread-safe.
    static GatewayMemoryList list;
    return list;
}
