/*
 * Builds a server configuration whose database file lies in root's data folder, with fixed test
 * values for the network eui and key.
 */
#include "Support/ServingConfiguration.h"

#include "Support/FreePort.h"

Json::Value ServingConfiguration(const TempDir& root, int level) {
    root.Write("var/.keep", "");
    Json::Value config;
    config["db"] = root.File("data/nimbra.db");
    config["log"]["console"] = true;
    config["log"]["level"] = level;
    config["network"]["eui"] = "0011223344556677";
    config["network"]["key"] = "000102030405060708090a0b0c0d0e0f";
    config["lora"]["frequencyBand"] = "EU868";
    // Each of the four UDP ports comes from its own FreeUdpPort call.
    config["udp"]["upstreamPort"] = FreeUdpPort();
    config["udp"]["downstreamPort"] = FreeUdpPort();
    config["udp"]["appPortUp"] = FreeUdpPort();
    config["udp"]["appPortDown"] = FreeUdpPort();
    config["mqtt"]["enabled"] = false;
    return config;
}
