/*
 * Exercises UdpSocket over loopback: delivery with the sender's address, the default receive
 * time-out, waits ended by a wake descriptor, batch receives, arrival stamps, flushing, and how
 * opening, failing and closing treat the descriptor. The fixture opens a receiver and a sender on
 * system-picked loopback ports and aims at the receiver's port; the other tests open their own
 * sockets. Descriptor leaks are judged by counting entries in /proc/self/fd before and after.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Utilities/WakeEvent.h"

namespace {

using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point since) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Reads the port as an IPv4 address; if getsockname fails, the zeroed address gives port 0.
uint16_t LocalPort(const UdpSocket& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The count includes the directory's own descriptor and its dot entries, so only the difference
// between two counts means anything.
size_t OpenDescriptorCount() {
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++count;
        closedir(dir);
    }
    return count;
}

// A receiver on an ephemeral loopback port and a sender beside it.
class UdpSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(receiver.Open(0, 0, "127.0.0.1")) << receiver.LastErrorText();
        ASSERT_TRUE(sender.Open(0, 0, "127.0.0.1")) << sender.LastErrorText();
        // Port 0 asked the system for a free port, so the real one must be read back before
        // anything can be sent to it.
        to = Loopback(LocalPort(receiver));
    }

    UdpSocket receiver;
    UdpSocket sender;
    sockaddr_in to{};
};

}  // namespace

TEST_F(UdpSocketTest, DeliversDatagramsOfEverySizeWithTheSender) {
    // Length 0 checks that an empty datagram is still delivered and reported as 0 bytes, distinct
    // from the -1 of a failed receive.
    for (uint16_t length : {0, 1, 255, 1400}) {
        SCOPED_TRACE(length);
        std::vector<uint8_t> data(length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 0x80);
        ASSERT_TRUE(sender.Send(to, data.data(), length));

        // The buffer is larger than any datagram and filled with 0xAA, so only the returned number
        // of bytes is compared.
        std::vector<uint8_t> buffer(2000, 0xAA);
        sockaddr_in from{};
        ASSERT_EQ(receiver.Receive(&from, buffer.data(), buffer.size()), length);
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + length), data);
        EXPECT_EQ(ntohs(from.sin_port), LocalPort(sender));
        EXPECT_EQ(ntohl(from.sin_addr.s_addr), INADDR_LOOPBACK);
    }
}

TEST_F(UdpSocketTest, IdleReceiveGivesUpAfterAbout100Ms) {
    uint8_t buffer[16];
    auto start = Clock::now();
    // With no datagram the receive returns -1 after its roughly 100 ms time-out, with EAGAIN or
    // EWOULDBLOCK as the code; the upper bound catches a receive that never gives up.
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), -1);
    long elapsed = ElapsedMs(start);
    EXPECT_GE(elapsed, 90);
    EXPECT_LT(elapsed, 1000);
    EXPECT_EQ(receiver.LastErrorText(), "Unable to receive datagram");
    EXPECT_TRUE(receiver.LastErrorCode() == EAGAIN || receiver.LastErrorCode() == EWOULDBLOCK);
}

TEST_F(UdpSocketTest, WithAWakeDescriptorReceiveWaitsUntilADatagramOrTheWake) {
    WakeEvent wake;
    // Once a wake descriptor is set, Receive has no time-out: it returns -1 only when the wake
    // becomes readable, here after 300 ms from the other thread.
    receiver.SetWakeDescriptors(-1, wake.Descriptor());
    uint8_t buffer[16];
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        wake.Signal();
    });
    auto start = Clock::now();
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_GE(ElapsedMs(start), 250);  // no 100 ms time-out any more
    waker.join();
    // A waiting datagram is still taken while the wake is readable.
    const uint8_t data[] = {9};
    ASSERT_TRUE(sender.Send(to, data, sizeof(data)));
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), 1);
    // The wake is still signalled, so once the datagram is taken the next receive returns -1.
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), -1);
    // A bounded receive ends at its own time-out.
    wake.Clear();
    start = Clock::now();
    EXPECT_EQ(receiver.ReceiveWithin(nullptr, buffer, sizeof(buffer), 50), -1);
    EXPECT_LT(ElapsedMs(start), 1000);
}

TEST_F(UdpSocketTest, BatchTakesTheWaitingDatagramsInOrderUpToItsCapacity) {
    UdpSocket other;
    ASSERT_TRUE(other.Open(0, 0, "127.0.0.1"));
    // Datagram i has length i and bytes equal to i, sent by sender for even i and by other for odd
    // i, so its length, content and port all identify it.
    for (uint8_t i = 0; i < 5; ++i) {
        const std::vector<uint8_t> data(i, i);
        ASSERT_TRUE((i % 2 == 0 ? sender : other).Send(to, data.data(), i));
    }
    DatagramBatch batch(3, 16);
    // Capacity 3 takes datagrams 0 to 2. The second call reuses the batch for the remaining two,
    // so slot i then holds datagram 3 + i, with 3 from other and 4 from sender.
    ASSERT_EQ(receiver.ReceiveBatch(batch), 3);
    ASSERT_EQ(receiver.ReceiveBatch(batch) + 3, 5);
    for (uint32_t i = 0; i < batch.Count(); ++i) {
        const uint8_t expected = static_cast<uint8_t>(3 + i);
        EXPECT_EQ(batch.Length(i), expected);
        EXPECT_EQ(std::vector<uint8_t>(batch.Data(i), batch.Data(i) + batch.Length(i)),
                  std::vector<uint8_t>(expected, expected));
        EXPECT_EQ(ntohs(batch.Sender(i).sin_port), LocalPort(expected % 2 == 0 ? sender : other));
    }
    // An empty wait also resets the batch's count to 0.
    EXPECT_EQ(receiver.ReceiveBatch(batch), 0);  // nothing within the 100 ms wait
    EXPECT_EQ(batch.Count(), 0u);
}

// A datagram's arrival is when it reached the socket, however late it is
// read: a receiver held up (a paused or busy process) still tells them apart.
TEST_F(UdpSocketTest, DatagramsCarryWhenTheyReachedTheSocketHoweverLateTheyAreRead) {
    if (!receiver.StampsArrivals()) GTEST_SKIP() << "the kernel stamps no datagrams here";
    // The kernel starts stamping on arrival a moment after the first socket
    // asks for it (until then it stamps when a datagram is read).
    const uint8_t first = 0;
    uint8_t buffer[16];
    ASSERT_TRUE(sender.Send(to, &first, 1));
    ASSERT_EQ(receiver.Receive(nullptr, buffer, sizeof buffer), 1);
    // The 100 ms pause covers that moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (bool batched : {false, true}) {
        SCOPED_TRACE(batched ? "batch" : "one at a time");
        uint64_t sent[2][2];
        for (uint8_t i = 0; i < 2; ++i) {
            // The 400 ms gap, and the 300 ms wait before reading, separate the two arrivals from
            // each other and from the read time.
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(400));
            // Each send is bracketed by monotonic readings, so its arrival must fall between them.
            sent[i][0] = MonotonicMs();
            ASSERT_TRUE(sender.Send(to, &i, 1));
            sent[i][1] = MonotonicMs();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        uint64_t arrival[2];
        if (batched) {
            DatagramBatch batch(2, 16);
            ASSERT_EQ(receiver.ReceiveBatch(batch), 2);
            for (uint32_t i = 0; i < 2; ++i) arrival[i] = batch.ArrivalMs(i);
        } else {
            for (uint64_t& each : arrival) ASSERT_EQ(receiver.Receive(nullptr, buffer, sizeof buffer, &each), 1);
        }
        const uint64_t read = MonotonicMs();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // Milliseconds are whole: one of slack either way.
            EXPECT_GE(arrival[i] + 1, sent[i][0]);
            EXPECT_LE(arrival[i], sent[i][1] + 1);
        }
        // The second datagram waited at least 300 ms before it was read, less 1 ms for whole
        // milliseconds; a stamp taken at read time would fail here.
        EXPECT_GE(read - arrival[1], 299u);
    }
}

TEST_F(UdpSocketTest, FlushDropsEveryWaitingDatagramQuickly) {
    const uint8_t data[] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(sender.Send(to, data, sizeof(data)));
    auto start = Clock::now();
    // Flush must discard all three waiting datagrams within 500 ms.
    receiver.Flush();
    EXPECT_LT(ElapsedMs(start), 500);

    ASSERT_TRUE(sender.Send(to, data, 1));
    uint8_t buffer[16];
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), 1);  // only the one sent after the flush
    EXPECT_EQ(receiver.Receive(nullptr, buffer, sizeof(buffer)), -1);
}

TEST_F(UdpSocketTest, BindOnUsedPortFailsWithoutLeakingDescriptor) {
    struct Case {
        int32_t bindAny;
        const char* address;
    };
    const uint16_t used = LocalPort(receiver);
    // Both modes are tried: a dotted address with bindAny 0, and bindAny 1 with no address. Each
    // must fail on the port the receiver holds.
    for (Case c : {Case{0, "127.0.0.1"}, Case{1, nullptr}}) {
        SCOPED_TRACE(c.bindAny);
        UdpSocket second;
        size_t before = OpenDescriptorCount();
        EXPECT_FALSE(second.Open(used, c.bindAny, c.address));
        EXPECT_EQ(second.LastErrorText(), "Unable to bind socket: Address already in use");
        EXPECT_EQ(second.LastErrorCode(), EADDRINUSE);
        EXPECT_EQ(second.Descriptor(), -1);
        EXPECT_FALSE(second.IsOpen());
        // An unchanged count shows that the descriptor created before the failed bind was closed.
        EXPECT_EQ(OpenDescriptorCount(), before);
    }
}

TEST(UdpSocketOpenTest, AddressModeNeedsADottedAddress) {
    // Bad text, an out-of-range octet, an empty string and a null pointer all fail as EINVAL
    // without leaving a descriptor.
    for (const char* address : {"not-an-address", "127.0.0.256", "", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(address ? address : "null");
        UdpSocket socket;
        EXPECT_FALSE(socket.Open(0, 0, address));
        EXPECT_EQ(socket.LastErrorText(), "Unable to bind socket: Invalid argument");
        EXPECT_EQ(socket.LastErrorCode(), EINVAL);
        EXPECT_EQ(socket.Descriptor(), -1);
    }
    UdpSocket any;
    // With bindAny 1 the address text is not parsed, so any text opens.
    EXPECT_TRUE(any.Open(0, 1, "not read in this mode"));
    EXPECT_TRUE(any.IsOpen());
}

TEST(UdpSocketOpenTest, ClosedSocketReportsFailuresAndReopens) {
    UdpSocket socket;
    const uint8_t data[] = {1};
    // An unopened socket reports EBADF from send and receive, and Flush on it must simply return.
    EXPECT_FALSE(socket.Send(Loopback(9), data, sizeof(data)));
    EXPECT_EQ(socket.LastErrorText(), "Unable to transmit datagram");
    EXPECT_EQ(socket.LastErrorCode(), EBADF);
    uint8_t buffer[4];
    EXPECT_EQ(socket.Receive(nullptr, buffer, sizeof(buffer)), -1);
    EXPECT_EQ(socket.LastErrorCode(), EBADF);
    socket.Flush();

    size_t before = OpenDescriptorCount();
    ASSERT_TRUE(socket.Open(0, 0, "127.0.0.1"));
    // A second Open on an open socket replaces its descriptor, so the count grows by one, not two.
    ASSERT_TRUE(socket.Open(0, 0, "127.0.0.1"));  // the first descriptor is closed, not leaked
    EXPECT_EQ(OpenDescriptorCount(), before + 1);
    socket.Close();
    EXPECT_EQ(socket.Descriptor(), -1);
    EXPECT_FALSE(socket.IsOpen());
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// As the console's command sockets: an IPv6 socket on ::1 beside an IPv4 one
// on 127.0.0.1 at the same port; each takes its own family's datagrams with
// their sender and answers it.
TEST(UdpSocketOpenTest, Ipv6SocketBesideAnIpv4OneAtItsPortTakesItsFamilyAndAnswersTheSender) {
    UdpSocket ipv4;
    UdpSocket ipv6;
    // The system-picked IPv4 port may already be taken for IPv6 on ::1. Each retry reopens the
    // IPv4 socket and lets the system pick again, up to five tries.
    for (int attempt = 0; attempt < 5 && !ipv6.IsOpen(); ++attempt) {
        ASSERT_TRUE(ipv4.Open(0, 0, "127.0.0.1"));
        if (ipv6.Open(ipv4.LocalAddress().Port(), 0, "::1")) break;
        // A system without IPv6 loopback skips the test rather than failing it.
        if (ipv6.LastErrorCode() == EADDRNOTAVAIL || ipv6.LastErrorCode() == EAFNOSUPPORT)
            GTEST_SKIP() << "no IPv6 loopback here: " << ipv6.LastErrorText();
    }
    ASSERT_TRUE(ipv6.IsOpen()) << ipv6.LastErrorText();
    EXPECT_EQ(ipv6.LocalAddress().Family(), AF_INET6);
    EXPECT_EQ(ipv6.LocalAddress().Port(), ipv4.LocalAddress().Port());

    UdpSocket client6;
    UdpSocket client4;
    ASSERT_TRUE(client6.Open(0, 0, "::1"));
    ASSERT_TRUE(client4.Open(0, 0, "127.0.0.1"));
    const uint8_t six[] = {6};
    const uint8_t four[] = {4};
    ASSERT_TRUE(client6.Send(ipv6.LocalAddress(), six, sizeof six));
    ASSERT_TRUE(client4.Send(ipv4.LocalAddress(), four, sizeof four));

    uint8_t buffer[8] = {};
    SocketAddress sender;
    ASSERT_EQ(ipv6.ReceiveFrom(sender, buffer, sizeof buffer, 1000), 1);
    EXPECT_EQ(buffer[0], 6);
    EXPECT_EQ(sender, client6.LocalAddress());
    // With a 0 ms limit the IPv6 socket finds nothing more, because the IPv4 datagram went only to
    // the socket of its own family.
    EXPECT_EQ(ipv6.ReceiveFrom(sender, buffer, sizeof buffer, 0), -1);
    ASSERT_EQ(ipv4.ReceiveFrom(sender, buffer, sizeof buffer, 1000), 1);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(sender, client4.LocalAddress());

    const uint8_t back[] = {9, 9};
    ASSERT_TRUE(ipv6.Send(client6.LocalAddress(), back, sizeof back));
    sockaddr_in ipv4Form{};
    // Setting the port to 1 first shows that the receive cleared it, rather than leaving it
    // untouched.
    ipv4Form.sin_port = 1;
    ASSERT_EQ(client6.Receive(&ipv4Form, buffer, sizeof buffer), 2);
    EXPECT_EQ(buffer[0], 9);
    // The IPv4 form holds no IPv6 sender.
    EXPECT_EQ(ipv4Form.sin_port, 0);
}
