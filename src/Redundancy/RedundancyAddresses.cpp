/*
 * Checks the redundant pair's configured addresses at start-up and builds socket addresses from
 * them. Addresses are parsed with inet_pton into network byte order. The two checks log the
 * refused value as the configuration file shows it, through Shown. IsOwnAddress counts the
 * wildcard address, the whole 127 range and every IPv4 address that getifaddrs lists as this
 * host's own.
 */
#include "Redundancy/RedundancyAddresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

#include "NetworkServer/ConfigurationValues.h"
#include "Vdr/Logger.h"

namespace {

// The value as the configuration file shows it, on one line.
std::string Shown(const Json::Value& value) {
    // A missing key shows as "(missing)". FastWriter ends its output with a newline, which is cut
    // so the value fits on the log line.
    if (value.isNull()) return "(missing)";
    std::string text = Json::FastWriter().write(value);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool IsInterfaceAddress(uint32_t address) {
    ifaddrs* list = nullptr;
    // When the interface list cannot be read, the address counts as not this host's, so the check
    // passes.
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    // The loop stops at the first match; entries with no address or a non-IPv4 family are skipped.
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
    }
    freeifaddrs(list);
    return found;
}

// Whether datagrams sent to `address` (network byte order) stay on this host:
// 0.0.0.0, 127.x.x.x and the addresses of its interfaces.
bool IsOwnAddress(uint32_t address) {
    const uint32_t host = ntohl(address);
    return host == INADDR_ANY || (host >> 24) == 127 || IsInterfaceAddress(address);
}

}  // namespace

bool ParseDottedIpv4(const Json::Value& text, uint32_t& address) {
    in_addr parsed{};
    // Values that are not JSON strings are refused before parsing, and `address` is left untouched
    // on any failure.
    if (!text.isString() || inet_pton(AF_INET, text.asString().c_str(), &parsed) != 1) return false;
    address = parsed.s_addr;
    return true;
}

bool RedundancyAddressValid(const Json::Value& section, const char* key, const char* node) {
    const Json::Value& value = JsonMember(section, key);
    uint32_t address = 0;
    if (ParseDottedIpv4(value, address)) return true;
    LOG_ERROR("Invalid redundancy %s server address: %s %s is not a dotted IPv4 address (such as 192.0.2.10)", node,
              key, Shown(value).c_str());
    return false;
}

bool PrimaryAddressElsewhere(const Json::Value& section) {
    const Json::Value& value = JsonMember(section, "primaryAddress");
    uint32_t address = 0;
    // An unparsable value passes this check, since only a parsed address that belongs to this host
    // is refused.
    if (!ParseDottedIpv4(value, address) || !IsOwnAddress(address)) return true;
    LOG_ERROR("Invalid redundancy primary server address: primaryAddress %s is an address of this secondary, "
              "which would relay its forwarders' datagrams to itself; give the primary's address",
              Shown(value).c_str());
    return false;
}

sockaddr_in PairSocketAddress(uint32_t address, uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    // Only the port is converted; the address is already in network byte order.
    result.sin_port = htons(port);
    result.sin_addr.s_addr = address;
    return result;
}
