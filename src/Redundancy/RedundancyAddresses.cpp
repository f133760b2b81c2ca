#include "Redundancy/RedundancyAddresses.h"

#include <arpa/inet.h>

#include <string>

#include "NetworkServer/ConfigurationValues.h"
#include "Vdr/Logger.h"

namespace {

// The value as the configuration file shows it, on one line.
std::string Shown(const Json::Value& value) {
    if (value.isNull()) return "(missing)";
    std::string text = Json::FastWriter().write(value);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

bool ParseDottedIpv4(const Json::Value& text, uint32_t& address) {
    in_addr parsed{};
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
