// Host names looked up for libcurl on one lookup thread, against a name
// server of the test's own: one lookup runs at a time and whatever asks
// meanwhile waits for it; addresses serve for their lifetime on the clock, a
// failure serves no one and is said once; a URL's host is read as libcurl
// reads it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Clients/HostLookup.h"
#include "Support/HeldNameServer.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Utilities/WakeEvent.h"

namespace {

const std::string JoinServerHost = "js.nimbra.test";

// Waits (at most 30 s) until `lookup` has ended.
bool Ends(NameLookup& lookup) {
    auto ended = std::make_shared<WakeEvent>();
    lookup.WakeOnEnd(ended);
    return WaitReadable({ended->Descriptor()}, 30000);
}

class HostLookupTest : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<HeldNameServer> names = std::make_shared<HeldNameServer>();
    HostLookup lookup{names->Resolver()};
};

// While the name server holds a lookup, a second ask for the name gets the
// same lookup and another name's waits for it: one lookup at a time, however
// many wait. Its end wakes its waiters.
TEST_F(HostLookupTest, OneLookupRunsAtATimeAndWhatAsksMeanwhileWaitsForIt) {
    const std::shared_ptr<NameLookup> first = lookup.Find(JoinServerHost);
    ASSERT_TRUE(names->Asked(1));
    auto woken = std::make_shared<WakeEvent>();
    first->WakeOnEnd(woken);
    EXPECT_EQ(lookup.Find(JoinServerHost), first);
    const std::shared_ptr<NameLookup> other = lookup.Find("backup.nimbra.test");
    EXPECT_NE(other, first);
    EXPECT_FALSE(first->Ended());
    EXPECT_FALSE(WaitReadable({woken->Descriptor()}, 0));
    EXPECT_EQ(names->Names(), std::vector<std::string>{JoinServerHost});

    names->Answer({"192.0.2.7", "2001:db8::7"});
    ASSERT_TRUE(Ends(*other));
    EXPECT_TRUE(WaitReadable({woken->Descriptor()}, 0));
    EXPECT_EQ(names->Names(), (std::vector<std::string>{JoinServerHost, "backup.nimbra.test"}));
    EXPECT_EQ(names->MostHeldAtOnce(), 1u);
    EXPECT_EQ(first->ResolveEntry(443), "js.nimbra.test:443:192.0.2.7,[2001:db8::7]");
}

// Addresses found serve until HostAddressLifetimeMs after their lookup, then
// the name is looked up again. A failure serves no one: the next ask looks
// the name up again, and the failure is said once however many see it.
TEST_F(HostLookupTest, AddressesServeForTheirLifetimeAndAFailureIsSaidOnceAndNotKept) {
    LogCapture log;
    names->Answer({"192.0.2.7"});
    const std::shared_ptr<NameLookup> found = lookup.Find(JoinServerHost);
    ASSERT_TRUE(Ends(*found));
    clock.AdvanceMs(HostAddressLifetimeMs - 1);
    EXPECT_EQ(lookup.Find(JoinServerHost), found);
    clock.AdvanceMs(1);
    const std::shared_ptr<NameLookup> renewed = lookup.Find(JoinServerHost);
    EXPECT_NE(renewed, found);
    ASSERT_TRUE(Ends(*renewed));
    EXPECT_EQ(names->Names().size(), 2u);

    auto failing = std::make_shared<HeldNameServer>();
    HostLookup failingLookup(failing->Resolver());
    failing->Fail("no name server answered");
    const std::string said = "Name lookup of [js.nimbra.test] failed: no name server answered";
    const std::shared_ptr<NameLookup> failed = failingLookup.Find(JoinServerHost);
    ASSERT_TRUE(Ends(*failed));
    EXPECT_EQ(failed->ResolveEntry(443), "");
    failed->SayFailureOnce();
    failed->SayFailureOnce();
    const std::shared_ptr<NameLookup> retried = failingLookup.Find(JoinServerHost);
    EXPECT_NE(retried, failed);
    ASSERT_TRUE(Ends(*retried));
    EXPECT_EQ(log.Count(said), 1u);
    // A failure no waiter said is said when the next ask replaces it.
    const std::shared_ptr<NameLookup> third = failingLookup.Find(JoinServerHost);
    EXPECT_EQ(log.Count(said), 2u);
    ASSERT_TRUE(Ends(*third));
    EXPECT_EQ(failing->Names().size(), 3u);
}

// The host and port a transfer connects to, as libcurl reads the URL: the
// scheme's port when none is given, http without a scheme, an address (also
// IPv6 in brackets) needing no lookup.
TEST(UrlHostTest, HostIsReadAsLibcurlReadsIt) {
    const struct {
        const char* url;
        const char* host;
        uint16_t port;
        bool numeric;
    } cases[] = {{"https://js.nimbra.test/api/join", "js.nimbra.test", 443, false},
                 {"http://js.nimbra.test/api/join", "js.nimbra.test", 80, false},
                 {"https://js.nimbra.test:8443/api/join", "js.nimbra.test", 8443, false},
                 {"js.nimbra.test/api/join", "js.nimbra.test", 80, false},
                 {"https://192.0.2.7:8443/api/join", "192.0.2.7", 8443, true},
                 {"https://[2001:db8::7]/api/join", "[2001:db8::7]", 443, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UrlHost host;
        ASSERT_TRUE(HostOfUrl(c.url, host));
        EXPECT_EQ(host.name, c.host);
        EXPECT_EQ(host.port, c.port);
        EXPECT_EQ(host.numeric, c.numeric);
    }
    UrlHost none;
    EXPECT_FALSE(HostOfUrl("https://[2001:db8::7/api/join", none));
    EXPECT_FALSE(HostOfUrl("", none));
}

}  // namespace
