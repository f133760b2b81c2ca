#pragma once
// Start-up checks of the pair's addresses in the `redundancy` section. Each
// logs the reason of a refusal; start-up then ends with exit status 1.

#include <json/json.h>
#include <netinet/in.h>

#include <cstdint>

// `text` as a dotted IPv4 address (four decimal parts), network byte order.
bool ParseDottedIpv4(const Json::Value& text, uint32_t& address);

// Whether `key` ("primaryAddress" or "secondaryAddress") of the section is a
// dotted IPv4 address; `node` ("primary" or "secondary") names it in the log.
bool RedundancyAddressValid(const Json::Value& section, const char* key, const char* node);

// Whether a secondary's `primaryAddress` lies elsewhere: an address of its own
// would make it relay its forwarders' datagrams to itself, forever.
bool PrimaryAddressElsewhere(const Json::Value& section);

// The IPv4 socket address of `address` (network byte order) and `port`.
sockaddr_in PairSocketAddress(uint32_t address, uint16_t port);
