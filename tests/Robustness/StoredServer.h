#pragma once
// What the black-box tests of the real nimbra binary start from: a folder of
// its own (platform root and run directory), a configuration on free loopback
// ports with the log (TRACE) on standard output, and a database file that
// already holds a device with its session, a gateway and a queued downlink.
//
// The device's session is the one of the published test frames (see
// tests/Device/UplinkProcessingTest.cpp); FirstUplink is its uplink with
// FCnt 2, FPort 1 and payload 01, computed with an independent implementation.

#include <json/json.h>

#include <string>
#include <vector>

#include "Support/TempDir.h"

class StoredServer {
public:
    static constexpr uint64_t GatewayEui = 0x0016C001FF10A235ULL;
    static constexpr uint32_t DevAddr = 0x49BE7DF1;
    static const char* const DevEui;
    static const char* const FirstUplink;

    StoredServer();

    // Writes the configuration (or `text` in its place) and gives the
    // command-line arguments that run the server on it.
    std::vector<std::string> Arguments(const std::string& text = std::string());

    // The rows of the tables that serving leaves as they were (devices,
    // sessions, gateways, queued downlinks, profiles, uplink records).
    std::string Stored() const;

    uint16_t UpstreamPort() const { return static_cast<uint16_t>(config["udp"]["upstreamPort"].asUInt()); }
    uint16_t DownstreamPort() const { return static_cast<uint16_t>(config["udp"]["downstreamPort"].asUInt()); }

    TempDir root;
    std::string database;
    Json::Value config{Json::objectValue};
};
