/*
 * Checks how the in-memory gateway list reacts to PULL_DATA. A new gateway is created quietly, and
 * the same address only refreshes it. A new address clears its time references and sends one PUT
 * report through GatewayLinks, with software versions read from tool scripts. The fixture swaps
 * the cloud sender for a lambda that records each request and turns orrinEnabled on in the shared
 * configuration; afterwards it undoes both and clears the serial and firmware values. The last
 * tests check which inputs are refused, and that a held gateway pointer stays usable while another
 * thread removes and re-adds the entry.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <json/json.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Gateway/JsonReceive.h"
#include "ProtocolServer.h"
#include "Support/FakeForwarder.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Utilities/Configuration.h"
#include "Utilities/HexCodec.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Uses its own starting value, so EUIs here differ from those the database tests create in the
// same shared list.
uint64_t NextEui() {
    static uint64_t next = 0x00800000e0000100ULL;
    return next++;
}

Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << errors;
    return value;
}

class GatewayMemoryListTest : public ::testing::Test {
protected:
    GatewayMemoryListTest() {
        // Each request is parsed and stored under mutex, the same lock Requests takes, and true is
        // returned as the send result.
        GatewayLinks::SetCloudSender([this](const std::string& request) {
            std::lock_guard<std::mutex> guard(mutex);
            requests.push_back(ParseJson(request));
            return true;
        });
        // The configuration is a shared document, so it is changed only under its recursive mutex.
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        ConfigurationDocument()["network"]["orrinEnabled"] = true;
    }
    ~GatewayMemoryListTest() override {
        GatewayLinks::SetCloudSender(nullptr);
        std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
        // Resetting the whole document and the two globals keeps one test's report settings from
        // reaching the next test.
        ConfigurationDocument() = Json::Value(Json::objectValue);
        GatewaySerial.clear();
        FirmwareVersion.clear();
    }

    // version is the protocol version put in the PULL_DATA, and the acknowledgement is awaited so
    // later checks see the server's changes.
    void PullData(const FakeForwarder& forwarder, uint8_t version = 2) {
        forwarder.Send(server.DownstreamPort(), forwarder.PullData(0x0101, version));
        ASSERT_TRUE(server.WaitProcessed(++sent));
        ASSERT_TRUE(forwarder.Receive());
    }
    std::vector<Json::Value> Requests() {
        std::lock_guard<std::mutex> guard(mutex);
        return requests;
    }

    LogCapture log;
    ProtocolServer server;
    size_t sent = 0;
    std::mutex mutex;
    std::vector<Json::Value> requests;
};

TEST_F(GatewayMemoryListTest, FirstPullDataCreatesTheGatewayWithoutAReport) {
    FakeForwarder forwarder(NextEui());
    PullData(forwarder, 1);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(forwarder.Eui());
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->ProtocolVersion(), 1u);
    EXPECT_TRUE(Requests().empty());
    const std::vector<uint64_t> euis = Gateways().Euis();
    // Euis comes back in ascending order and includes the new gateway.
    EXPECT_TRUE(std::is_sorted(euis.begin(), euis.end()));
    EXPECT_NE(std::find(euis.begin(), euis.end(), forwarder.Eui()), euis.end());
}

TEST_F(GatewayMemoryListTest, PullDataFromTheSameAddressOnlyRefreshesVersionAndLastSeen) {
    FakeForwarder forwarder(NextEui());
    PullData(forwarder, 1);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(forwarder.Eui());
    // The reference and last-seen values are set by hand, so the second PULL_DATA can show which
    // of them it changes.
    gateway->SetCounterReference(123456, 77);
    gateway->SetLastSeenMs(5);
    PullData(forwarder, 2);
    EXPECT_EQ(gateway->ProtocolVersion(), 2u);
    EXPECT_GT(gateway->LastSeenMs(), 5u);
    EXPECT_EQ(gateway->CounterReference().value, 123456u);
    EXPECT_TRUE(Requests().empty());
}

TEST_F(GatewayMemoryListTest, NewAddressResetsTimeReferencesAndReportsTheGatewayWithItsSoftware) {
    TempDir root;
    // Fake tools in a temporary root print version lines, and opkg is put first on PATH. The
    // report takes only the package lines it knows, so busybox is left out.
    root.Write("opt/lora/nimbra", "#!/bin/sh\necho 'nimbra - Version 2.5.1 '\n");
    root.Write("opt/lora/lora-orrin-server", "#!/bin/sh\necho 'lora-orrin-server - Version 1.2.0'\n");
    root.Write("bin/opkg", "#!/bin/sh\nprintf 'lora-packet-forwarder - 4.0.1\\nlora-nimbra - 2.5.1\\nbusybox - 1.0\\n'\n");
    for (const char* tool : {"opt/lora/nimbra", "opt/lora/lora-orrin-server", "bin/opkg"})
        chmod((root.Path() + "/" + tool).c_str(), 0755);
    PlatformPaths::SetRoot(root.Path());
    const std::string path = std::getenv("PATH");
    setenv("PATH", (root.Path() + "/bin:" + path).c_str(), 1);
    GatewaySerial = "SER-1";
    FirmwareVersion = "5.3.0";

    const uint64_t eui = NextEui();
    FakeForwarder before(eui);
    // Two forwarders with one EUI send from different ports, so the second PULL_DATA comes from a
    // new address.
    FakeForwarder after(eui);
    PullData(before);
    const GatewayMemoryList::Pointer gateway = Gateways().Find(eui);
    gateway->SetCounterReference(1000, 1);
    gateway->SetGpsReference(2000, 1);
    PullData(after, 1);
    // PATH and the root are restored before any ASSERT below, so a failing check cannot leave them
    // pointing at the temporary folder.
    setenv("PATH", path.c_str(), 1);
    PlatformPaths::SetRoot("");

    // A new address zeroes both reference values but stamps the counter reference with a fresh
    // arrival time.
    EXPECT_EQ(gateway->CounterReference().value, 0u);
    EXPECT_GT(gateway->CounterReference().arrivalMs, 1u);
    EXPECT_EQ(gateway->GpsReference().value, 0u);
    EXPECT_EQ(ntohs(Gateways().GetAddress(eui).sin_port), after.Port());

    const std::vector<Json::Value> sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    // The EUI is written with '-' as separator in both the request path and its id.
    const std::string euiText = U64ToHex(eui, 16, '-');
    EXPECT_EQ(sent[0]["path"].asString(), "m1/gateways/" + euiText);
    EXPECT_EQ(sent[0]["method"].asString(), "PUT");
    EXPECT_EQ(sent[0]["request"]["id"].asString(), euiText);
    EXPECT_EQ(sent[0]["request"]["data"]["type"].asString(), "gateways");
    Json::Value expected;
    expected["stelvar_serial"] = "SER-1";
    expected["ip_address"] = "127.0.0.1";
    expected["ip_port"] = after.Port();
    expected["protocol_version"] = 1;
    expected["lora_packet_forwarder"] = "4.0.1";
    expected["lora_nimbra"] = "2.5.1";
    expected["nimbra_bin"] = "2.5.1";
    expected["lora_orrin_server_bin"] = "1.2.0";
    expected["brivane_version"] = "5.3.0";
    EXPECT_EQ(sent[0]["request"]["data"]["attributes"], expected);
    EXPECT_TRUE(log.Contains("Update gateway info 127.0.0.1 127.0.0.1 1"));
}

TEST_F(GatewayMemoryListTest, WithoutOpkgTheReportCarriesNoSoftwareVersions) {
    TempDir root;
    PlatformPaths::SetRoot(root.Path());
    const std::string path = std::getenv("PATH");
    // PATH holds only the empty root, so opkg cannot be found, and no tool files exist under the
    // root either.
    setenv("PATH", root.Path().c_str(), 1);  // no opkg to be found
    const uint64_t eui = NextEui();
    FakeForwarder before(eui);
    FakeForwarder after(eui);
    PullData(before);
    PullData(after);
    setenv("PATH", path.c_str(), 1);
    PlatformPaths::SetRoot("");

    EXPECT_TRUE(log.Contains("Failed to retrieve version info from opkg"));
    const std::vector<Json::Value> sent = Requests();
    ASSERT_EQ(sent.size(), 1u);
    const Json::Value& attributes = sent[0]["request"]["data"]["attributes"];
    // No software version is reported, yet brivane_version is still a member although no firmware
    // value was set in this test.
    EXPECT_FALSE(attributes.isMember("nimbra_bin"));
    EXPECT_TRUE(attributes.isMember("brivane_version"));
}

TEST_F(GatewayMemoryListTest, InvalidGatewayOrMissingAddressChangesNothing) {
    sockaddr_in address = FakeForwarder::Loopback(1700);
    const size_t count = Gateways().Count();
    // EUI 0 and UINT64_MAX are refused, as is a call without an address, so the count is
    // unchanged.
    Gateways().UpdateGatewayInfo(0, 2, &address);
    Gateways().UpdateGatewayInfo(UINT64_MAX, 2, &address);
    Gateways().UpdateGatewayInfo(NextEui(), 2, nullptr);
    EXPECT_EQ(Gateways().Count(), count);
    // An EUI not in the list gives an all-zero address.
    const sockaddr_in unknown = Gateways().GetAddress(NextEui());
    EXPECT_EQ(unknown.sin_port, 0);
    EXPECT_EQ(unknown.sin_addr.s_addr, 0u);
}

TEST_F(GatewayMemoryListTest, GatewayStaysValidForItsUsersWhileItIsDeletedAndAddedAgain) {
    const uint64_t eui = NextEui();
    sockaddr_in address = FakeForwarder::Loopback(1700);
    Gateways().UpdateGatewayInfo(eui, 2, &address);
    const GatewayMemoryList::Pointer held = Gateways().Find(eui);
    // The held Pointer keeps the gateway alive, so it can still be changed after Remove takes it
    // out of the list.
    ASSERT_TRUE(Gateways().Remove(eui));
    ++held->counters.uplinks;  // still a live object
    EXPECT_EQ(held->counters.uplinks.load(), 1u);

    // Receive workers count frames on the gateway while the console deletes it
    // and the next PULL_DATA adds it again.
    const std::string body = R"({"rxpk":[{"stat":0,"chan":3,"tmst":5}]})";
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop) JSON::Receive::ParsePushData(body, address, eui, MonotonicMs());
    });
    for (int i = 0; i < 300; ++i) {
        Gateways().UpdateGatewayInfo(eui, 2, &address);
        // RemoveUnlocked expects the caller to hold ListMutex, which is taken here for the remove
        // only; the next UpdateGatewayInfo runs without it.
        std::lock_guard<VDR::Lock> guard(Gateways().ListMutex());
        Gateways().RemoveUnlocked(eui);
    }
    stop = true;
    worker.join();
    // Every round ends with a remove, so the gateway is gone once the worker stops.
    EXPECT_FALSE(Gateways().Find(eui));
}

}  // namespace
