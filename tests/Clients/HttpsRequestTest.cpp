/*
 * Drives HttpsRequest against a local test server and checks what reaches that server and what
 * comes back. It covers which JSON members become headers, which verb and body are sent, how the
 * status and size of an answer decide the result, and where redirects may lead. The fixture writes
 * the server's CA to CaPath in a temporary directory and makes that directory the platform root,
 * so the request finds a CA that verifies the server; it also sets GatewaySerial. Each fixture
 * test passes the easy handle of one HttpsHandle to every call.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "Clients/HttpsRequest.h"
#include "Support/HttpsTestServer.h"
#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Utilities/StartupValues.h"
#include "Vdr/Logger.h"
#include "Vdr/PlatformPaths.h"

namespace {

// Relative to the platform root. The peer tests write an unrelated CA here and see the request
// fail, and the plain-HTTP test points the root at a directory that does not exist.
const char* const CaPath = "etc/ssl/certs/DigiCert_Global_Root_CA.pem";

// A platform root whose CA file is the test server's CA.
class HttpsRequestTest : public ::testing::Test {
protected:
    // The CA is written before the root is switched to this directory, so the root never points at
    // a directory without it.
    void SetUp() override {
        ASSERT_TRUE(handle.Valid());
        root.Write(CaPath, server.CaPem());
        PlatformPaths::SetRoot(root.Path());
        // X-API-SERIAL falls back to this value when the body has no stelvar_serial member, as the
        // serial test checks.
        GatewaySerial = "24011234";
    }
    // Unsets the platform root so that no later test points at this fixture's temporary directory.
    void TearDown() override {
        PlatformPaths::SetRoot("");
        ResetStartupValues();
    }

    // Every fixture request goes to /api/join, collects the answer and keeps the default time-out.
    bool Post(const Json::Value& body, Json::Value& response, const std::string& method = "POST") {
        return HttpsRequest(handle.Easy(), server.Url("/api/join"), body, response, true, method);
    }

    TempDir root;
    HttpsTestServer server;
    HttpsHandle handle;
};

// stelvar_serial, token and timestamp leave the sent body and travel as X-API-SERIAL, X-API-HASH
// and X-API-TIMESTAMP, while the caller's body stays as it was.
TEST_F(HttpsRequestTest, AuthenticationMembersTravelAsHeadersAndLeaveTheBody) {
    Json::Value body;
    body["DevAddr"] = "01020304";
    body["stelvar_serial"] = "99887766";
    body["token"] = "abcdef0123";
    body["timestamp"] = "2024-05-01T10:00:00.000000Z";
    // This copy lets the test show that the members are stripped from what is sent, not from the
    // caller's body.
    const Json::Value original = body;
    server.SetHandler([](const HttpsTestServer::Request&) {
        return HttpsTestServer::Answer{200, R"({"Result":{"ResultCode":"Success"}})", {}};
    });

    Json::Value response;
    ASSERT_TRUE(Post(body, response));

    EXPECT_EQ(response["Result"]["ResultCode"].asString(), "Success");
    EXPECT_EQ(body, original);
    ASSERT_EQ(server.Requests().size(), 1u);
    const HttpsTestServer::Request request = server.Requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/join");
    EXPECT_EQ(request.Header("Accept"), "application/json");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("charsets"), "utf-8");
    EXPECT_EQ(request.Header("X-API-SERIAL"), "99887766");
    EXPECT_EQ(request.Header("X-API-HASH"), "abcdef0123");
    EXPECT_EQ(request.Header("X-API-TIMESTAMP"), "2024-05-01T10:00:00.000000Z");
    EXPECT_EQ(request.body, R"({"DevAddr":"01020304"})");
}

// The counts use lower-case names, the form in which the headers map is queried here; a zero count
// means no header was sent at all, not an empty one.
TEST_F(HttpsRequestTest, SerialHeaderFallsBackToTheGatewaySerialAndAbsentMembersSendNoHeader) {
    Json::Value body;
    body["x"] = 1;
    Json::Value response;
    ASSERT_TRUE(Post(body, response));

    const HttpsTestServer::Request request = server.Requests().at(0);
    EXPECT_EQ(request.Header("X-API-SERIAL"), "24011234");
    EXPECT_EQ(request.headers.count("x-api-hash"), 0u);
    EXPECT_EQ(request.headers.count("x-api-timestamp"), 0u);
}

// GET sends no body and PUT sends it; any other method, PATCH here, goes out as POST with the
// body.
TEST_F(HttpsRequestTest, MethodDecidesVerbAndBody) {
    struct Case {
        const char* method;
        const char* sent;
        const char* body;
    };
    const Case cases[] = {{"GET", "GET", ""}, {"PUT", "PUT", R"({"a":1})"}, {"PATCH", "POST", R"({"a":1})"}};
    Json::Value body;
    body["a"] = 1;
    for (const Case& c : cases) {
        Json::Value response;
        EXPECT_TRUE(Post(body, response, c.method)) << c.method;
        const HttpsTestServer::Request request = server.Requests().back();
        EXPECT_EQ(request.method, c.sent) << c.method;
        EXPECT_EQ(request.body, c.body) << c.method;
    }
}

// 200 and 201 succeed even with text that is not JSON, which leaves the response null. 204 and 500
// fail, and each logs exactly one ERROR line showing the status and the body in brackets.
TEST_F(HttpsRequestTest, StatusDecidesResultAndResponse) {
    struct Case {
        int status;
        const char* answer;
        bool result;
        bool json;
        const char* logLine;
    };
    // Nested past any reader limit: no JSON, not an exception.
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    // deep is 3000 brackets each way, far past the depth of 16 that the log line names, so the
    // call still succeeds but the response stays null.
    const Case cases[] = {
        {200, R"({"ok":true})", true, true, "POST code: 200 response:[{\"ok\":true}]"},
        {201, R"({"ok":true})", true, true, "POST code: 201 response:"},
        {200, "not json", true, false, "POST code: 200 Unable parse text as JSON [not json]"},
        {200, deep.c_str(), true, false,
         "POST code: 200 Unable parse text as JSON: JSON nested deeper than 16 levels [[[["},
        {204, "", false, false, "POST failed CODE:204 BODY:[]"},
        {500, R"({"error":"busy"})", false, false, "POST failed CODE:500 BODY:[{\"error\":\"busy\"}]"},
    };
    for (const Case& c : cases) {
        server.SetHandler([&c](const HttpsTestServer::Request&) {
            return HttpsTestServer::Answer{c.status, c.answer, {}};
        });
        LogCapture log;
        // Starting as a number lets the test see the response reset to null or replaced by an
        // object, never left as it was.
        Json::Value response(17);
        EXPECT_EQ(Post(Json::Value(Json::objectValue), response), c.result) << c.status;
        EXPECT_EQ(response.isObject(), c.json) << c.status;
        if (!c.json) {
            EXPECT_TRUE(response.isNull()) << c.status;
        }
        EXPECT_TRUE(log.Contains(c.logLine)) << c.status;
        // Only failing cases are held to a single ERROR line.
        if (!c.result) {
            EXPECT_EQ(log.LinesAt(VDR::Logger::ERROR_LEVEL).size(), 1u) << c.status;
        }
    }
}

// Answers are read within 1 MiB, the size bound of the cloud link's answers:
// one past it is refused while it is read, also when it is not collected or
// comes with an error status. One within it holding more than 4,096 JSON
// values is refused unparsed, and such an error body is shown only by its
// size. Each is one WARNING (or the error status's ERROR), and the handle
// serves the next request.
TEST_F(HttpsRequestTest, AnswersPastTheBoundsAreRefusedWithAWarning) {
    const std::string url = server.Url("/api/join");
    // 1048576 bytes is the 1 MiB bound. Lines are matched as substrings, so any text after this
    // one may vary.
    const std::string pastBound = "POST answer from [" + url + "] refused, larger than 1048576 bytes";
    // {"a":"xx...x"} of `bytes` bytes.
    const auto padded = [](size_t bytes) {
        // The 6-byte prefix and the 2-byte suffix take 8 bytes. So padded(1048576) is exactly
        // 1048576 bytes, the largest answer taken, and padded(1048577) is one byte more.
        return HttpsTestServer::Answer::Repeated(200, "{\"a\":\"", "x", static_cast<uint32_t>(bytes - 8), "\"}");
    };
    // An array of `count` numbers: count + 1 JSON values as they are counted.
    const auto numbers = [](int status, uint32_t count) {
        // count numbers in one array take 2 × count + 1 bytes. numbers(200, 4096) is 8193 bytes
        // and 4097 values, as its expected line reads. 300000 numbers make 600001 bytes: within
        // the size bound yet past the value bound.
        return HttpsTestServer::Answer::Repeated(status, "[0", ",0", count - 1, "]");
    };
    struct Case {
        const char* name;
        HttpsTestServer::Answer answer;
        bool collect;
        bool result;
        int level;  // of the one line logged; 0 for none
        std::string line;
    };
    // 5,000,000 numbers make 10,000,001 bytes, so that answer is refused for its size. The 500
    // answer of 300,000 numbers is shown in the log only by its byte count.
    const Case cases[] = {
        {"at the size bound", padded(1048576), true, true, 0, ""},
        {"a byte past it", padded(1048577), true, false, VDR::Logger::WARNING_LEVEL, pastBound},
        {"20 MB", padded(20000000), true, false, VDR::Logger::WARNING_LEVEL, pastBound},
        {"20 MB not collected", padded(20000000), false, false, VDR::Logger::WARNING_LEVEL, pastBound},
        {"20 MB with status 500", HttpsTestServer::Answer::Repeated(500, "", "0", 20000000, ""), true, false,
         VDR::Logger::WARNING_LEVEL, pastBound},
        {"5,000,000 numbers", numbers(200, 5000000), true, false, VDR::Logger::WARNING_LEVEL, pastBound},
        {"at the value bound", numbers(200, 4095), true, true, 0, ""},
        {"a value past it", numbers(200, 4096), true, false, VDR::Logger::WARNING_LEVEL,
         "POST answer from [" + url + "] of 8193 bytes refused, 4097 JSON values where at most 4096 are taken"},
        {"300,000 numbers with status 500", numbers(500, 300000), true, false, VDR::Logger::ERROR_LEVEL,
         "POST failed CODE:500 BODY:[600001 bytes, not shown]"},
    };
    for (const Case& c : cases) {
        server.SetHandler([&c](const HttpsTestServer::Request&) { return c.answer; });
        LogCapture log;
        // Starting from 17 shows that a refused or uncollected answer still leaves the response
        // null.
        Json::Value response(17);
        EXPECT_EQ(HttpsRequest(handle.Easy(), url, Json::Value(Json::objectValue), response, c.collect, "POST"),
                  c.result)
            << c.name;
        EXPECT_EQ(response.isNull(), !c.result || !c.collect) << c.name;
        std::vector<std::string> lines = log.LinesAt(VDR::Logger::WARNING_LEVEL);
        const std::vector<std::string> errors = log.LinesAt(VDR::Logger::ERROR_LEVEL);
        // WARNING and ERROR lines are pooled, so the test demands exactly one line across both
        // levels.
        lines.insert(lines.end(), errors.begin(), errors.end());
        // ASSERT, so that lines[0] is not read when the count is wrong.
        ASSERT_EQ(lines.size(), c.level == 0 ? 0u : 1u) << c.name;
        if (c.level != 0) {
            EXPECT_NE(lines[0].find(c.line), std::string::npos) << c.name << ": " << lines[0];
            // The single line must also be at the case's own level: WARNING for a bound, ERROR for
            // the 500 status.
            EXPECT_EQ(log.LinesAt(c.level).size(), 1u) << c.name;
        }
    }
    // After every refusal above, the same handle must still carry a request and bring back an
    // object.
    server.SetHandler([](const HttpsTestServer::Request&) { return HttpsTestServer::Answer(); });
    Json::Value response;
    EXPECT_TRUE(Post(Json::Value(Json::objectValue), response));
    EXPECT_TRUE(response.isObject());
}

// An answer not collected is read and dropped, not written to standard output.
TEST_F(HttpsRequestTest, AnswerIsNotCollectedWhenNotAsked) {
    server.SetHandler([](const HttpsTestServer::Request&) {
        return HttpsTestServer::Answer(200, R"({"dropped":"answer text"})");
    });
    Json::Value response;
    // libcurl's default write behaviour prints a received body to standard output; capturing it
    // shows the dropped answer did not go there.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(HttpsRequest(handle.Easy(), server.Url("/"), Json::Value(Json::objectValue), response, false, "POST"));
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("answer text"), std::string::npos);
    EXPECT_TRUE(response.isNull());
}

// A server given by its address is followed only to that address and port:
// a relative redirect and one that writes them out, 307 and 308 alike. One
// to another port, another address of the same machine, a name of it or
// the default port is refused, said once, and reaches nothing.
TEST_F(HttpsRequestTest, RedirectIsFollowedOnlyToTheServersOwnAddressAndPort) {
    // elsewhere's CA is added to the CA file, so a redirect to it would pass verification and only
    // the redirect rule keeps the request away.
    HttpsTestServer elsewhere;
    root.Write(CaPath, server.CaPem() + elsewhere.CaPem());
    const std::string port = ":" + std::to_string(server.Port());
    const struct {
        std::string location;
        bool followed;
    } cases[] = {{"/moved", true},
                 {"https://127.0.0.1" + port + "/moved", true},
                 {"https://127.0.0.1:" + std::to_string(elsewhere.Port()) + "/moved", false},
                 {"https://127.0.0.1/moved", false},
                 {"https://[::1]" + port + "/moved", false},
                 {"https://localhost" + port + "/moved", false}};
    elsewhere.SetHandler([](const HttpsTestServer::Request&) { return HttpsTestServer::Answer{200, "{}", {}}; });
    for (const int status : {307, 308}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(status) + " to " + c.location);
            // Only the first path answers with a redirect. /moved answers with the object, so a
            // followed redirect ends with at set to moved.
            server.SetHandler([status, location = c.location](const HttpsTestServer::Request& request) {
                if (request.path == "/api/join") return HttpsTestServer::Answer{status, "", {{"Location", location}}};
                return HttpsTestServer::Answer{200, R"({"at":"moved"})", {}};
            });
            // Counted before the call: a followed redirect adds two requests, the original and
            // /moved, while a refused one adds only the original.
            const size_t sent = server.Requests().size();
            LogCapture log;
            Json::Value response;
            EXPECT_EQ(Post(Json::Value(Json::objectValue), response), c.followed);
            EXPECT_EQ(response["at"].asString(), c.followed ? "moved" : "");
            EXPECT_EQ(server.Requests().size(), sent + (c.followed ? 2 : 1));
            // A refused redirect is logged once, with its target after this prefix.
            EXPECT_EQ(log.Count("POST redirect to ["), c.followed ? 0u : 1u);
            EXPECT_TRUE(elsewhere.Requests().empty());
        }
    }
}

// The key must come back intact in the response while the log shows it masked as eight asterisks.
TEST_F(HttpsRequestTest, SessionKeysOfTheAnswerNeverReachTheLog) {
    const std::string key = "2b7e151628aed2a6abf7158809cf4f3c";
    server.SetHandler([&key](const HttpsTestServer::Request&) {
        return HttpsTestServer::Answer{200, R"({"NwkSKey":{"AESKey":")" + key + R"("},"AppSKey":{"AESKey":")" +
                                                key + R"("}})",
                                       {}};
    });
    LogCapture log;
    Json::Value response;
    ASSERT_TRUE(Post(Json::Value(Json::objectValue), response));
    EXPECT_EQ(response["NwkSKey"]["AESKey"].asString(), key);
    EXPECT_FALSE(log.Contains(key));
    EXPECT_TRUE(log.Contains("\"AESKey\":\"********\""));
}

// A null easy handle fails at once: the response goes from 1 to null and the server sees no
// request.
TEST_F(HttpsRequestTest, NoHandleSendsNothing) {
    Json::Value response(1);
    EXPECT_FALSE(HttpsRequest(nullptr, server.Url("/"), Json::Value(), response, true, "POST"));
    EXPECT_TRUE(response.isNull());
    EXPECT_TRUE(server.Requests().empty());
}

// The CR LF inside token would split the X-API-HASH header in two; the call must fail before
// anything is sent and log a libcurl failure.
TEST_F(HttpsRequestTest, HeaderValueWithLineBreakIsRefusedUnsent) {
    Json::Value body;
    body["token"] = "abc\r\nX-Injected: 1";
    LogCapture log;
    Json::Value response;
    EXPECT_FALSE(Post(body, response));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(log.Contains("CURL call to Server failed - "));
}

// A token that is an object rather than text cannot become a header. The exception is caught and
// logged with the URL, and nothing is sent.
TEST_F(HttpsRequestTest, MalformedAuthenticationMemberFailsTheCall) {
    Json::Value body;
    body["token"]["nested"] = 1;
    LogCapture log;
    Json::Value response;
    EXPECT_FALSE(Post(body, response));
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(log.Contains("Exception caught during CURL call to [" + server.Url("/api/join") + "]"));
    // The handle is usable again afterwards.
    EXPECT_TRUE(Post(Json::Value(Json::objectValue), response));
}

// The last argument, 300, is the time-out in milliseconds. The server waits 3000 ms, so ending
// under 2500 ms shows the call did not wait for the answer.
TEST_F(HttpsRequestTest, TimeOutEndsASlowExchange) {
    server.SetHandler([](const HttpsTestServer::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        return HttpsTestServer::Answer();
    });
    LogCapture log;
    Json::Value response;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(HttpsRequest(handle.Easy(), server.Url("/"), Json::Value(Json::objectValue), response, true,
                              "POST", 300));
    // Ended well before the answer, with room for a slow TLS handshake (emulated ARM).
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.Contains("CURL call to Server failed - Timeout was reached"));
}

// The 1 ms limit set straight on the handle still ends the first Post, since the server takes 50
// ms. The second Post succeeding shows the call left no time-out behind on the handle.
TEST_F(HttpsRequestTest, OptionsDoNotOutliveTheRequest) {
    // The time-out of one request must not cut the next one short.
    Json::Value response;
    curl_easy_setopt(handle.Easy(), CURLOPT_TIMEOUT_MS, 1L);
    server.SetHandler([](const HttpsTestServer::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return HttpsTestServer::Answer();
    });
    EXPECT_FALSE(Post(Json::Value(Json::objectValue), response));
    EXPECT_TRUE(Post(Json::Value(Json::objectValue), response));
}

// Peers are verified: a certificate from a CA other than the configured one,
// or one made out for another host, fails the request before it is sent.
TEST(HttpsRequestPeerTest, UnverifiedPeersAreRefused) {
    struct Case {
        const char* name;
        const char* subjectAltName;
        bool unrelatedCa;
    };
    const Case cases[] = {{"unknown CA", "IP:127.0.0.1", true}, {"other host", "DNS:join.example.invalid", false}};
    for (const Case& c : cases) {
        HttpsTestServer::Options options;
        options.subjectAltName = c.subjectAltName;
        HttpsTestServer server(options);
        TempDir root;
        root.Write(CaPath, c.unrelatedCa ? MakeUnrelatedCaPem(root) : server.CaPem());
        PlatformPaths::SetRoot(root.Path());
        HttpsHandle handle;
        LogCapture log;
        Json::Value response;
        EXPECT_FALSE(HttpsRequest(handle.Easy(), server.Url("/"), Json::Value(Json::objectValue), response, true,
                                  "POST"))
            << c.name;
        // Verification fails before the request is sent, so the server records no request.
        EXPECT_TRUE(server.Requests().empty()) << c.name;
        EXPECT_TRUE(log.Contains("CURL call to Server failed - ")) << c.name;
        PlatformPaths::SetRoot("");
    }
}

// With TLS off, the request must not need the CA file, so the root points at a directory that does
// not exist.
TEST(HttpsRequestPlainTest, PlainHttpNeedsNoCertificate) {
    HttpsTestServer::Options options;
    options.tls = false;
    HttpsTestServer server(options);
    PlatformPaths::SetRoot("/nonexistent-platform-root");
    HttpsHandle handle;
    Json::Value response;
    EXPECT_TRUE(HttpsRequest(handle.Easy(), server.Url("/api/join"), Json::Value(Json::objectValue), response, true,
                             "POST"));
    EXPECT_TRUE(response.isObject());
    PlatformPaths::SetRoot("");
}

}  // namespace
