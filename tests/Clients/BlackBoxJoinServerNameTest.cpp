// The running nimbra with its join server named by a host name, in a network
// namespace of the test's own whose resolv.conf names a name server of the
// test's own (root and `ip` needed; skipped without): behind a name server
// that never answers, threads, descriptors and address space stay flat over
// rounds of joins, joins past the bound are refused and said, and once the
// name server answers joins are accepted again; a name that resolves after
// 2 s is accepted in its windows; a stop while start-up waits for the name
// ends at once; a redirect is followed only within the join server's host
// and port. The join server is an HTTPS server of the test's own whose
// certificate names the host.
//
// NIMBRA_NAME_SOAK_S sets the seconds of joins behind the silent name server
// (60 by default; 600 for the run by hand whose figures bench/README.md holds).

#include <gtest/gtest.h>

#include <json/json.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Support/FakeForwarder.h"
#include "Support/GrantingJoinServer.h"
#include "Support/HttpsTestServer.h"
#include "Support/NetworkNamespace.h"
#include "Support/NimbraProcess.h"
#include "Support/ServingConfiguration.h"
#include "Support/StandInNameServer.h"
#include "Support/TempDir.h"
#include "Utilities/HexCodec.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string JoinServerName = "js.nimbra.test";
const char* const CaFile = "etc/ssl/certs/DigiCert_Global_Root_CA.pem";
// A gateway's name server as the field saw it: 30 s a try, two tries.
const char* const ResolvConf = "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
constexpr uint64_t GatewayEui = 0x0016C001FF10A236ULL;
// Join accepts of the default join delay go out 5 s (RX1) or 6 s (RX2)
// after the request on the gateway's counter.
constexpr uint32_t Rx1DelayUs = 5000000;
constexpr uint32_t Rx2DelayUs = 6000000;
// The traffic behind the silent name server: 8 join requests every 6 s.
constexpr uint32_t JoinsPerRound = 8;
constexpr auto Round = std::chrono::seconds(6);
// What may grow over the rounds, at most. The address space is the part the
// process can use: the C library reserves 64 MB of inaccessible address space
// for the heap of each thread that allocates while all others are taken (1 MB
// on the 32-bit gateway), more when more threads ran at once than before,
// which the thread count bounds.
constexpr uint64_t ThreadSlack = 10;
constexpr uint64_t DescriptorSlack = 20;
constexpr uint64_t AddressSpaceSlackKb = 64 * 1024;
// The stated bound of a stop (README), the final save of an empty database
// taking a few ms of it.
constexpr uint32_t StopBoundMs = 8000;

uint32_t SoakSeconds() {
    const char* text = std::getenv("NIMBRA_NAME_SOAK_S");
    return text != nullptr ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 60;
}

// What the system counts of a process.
struct Footprint {
    uint64_t threads = 0;
    uint64_t descriptors = 0;
    uint64_t addressSpaceKb = 0;  // VmSize
    uint64_t usableKb = 0;        // address space mapped accessible
};

// The kB of the mappings of /proc/<pid>/maps that are not inaccessible.
uint64_t UsableAddressSpaceKb(const std::string& maps) {
    uint64_t kb = 0;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long start = 0;
        unsigned long long end = 0;
        char permissions[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &start, &end, permissions) != 3) continue;
        if (std::string(permissions, 3) != "---") kb += (end - start) / 1024;
    }
    return kb;
}

uint64_t StatusField(const std::string& status, const std::string& name) {
    const size_t at = status.find("\n" + name + ":");
    return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

Footprint FootprintOf(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const std::string status = "\n" + ReadText(proc + "/status");
    Footprint footprint;
    footprint.threads = StatusField(status, "Threads");
    footprint.addressSpaceKb = StatusField(status, "VmSize");
    footprint.descriptors = FolderEntries(proc + "/fd").size();
    footprint.usableKb = UsableAddressSpaceKb(ReadText(proc + "/maps"));
    return footprint;
}

Footprint Most(const Footprint& a, const Footprint& b) {
    return Footprint{std::max(a.threads, b.threads), std::max(a.descriptors, b.descriptors),
                     std::max(a.addressSpaceKb, b.addressSpaceKb), std::max(a.usableKb, b.usableKb)};
}

void Print(const char* name, const Footprint& footprint) {
    std::printf("%s: %llu threads, %llu descriptors, %llu kB of address space, %llu kB of it usable\n", name,
                static_cast<unsigned long long>(footprint.threads),
                static_cast<unsigned long long>(footprint.descriptors),
                static_cast<unsigned long long>(footprint.addressSpaceKb),
                static_cast<unsigned long long>(footprint.usableKb));
}

class BlackBoxJoinServerNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NetworkNamespace::Available()) GTEST_SKIP() << "needs root and ip for a network namespace of its own";
        space_ = std::make_unique<NetworkNamespace>(ResolvConf);
        inside_ = std::make_unique<NetworkNamespace::Entered>(*space_);
        names_ = std::make_unique<StandInNameServer>(JoinServerName, "127.0.0.1");
        https_ = std::make_unique<HttpsTestServer>(HttpsTestServer::Options{true, "DNS:" + JoinServerName});
        joinServer_ = std::make_unique<GrantingJoinServer>(*https_);
        forwarder_ = std::make_unique<FakeForwarder>(GatewayEui);
        root_.Write(CaFile, https_->CaPem());
        config_ = ServingConfiguration(root_);
        config_["whitelist"]["enabled"] = false;
        config_["whitelist"]["devices"] = Json::Value(Json::arrayValue);
        config_["network"]["joinServer"] =
            "https://" + JoinServerName + ":" + std::to_string(https_->Port()) + "/api/join";
        config_["test"]["disableDutyCycle"] = true;
    }

    void TearDown() override {
        server_.reset();
        forwarder_.reset();
        joinServer_.reset();
        https_.reset();
        names_.reset();
        inside_.reset();
        space_.reset();
    }

    // Starts nimbra in the namespace, with its resolv.conf.
    void Launch() {
        const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
        server_ = std::make_unique<NimbraProcess>(
            std::vector<std::string>{"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path(),
            std::map<std::string, std::string>{}, "/dev/null", space_->Launcher());
    }

    void StartServing() {
        Launch();
        ASSERT_TRUE(server_->WaitUntilServing(Port("upstreamPort"))) << server_->Output();
        ASSERT_TRUE(forwarder_->PullUntilAnswered(Port("downstreamPort")).has_value());
        ASSERT_TRUE(server_->WaitForOutput("|SEEN|PULL-DATA|", 30000)) << server_->Output();
    }

    uint16_t Port(const char* key) const { return static_cast<uint16_t>(config_["udp"][key].asUInt()); }

    // The concentrator's counter now: it counts from the start of the test.
    uint32_t Tmst() const {
        return static_cast<uint32_t>(
            10000000 + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count());
    }

    void SendJoin(uint32_t device, uint32_t tmst) {
        forwarder_->Send(Port("upstreamPort"), forwarder_->Uplink(joinServer_->JoinRequest(device), tmst));
    }

    // The devices of `heard` (device, concentrator time its request was heard
    // at) whose accepts reach the forwarder in RX1 or RX2 of their request
    // within `timeoutMs`.
    std::set<uint32_t> AcceptedInTheirWindows(const std::map<uint32_t, uint32_t>& heard, uint32_t timeoutMs) {
        std::set<uint32_t> accepted;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (accepted.size() < heard.size() && Clock::now() < deadline) {
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const std::optional<FakeForwarder::Downlink> downlink =
                forwarder_->ReceiveDownlink(static_cast<uint32_t>(leftMs.count()) + 1);
            if (!downlink) break;
            const int64_t device = joinServer_->DeviceOfAccept(downlink->phyPayload);
            const auto request = heard.find(static_cast<uint32_t>(device));
            if (device < 0 || request == heard.end()) continue;
            if (downlink->tmst == request->second + Rx1DelayUs || downlink->tmst == request->second + Rx2DelayUs)
                accepted.insert(request->first);
        }
        return accepted;
    }

    // The log's text of device `number`'s DevEUI.
    static std::string DevEuiText(uint32_t number) {
        return U64ToHex(HexToInteger(GrantingJoinServer::DevEui(number), 8), 16, '-');
    }

    // The log line holding `text`; empty when none does.
    std::string LineWith(const std::string& text) const {
        const std::string output = server_->Output();
        const size_t at = output.find(text);
        if (at == std::string::npos) return std::string();
        const size_t start = output.rfind('\n', at);
        const size_t begin = start == std::string::npos ? 0 : start + 1;
        const size_t end = output.find_first_of("\r\n", at);
        return output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    TempDir root_;
    Json::Value config_;
    std::unique_ptr<NetworkNamespace> space_;
    std::unique_ptr<NetworkNamespace::Entered> inside_;
    std::unique_ptr<StandInNameServer> names_;
    std::unique_ptr<HttpsTestServer> https_;
    std::unique_ptr<GrantingJoinServer> joinServer_;
    std::unique_ptr<FakeForwarder> forwarder_;
    std::unique_ptr<NimbraProcess> server_;
    Clock::time_point started_ = Clock::now();
};

// Behind a name server that never answers, 8 join requests every 6 s: the
// joins waiting for the name end by their time, those past the bound are
// refused and said, and threads, descriptors and usable address space stay
// within their slack of where the first round left them. (That round runs
// the receive workers at once for the first time, and the C library gives
// each a heap of its own, once.) Once the name server answers, a join is
// accepted in its window again.
TEST_F(BlackBoxJoinServerNameTest, SilentNameServerCostsNoMoreThanTheBound) {
    names_->Set(StandInNameServer::Mode::Silent);
    StartServing();
    const Footprint beforeJoins = FootprintOf(server_->Pid());
    Footprint start;
    Footprint most;
    uint32_t device = 0;
    const Clock::time_point soakEnd = Clock::now() + std::chrono::seconds(SoakSeconds());
    for (Clock::time_point round = Clock::now(); round < soakEnd; round += Round) {
        const uint32_t heard = Tmst();
        for (uint32_t i = 0; i < JoinsPerRound; ++i) SendJoin(device++, heard + i * 100000);
        std::this_thread::sleep_until(round + Round);
        const Footprint now = FootprintOf(server_->Pid());
        if (device == JoinsPerRound) start = now;
        most = Most(most, now);
    }
    const size_t refused = server_->OutputCount("|FWD-JOIN|Join request refused, 8 join server exchanges in flight");
    Print("before the joins", beforeJoins);
    Print("after the first round", start);
    Print("most over the rounds", most);
    Print("after the last round", FootprintOf(server_->Pid()));
    std::printf("%u join requests: %zu refused past the bound, %zu too late, %zu lookups failed\n", device, refused,
                server_->OutputCount("|TOO-LATE|Join Response too late"),
                server_->OutputCount("Name lookup of [" + JoinServerName + "] failed"));
    EXPECT_LE(most.threads, start.threads + ThreadSlack);
    EXPECT_LE(most.descriptors, start.descriptors + DescriptorSlack);
    EXPECT_LE(most.usableKb, start.usableKb + AddressSpaceSlackKb);
    EXPECT_GE(refused, 1u);

    // The lookup under way ends at its next try, answered.
    names_->Set(StandInNameServer::Mode::Answering);
    bool accepted = false;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
    while (!accepted && Clock::now() < giveUp) {
        const uint32_t heard = Tmst();
        SendJoin(device, heard);
        accepted = AcceptedInTheirWindows({{device, heard}}, 7000).count(device) == 1;
        ++device;
    }
    EXPECT_TRUE(accepted) << server_->Output().substr(0, 20000);
}

// A name server that answers after 2 s: the joins heard meanwhile wait for
// the one lookup and are accepted in RX1 or RX2.
TEST_F(BlackBoxJoinServerNameTest, NameResolvedAfterTwoSecondsIsAcceptedInItsWindows) {
    // Start-up's lookup fails at once, so no address is kept for the joins.
    names_->Set(StandInNameServer::Mode::Refusing);
    StartServing();
    ASSERT_TRUE(server_->WaitForOutput("Name lookup of [" + JoinServerName + "] failed", 30000));
    names_->Set(StandInNameServer::Mode::Answering, 2000);
    const uint32_t queries = names_->Queries();
    const uint32_t heard = Tmst();
    const std::map<uint32_t, uint32_t> joins = {{100, heard}, {101, heard + 400000}, {102, heard + 800000}};
    for (const auto& join : joins) SendJoin(join.first, join.second);
    EXPECT_EQ(AcceptedInTheirWindows(joins, 15000).size(), joins.size()) << server_->Output();
    EXPECT_EQ(names_->Queries(), queries + 1);
}

// A stop while start-up's request to the join server waits for the name
// ends the server within its bound, its threads all ended.
TEST_F(BlackBoxJoinServerNameTest, StopWhileStartUpWaitsForTheNameEndsWithinItsBound) {
    names_->Set(StandInNameServer::Mode::Silent);
    Launch();
    ASSERT_TRUE(names_->QueriesReach(1, 60000)) << server_->Output();
    const Clock::time_point stopped = Clock::now();
    server_->Signal(SIGTERM);
    int status = -1;
    ASSERT_TRUE(server_->WaitForExit(StopBoundMs, status)) << server_->Output();
    std::printf("stopped in %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count()));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(server_->Output().find("Worker threads still running"), std::string::npos) << server_->Output();
}

// A join server named by a name that answers a join request with a redirect
// (307, then 308): one to its own name and port, in any case of letters, is
// followed and the join accepted in its window. One to another port, another
// name or an address (the join server's own address as well), with or
// without a port, is refused with one WARNING that shows the redirect's URL
// escaped, and its join is answered as by a join server that gave no answer;
// no request reaches the server it points to. A Location of 90 KB makes one
// line of at most 4,096 bytes.
TEST_F(BlackBoxJoinServerNameTest, RedirectIsFollowedOnlyWithinTheJoinServersHostAndPort) {
    // Where the refused redirects point: a server every one of them would
    // reach, its certificate trusted for each of their hosts.
    HttpsTestServer elsewhere(
        HttpsTestServer::Options{true, "IP:127.0.0.1,IP:::1,DNS:" + JoinServerName + ",DNS:other.nimbra.test"});
    root_.Write(CaFile, https_->CaPem() + elsewhere.CaPem());
    struct Redirect {
        std::mutex mutex;
        int status = 307;
        std::string location;
    };
    const auto redirect = std::make_shared<Redirect>();
    GrantingJoinServer* granting = joinServer_.get();
    https_->SetHandler([redirect, granting](const HttpsTestServer::Request& request) {
        if (request.path != "/api/join" || !request.Json().isMember("PHYPayload")) return granting->Grant(request);
        std::lock_guard<std::mutex> guard(redirect->mutex);
        return HttpsTestServer::Answer{redirect->status, "", {{"Location", redirect->location}}};
    });
    names_->Set(StandInNameServer::Mode::Answering);
    StartServing();

    const std::string port = ":" + std::to_string(https_->Port());
    const std::string otherPort = ":" + std::to_string(elsewhere.Port());
    const std::string configured = config_["network"]["joinServer"].asString();
    // A backslash in each refused URL, which the WARNING shows doubled.
    const std::string path = "/api/moved\\1";
    const struct {
        const char* name;
        std::string location;
        bool followed;
    } cases[] = {
        {"its name and port", "https://" + JoinServerName + port + "/api/moved", true},
        {"its name in capitals", "https://JS.NIMBRA.TEST" + port + "/api/moved", true},
        {"its name at another port", "https://" + JoinServerName + otherPort + path, false},
        {"its name without a port", "https://" + JoinServerName + path, false},
        {"another name", "https://other.nimbra.test" + otherPort + path, false},
        {"another name without a port", "https://other.nimbra.test" + path, false},
        {"its own address and port", "https://127.0.0.1" + port + path, false},
        {"127.0.0.1 at another port", "https://127.0.0.1" + otherPort + path, false},
        {"127.0.0.1 without a port", "https://127.0.0.1" + path, false},
        {"[::1] at another port", "https://[::1]" + otherPort + path, false},
        {"[::1] without a port", "https://[::1]" + path, false},
    };
    const std::string refused = "POST redirect to [";
    const auto warning = [&configured](const std::string& location) {
        std::string escaped;
        for (char c : location) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return "POST redirect to [" + escaped + "] not followed, only the host and port of [" + configured +
               "] are looked up";
    };
    uint32_t device = 300;
    size_t requests = https_->Requests().size();
    for (const int status : {307, 308}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(status) + " to " + c.name);
            {
                std::lock_guard<std::mutex> guard(redirect->mutex);
                redirect->status = status;
                redirect->location = c.location;
            }
            const size_t warnings = server_->OutputCount(refused);
            const size_t saidBefore = server_->OutputCount(warning(c.location));
            const uint32_t heard = Tmst();
            SendJoin(device, heard);
            if (c.followed) {
                EXPECT_EQ(AcceptedInTheirWindows({{device, heard}}, 15000).count(device), 1u) << server_->Output();
                requests += 2;
            } else {
                ASSERT_TRUE(server_->WaitForOutput("ED:" + DevEuiText(device) + "|CHECK-KEY|Join Request rejected",
                                                   15000))
                    << server_->Output();
                EXPECT_EQ(server_->OutputCount(warning(c.location)), saidBefore + 1) << LineWith(refused);
                requests += 1;
            }
            EXPECT_EQ(server_->OutputCount(refused), warnings + (c.followed ? 0 : 1));
            EXPECT_EQ(https_->Requests().size(), requests);
            EXPECT_TRUE(elsewhere.Requests().empty());
            ++device;
        }
    }

    // 90 KB of Location: one line, cut, with its backslash doubled.
    {
        std::lock_guard<std::mutex> guard(redirect->mutex);
        redirect->location = "https://127.0.0.1" + otherPort + "/\\" + std::string(90 * 1024, 'a');
    }
    const size_t warnings = server_->OutputCount(refused);
    SendJoin(device, Tmst());
    ASSERT_TRUE(server_->WaitForOutput("ED:" + DevEuiText(device) + "|CHECK-KEY|Join Request rejected", 15000));
    EXPECT_EQ(server_->OutputCount(refused), warnings + 1);
    const std::string longLine = LineWith("/\\\\aaaa");
    EXPECT_NE(longLine.find("aaa...] not followed, only the host and port of [" + configured + "]"), std::string::npos)
        << longLine.substr(0, 200);
    EXPECT_LE(longLine.size(), 4096u);
    EXPECT_TRUE(elsewhere.Requests().empty());
    https_->SetHandler([granting](const HttpsTestServer::Request& request) { return granting->Grant(request); });
}

}  // namespace
