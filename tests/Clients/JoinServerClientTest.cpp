// The join server's client against an HTTPS server of the test's own and a
// port that takes connections and never answers: its requests run at once,
// each ends by its own time, and its thread ends with the stop flag or the
// client, leaving no transfer that still answers. Host names come from a name
// server of the test's own, through the client's lookup.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Clients/HostLookup.h"
#include "Clients/JoinServerClient.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Support/HeldNameServer.h"
#include "Support/HttpsTestServer.h"
#include "Support/LogCapture.h"
#include "Support/SilentTcpPort.h"
#include "Support/TempDir.h"
#include "Vdr/PlatformPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// The answers handed on, by request number.
struct Answers {
    std::mutex mutex;
    std::condition_variable came;
    std::map<int, JoinServerReply> replies;
    std::map<int, std::string> codes;

    JoinServerAnswered For(int number) {
        return [this, number](JoinServerReply reply, Json::Value& response, size_t) {
            std::lock_guard<std::mutex> guard(mutex);
            replies[number] = reply;
            codes[number] = response["Result"]["ResultCode"].asString();
            came.notify_all();
        };
    }
    // Waits until `count` answers came (at most `timeout`).
    bool Reach(size_t count, Clock::duration timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return came.wait_for(lock, timeout, [&] { return replies.size() >= count; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(mutex);
        return replies.size();
    }
};

class JoinServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.Write("etc/ssl/certs/DigiCert_Global_Root_CA.pem", server.CaPem());
        PlatformPaths::SetRoot(root.Path());
        StopFlag = false;
    }
    void TearDown() override {
        Open();
        client.reset();
        StopFlag = false;
        PlatformPaths::SetRoot("");
    }

    // Requests are answered "Success" once the test opens the server.
    void HoldAnswers() {
        server.SetHandler([this](const HttpsTestServer::Request&) {
            std::unique_lock<std::mutex> lock(heldMutex);
            opened.wait_for(lock, std::chrono::seconds(30), [this] { return open; });
            return HttpsTestServer::Answer{200, R"({"Result":{"ResultCode":"Success"}})", {}};
        });
    }
    void Open() {
        {
            std::lock_guard<std::mutex> guard(heldMutex);
            open = true;
        }
        opened.notify_all();
    }
    bool RequestsReach(size_t count) {
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(30);
        while (server.Requests().size() < count) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool Post(const std::string& url, int number, uint64_t timeoutMs = 30000) {
        Json::Value body;
        body["DevAddr"] = number;
        return client->Post(url, body, timeoutMs, answers.For(number));
    }

    TempDir root;
    HttpsTestServer server;
    std::mutex heldMutex;
    std::condition_variable opened;
    bool open = false;
    Answers answers;
    // Every name is 127.0.0.1.
    std::shared_ptr<HeldNameServer> names = std::make_shared<HeldNameServer>();
    HostLookup lookup{names->Resolver()};
    std::unique_ptr<JoinServerClient> client = std::make_unique<JoinServerClient>(lookup);
};

// Eight requests held by the join server at once all reach it: none waits for
// another, and each is answered once.
TEST_F(JoinServerClientTest, RequestsInFlightRunAtOnceAndAreAnsweredOnceEach) {
    HoldAnswers();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(Post(server.Url("/api/join"), i));
    ASSERT_TRUE(RequestsReach(8));
    EXPECT_EQ(answers.Count(), 0u);
    Open();
    ASSERT_TRUE(answers.Reach(8, std::chrono::seconds(30)));
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(answers.replies[i], JoinServerReply::Answered) << i;
        EXPECT_EQ(answers.codes[i], "Success") << i;
    }
}

// A request ends by its own time whatever the join server does, and a request
// that is answered in its time is not held by it.
TEST_F(JoinServerClientTest, EachRequestEndsByItsOwnTime) {
    SilentTcpPort silent;
    ASSERT_NE(silent.Port(), 0);
    HoldAnswers();
    const struct {
        const char* name;
        std::string url;
    } silentPeers[] = {
        {"holds its answer", server.Url("/api/join")},
        {"accepts and never answers", "https://127.0.0.1:" + std::to_string(silent.Port()) + "/api/join"}};
    int number = 0;
    for (const auto& peer : silentPeers) ASSERT_TRUE(Post(peer.url, number++, 300)) << peer.name;
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(answers.Reach(2, std::chrono::seconds(20)));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(10));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(answers.replies[i], JoinServerReply::TimedOut) << silentPeers[i].name;

    Open();
    ASSERT_TRUE(Post(server.Url("/api/join"), number, 30000));
    ASSERT_TRUE(answers.Reach(3, std::chrono::seconds(30)));
    EXPECT_EQ(answers.replies[number], JoinServerReply::Answered);
}

// At the stop flag, or when the client goes, its thread ends at once, with
// transfers still in flight: their answers are never handed on, and the
// client takes no more requests.
TEST_F(JoinServerClientTest, ThreadEndsAtOnceWithTransfersInFlight) {
    for (const bool byStopFlag : {true, false}) {
        SCOPED_TRACE(byStopFlag ? "stop flag" : "client destroyed");
        client = std::make_unique<JoinServerClient>(lookup);
        HoldAnswers();
        const size_t sent = server.Requests().size();
        const uint32_t threadsBefore = RunningThreadCount();
        ASSERT_TRUE(Post(server.Url("/api/join"), 0));
        ASSERT_TRUE(RequestsReach(sent + 1));
        EXPECT_EQ(RunningThreadCount(), threadsBefore + 1);

        const Clock::time_point stopped = Clock::now();
        if (byStopFlag) {
            StopFlag = true;
            while (RunningThreadCount() > threadsBefore && Clock::now() - stopped < std::chrono::seconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_FALSE(Post(server.Url("/api/join"), 1));
        }
        client.reset();
        EXPECT_EQ(RunningThreadCount(), threadsBefore);
        EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(2));
        Open();
        EXPECT_FALSE(answers.Reach(1, std::chrono::milliseconds(300)));
        StopFlag = false;
        std::lock_guard<std::mutex> guard(heldMutex);
        open = false;
    }
}

// A join server named by a host name: the name is looked up once for the
// requests within its lifetime and the certificate is checked against it.
// libcurl looks no name up itself: a redirect within the host and port is
// followed, one to another host is refused and said, and a proxy the
// environment names is not used.
TEST_F(JoinServerClientTest, NamesAreLookedUpOnceAndLibcurlLooksUpNoneItself) {
    HttpsTestServer named(HttpsTestServer::Options{true, "DNS:js.nimbra.test"});
    root.Write("etc/ssl/certs/DigiCert_Global_Root_CA.pem", named.CaPem());
    const std::string port = std::to_string(named.Port());
    const std::string base = "https://js.nimbra.test:" + port;
    const std::string elsewhere = "https://other.nimbra.test:" + port + "/api/join";
    named.SetHandler([base, elsewhere](const HttpsTestServer::Request& request) {
        if (request.path == "/same") return HttpsTestServer::Answer{307, "", {{"Location", base + "/api/join"}}};
        if (request.path == "/other") return HttpsTestServer::Answer{307, "", {{"Location", elsewhere}}};
        return HttpsTestServer::Answer{200, R"({"Result":{"ResultCode":"Success"}})", {}};
    });
    names->Answer({"127.0.0.1"});
    const struct {
        const char* name;
        std::string path;
        const char* proxy;
        JoinServerReply reply;
        std::string warning;
    } cases[] = {
        {"looked up, certificate checked against the name", "/api/join", nullptr, JoinServerReply::Answered, ""},
        {"redirect within the host and port", "/same", nullptr, JoinServerReply::Answered, ""},
        {"redirect to another host", "/other", nullptr, JoinServerReply::Failed,
         "POST redirect to [" + elsewhere + "] not followed, only the host and port of [" + base +
             "/other] are looked up"},
        {"proxy named in the environment", "/api/join", "http://proxy.nimbra.test:3128", JoinServerReply::Answered,
         ""}};
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        if (c.proxy != nullptr) setenv("https_proxy", c.proxy, 1);
        ASSERT_TRUE(Post(base + c.path, number));
        const bool answered = answers.Reach(static_cast<size_t>(number) + 1, std::chrono::seconds(30));
        unsetenv("https_proxy");
        ASSERT_TRUE(answered);
        EXPECT_EQ(answers.replies[number], c.reply);
        if (!c.warning.empty()) {
            EXPECT_EQ(log.Count(c.warning), 1u);
        }
        ++number;
    }
    EXPECT_EQ(names->Names(), std::vector<std::string>{"js.nimbra.test"});
}

}  // namespace
