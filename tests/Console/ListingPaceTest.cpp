// The room a listing counts for its datagrams, against what this machine's
// kernel takes for them in a receive buffer.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Console/Listing.h"
#include "Support/ReceiveQueueLook.h"
#include "Utilities/UdpReceiveQueue.h"

namespace {

using Console::ListingPace;

// A datagram socket on 127.0.0.1 at a port the system picks, with the
// default receive buffer.
class LocalSocket {
public:
    LocalSocket() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address_;
        bind(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
    }
    ~LocalSocket() { close(fd_); }
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    void SendTo(const sockaddr_in& to, size_t bytes) const {
        const std::vector<char> data(bytes, 'x');
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int32_t ReceiveBuffer() const {
        int32_t bytes = 0;
        socklen_t length = sizeof bytes;
        getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
        return bytes;
    }
    const sockaddr_in& Address() const { return address_; }

private:
    int fd_;
    sockaddr_in address_{};
};

// What one datagram holds of its socket's queue, as the system's table
// shows it, is never more than the room counted for it.
TEST(ListingPaceTest, RoomOfADatagramIsAtLeastWhatTheKernelTakesForIt) {
    for (size_t bytes : {1u, 13u, 133u, 134u, 197u, 198u, 300u, 645u, 646u, 1000u, 1024u}) {
        LocalSocket receiver;
        LocalSocket sender;
        sender.SendTo(receiver.Address(), bytes);
        uint64_t queued = 0;
        UdpReceiveQueue queue;
        ASSERT_EQ(LookUnhidden(queue, SocketAddress(sender.Address()), SocketAddress(receiver.Address()), queued),
                  UdpReceiveQueue::Look::Queued)
            << bytes;
        EXPECT_GT(queued, bytes) << bytes;
        EXPECT_GE(ListingPace::Room(bytes), queued) << bytes;
    }
    // Longer texts go out as datagrams of 1024 bytes and the rest.
    EXPECT_EQ(ListingPace::Room(2500), 2 * ListingPace::Room(1024) + ListingPace::Room(452));
    EXPECT_EQ(ListingPace::Room(2048), 2 * ListingPace::Room(1024));
    EXPECT_EQ(ListingPace::Room(0), 0u);
}

TEST(ListingPaceTest, DefaultReceiveBufferIsTheSystems) {
    LocalSocket socket;
    EXPECT_EQ(ListingPace::DefaultReceiveBuffer(), static_cast<uint32_t>(socket.ReceiveBuffer()));
}

}  // namespace
