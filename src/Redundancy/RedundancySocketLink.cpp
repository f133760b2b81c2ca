/*
 * Carries redundancy messages to and from the peer over one UDP socket. Open creates the socket:
 * the primary binds the port on every interface, while the secondary only sets the primary's
 * address and port as the destination. Send and SendEcho encode and send to peer_. Receive waits
 * on the socket, the stop descriptor and the wake event together. It takes only datagrams from the
 * configured peer address, makes their sender port the new destination and hands their bytes to
 * Read; any other sender goes to LogDropped.
 */
#include "Redundancy/RedundancySocketLink.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "NetworkServer/StopFlag.h"
#include "Redundancy/RedundancyAddresses.h"
#include "Utilities/Exception.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Without a stop descriptor the flag is looked at this often.
constexpr int32_t WaitStepMs = 100;

std::string Ipv4Text(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string AddressText(const sockaddr_in& address) {
    return Ipv4Text(address.sin_addr.s_addr) + ":" + std::to_string(ntohs(address.sin_port));
}

// Milliseconds poll() may wait until `untilMs`: -1 for no limit, at most
// WaitStepMs without a stop descriptor.
int32_t PollWaitMs(uint64_t untilMs, bool stopDescriptor) {
    // With a stop descriptor, poll can wait the whole time left, since a stop wakes it. Without
    // one it waits at most WaitStepMs so the flag is read again. For example, 250 ms left gives
    // 250 with a descriptor and 100 without; a passed deadline gives 0.
    const uint64_t longest = stopDescriptor ? INT32_MAX : WaitStepMs;
    if (untilMs == UINT64_MAX) return stopDescriptor ? -1 : WaitStepMs;
    const uint64_t now = MonotonicMs();
    return static_cast<int32_t>(std::min<uint64_t>(longest, untilMs > now ? untilMs - now : 0));
}

}  // namespace

RedundancySocketLink::RedundancySocketLink(uint32_t peerAddress, const char* peerKey)
    : peerAddress_(peerAddress), peerKey_(peerKey) {}

RedundancySocketLink::~RedundancySocketLink() {
    if (socket_ >= 0) close(socket_);
}

void RedundancySocketLink::Open(bool bind, uint16_t port, const char* sourceFile) {
    socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ < 0) {
        LOG_ERROR("Unable to create socket");
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, sourceFile, "Unable to create socket", socket_);
    }
    if (!bind) {
        peer_ = PairSocketAddress(peerAddress_, port);
        return;
    }
    const int reuse = 1;
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    const sockaddr_in own = PairSocketAddress(htonl(INADDR_ANY), port);
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&own), sizeof own) != 0) {
        // Reset to -1 after closing so the destructor does not close the descriptor a second time.
        close(socket_);
        socket_ = -1;
        throw Exception(VDR::Logger::ERROR_LEVEL, __LINE__, sourceFile, "Unable to bind socket", -1);
    }
}

bool RedundancySocketLink::SendBytes(const uint8_t* data, size_t length) {
    if (socket_ < 0) return false;
    return sendto(socket_, data, length, 0, reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_) ==
           static_cast<ssize_t>(length);
}

bool RedundancySocketLink::Send(const RedundancyMessage& message) {
    const std::vector<uint8_t> bytes = message.Encode();
    return SendBytes(bytes.data(), bytes.size());
}

bool RedundancySocketLink::SendEcho(uint64_t value) {
    const std::vector<uint8_t> bytes = EncodeEcho(value);
    return SendBytes(bytes.data(), bytes.size());
}

RedundancyLink::Arrival RedundancySocketLink::Receive(uint64_t untilMs) {
    // One byte above a whole message, so a longer datagram arrives as more than WireSize bytes
    // rather than cut to exactly WireSize.
    std::vector<uint8_t> bytes(RedundancyMessage::WireSize + 1);
    const int32_t stop = StopFlag.Descriptor();
    while (!StopFlag.load()) {
        const int32_t wait = PollWaitMs(untilMs, stop >= 0);
        pollfd waiting[3] = {{socket_, POLLIN, 0}, {stop, POLLIN, 0}, {wake_.Descriptor(), POLLIN, 0}};
        const int ready = poll(waiting, 3, wait);
        // The wake event is checked before the socket: a Wake ends this Receive with an empty
        // Arrival, and a datagram already waiting stays queued for the next call.
        if (ready > 0 && waiting[2].revents != 0) {
            // Cleared so that the next Receive does not return at once on the same signal.
            wake_.Clear();
            return {};
        }
        if (ready <= 0 || waiting[0].revents == 0) {
            // The deadline is checked only when nothing was readable. With UINT64_MAX the loop
            // runs until the stop flag is set.
            if (untilMs != UINT64_MAX && MonotonicMs() >= untilMs) return {};
            continue;
        }
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t received = recvfrom(socket_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
        if (received < 0) continue;
        if (from.sin_addr.s_addr != peerAddress_) {
            LogDropped(from);
            continue;
        }
        // The secondary sends from a port the system picks, so the primary learns where to answer
        // from the last datagram it accepted.
        peer_ = from;
        Arrival arrival = Read(bytes.data(), static_cast<size_t>(received));
        if (arrival.kind != Arrival::Kind::Nothing) return arrival;
    }
    return {};
}

// A sender that is not the configured peer: one line a minute per sender
// address, for a bounded number of senders (forged ones cost nothing more).
void RedundancySocketLink::LogDropped(const sockaddr_in& sender) {
    const uint64_t now = MonotonicMs();
    auto logged = droppedLogged_.find(sender.sin_addr.s_addr);
    if (logged != droppedLogged_.end() && now - logged->second < DroppedLogIntervalMs) return;
    // Expired entries are pruned only when a new sender appears. If 64 senders are still inside
    // their minute, the new one is neither logged nor remembered.
    if (logged == droppedLogged_.end()) {
        for (auto entry = droppedLogged_.begin(); entry != droppedLogged_.end();)
            entry = now - entry->second >= DroppedLogIntervalMs ? droppedLogged_.erase(entry) : std::next(entry);
        if (droppedLogged_.size() >= DroppedLogSenders) return;
    }
    droppedLogged_[sender.sin_addr.s_addr] = now;
    LOG_WARNING("Redundancy datagram from %s dropped, not the configured peer %s (%s)", AddressText(sender).c_str(),
                Ipv4Text(peerAddress_).c_str(), peerKey_);
}
