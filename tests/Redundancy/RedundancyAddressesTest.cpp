// The `redundancy` section's addresses through the real nimbra binary: an
// address that is not a dotted IPv4 address, and a secondary whose primary
// address is one of its own, end start-up with exit status 1 and the reason.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <signal.h>

#include <json/json.h>

#include <string>
#include <vector>

#include "Support/FreePort.h"
#include "Support/NimbraProcess.h"
#include "Support/ServingConfiguration.h"
#include "Support/TempDir.h"

namespace {

// An IPv4 address of one of this host's interfaces other than loopback; empty
// when it has none.
std::string InterfaceAddress() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::string();
    std::string found;
    // The loop checks `found.empty()`, so it stops at the first usable entry; entries without an
    // address, such as some tunnel interfaces, are passed over rather than dereferenced.
    for (const ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN] = {};
        found = inet_ntop(AF_INET, &address, text, sizeof text);
    }
    // Freed on every path that got a list; if `getifaddrs` fails, the function has already
    // returned empty with nothing to free.
    freeifaddrs(list);
    return found;
}

class BlackBoxRedundancyStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts from a serving configuration with redundancy on and a free UDP port;
        // the addresses and role come from `Arguments`.
        config_ = ServingConfiguration(root_);
        config_["redundancy"]["enabled"] = true;
        config_["redundancy"]["port"] = FreeUdpPort();
    }
    std::vector<std::string> Arguments(const Json::Value& redundancy) {
        // Keys in `redundancy` overwrite the same keys in the section, so each case replaces the
        // last one's role and addresses. The file is rewritten on every call.
        for (const std::string& key : redundancy.getMemberNames()) config_["redundancy"][key] = redundancy[key];
        const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
        return {"-c", path, "--var-run", root_.Path() + "/var"};
    }

    TempDir root_;
    Json::Value config_;
};

Json::Value Pair(const char* role, const std::string& primary, const std::string& secondary) {
    Json::Value section;
    section["role"] = role;
    section["primaryAddress"] = primary;
    section["secondaryAddress"] = secondary;
    return section;
}

TEST_F(BlackBoxRedundancyStartupTest, AddressesThatAreNoneOrThisSecondarysOwnAreRefused) {
    struct Case {
        Json::Value redundancy;
        std::string reason;
    };
    std::vector<Case> cases = {
        {Pair("primary", "198.51.100.10", "gateway-b"),
         R"(Invalid redundancy secondary server address: secondaryAddress "gateway-b" is not a dotted IPv4 address)"},
        {Pair("secondary", "10.0.0", "198.51.100.11"),
         R"(Invalid redundancy primary server address: primaryAddress "10.0.0" is not a dotted IPv4 address)"},
        {Pair("secondary", "127.0.0.9", "198.51.100.11"),
         R"(Invalid redundancy primary server address: primaryAddress "127.0.0.9" is an address of this secondary)"},
    };
    // The own-address case is added only when the host has a non-loopback IPv4 address. Its
    // expected text leaves out the prefix, so only the reason part must match.
    const std::string own = InterfaceAddress();
    if (!own.empty())
        cases.push_back({Pair("secondary", own, "198.51.100.11"),
                         "primaryAddress \"" + own + "\" is an address of this secondary"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.redundancy.toStyledString());
        std::string output;
        std::string errors;
        // Status 1 is the refused start-up; the reason is looked for in standard output, and the
        // captured errors are not checked.
        EXPECT_EQ(NimbraProcess::Run(Arguments(c.redundancy), root_.Path(), output, errors), 1);
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
    }
}

// The same secondary with its primary elsewhere starts.
TEST_F(BlackBoxRedundancyStartupTest, SecondaryWithItsPrimaryElsewhereStarts) {
    NimbraProcess server(Arguments(Pair("secondary", "198.51.100.10", "127.0.0.1")), root_.Path());
    EXPECT_TRUE(server.WaitForOutput("Redundancy role set to secondary", 15000)) << server.Output();
    // After the role line appears, SIGTERM must end the process with status 0 within 15 s.
    server.Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server.WaitForExit(15000, status));
    EXPECT_EQ(status, 0) << server.Output();
}

}  // namespace
