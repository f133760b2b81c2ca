/*
 * Builds the starting state for black-box runs of the server. The constructor fills the
 * configuration from the fixture's folder, then seeds the database file with one device session,
 * one gateway and one queued downlink, and backs it up. Arguments writes that configuration, or
 * replacement text, to a file and returns the command line. Stored dumps the kept tables so a test
 * can compare the database before and after a run. The constructor must have run before either,
 * since the database path and the configuration both come from it.
 */
#include "StoredServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>


#include "Database/LoraDatabase.h"
#include "Lora/CypherKey.h"
#include "Lora/EUI.h"
#include "Support/ServingConfiguration.h"
#include "Support/SqliteTool.h"

const char* const StoredServer::DevEui = "00-80-00-00-00-00-aa-01";
const char* const StoredServer::FirstUplink = "40F17DBE4900020001E0DF02E7F4";

namespace {

// The order of this list fixes the order of the sections in Stored's text.
const char* const KeptTables[] = {"end_devices", "sessions", "gateways", "downlink_queue", "device_profiles",
                                  "network_profiles", "uplink_packets"};

}  // namespace

StoredServer::StoredServer() {
    config = ServingConfiguration(root);
    database = config["db"].asString();
    // A gateway earns its duty-cycle budget only after start-up; the tests
    // answer at once.
    config["test"]["disableDutyCycle"] = true;

    // This handle lives only for the constructor's scope; the server started later opens the same
    // file.
    LoraDatabase db(database, root.Path());
    db.Initialize();
    // Uplink counter 1, downlink counter 0.
    EXPECT_TRUE(db.AddDeviceSession(DevAddr, Lora::EUI(std::string(DevEui)), Lora::EUI(std::string("70b3d57ed0000001")),
                                    Lora::EUI(std::string("70b3d57ed0000001")), 0x13,
                                    Lora::CypherKey(std::string("44024241ed4ce9a68c6a8bc055233fd3")),
                                    Lora::CypherKey(std::string("ec925802ae430ca77fd3dd73cb2cc588")), 1, 0, "", "",
                                    ""));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(1700);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    db.AddGateway(GatewayEui, 2, address);
    Json::Value downlink;
    downlink["deveui"] = DevEui;
    downlink["data"] = "AQID";
    downlink["data_size"] = 3;
    downlink["port"] = 5;
    EXPECT_GT(db.QueueDownlink(downlink), 0);
    EXPECT_EQ(db.Backup(true), 0);
}

std::vector<std::string> StoredServer::Arguments(const std::string& text) {
    // An empty `text` writes the fixture's own configuration; any other text replaces it whole, so
    // a test can feed an altered file.
    const std::string path = root.Write("nimbra.conf", text.empty() ? config.toStyledString() : text);
    return {"-c", path, "--var-run", root.Path() + "/var"};
}

std::string StoredServer::Stored() const {
    std::string content;
    for (const char* table : KeptTables)
        content += std::string(table) + ":\n" + SqliteOutput(database, std::string("SELECT * FROM ") + table + ";");
    return content;
}
