/*
 * Keeps one loopback UDP socket and one request queue, both as function-local statics. Open reads
 * the destination port from the configuration each time it binds, and Send opens the socket on
 * demand. The queue's wake event is readable exactly while the deque holds a request: Queue
 * signals on the first entry, and Take and ClearQueue clear the event when they empty the deque,
 * all under queueMutex.
 */
#include "Clients/CloudLink.h"

#include <arpa/inet.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "Lora/ConfigurationValue.h"
#include "Utilities/Configuration.h"
#include "Utilities/UdpSocket.h"
#include "Utilities/WakeEvent.h"

namespace CloudLink {
namespace {

// The largest payload of one IPv4 UDP datagram.
constexpr size_t MaxDatagramBytes = 65507;
// Start-up has set the key; this applies only without start-up (tests).
constexpr uint32_t DefaultOrrinPort = 1790;

UdpSocket& Socket() {
    static UdpSocket socket;
    return socket;
}

// Destination port in host order. Open sets it under openMutex, and Send reads it atomically
// without that lock.
std::atomic<uint16_t> destination{0};
std::mutex openMutex;

std::mutex queueMutex;
// Readable while requests are queued; set and cleared under queueMutex.
WakeEvent& QueueWake() {
    static WakeEvent wake;
    return wake;
}
std::deque<QueuedRequest>& Requests() {
    static std::deque<QueuedRequest> requests;
    return requests;
}

}  // namespace

bool Open() {
    std::lock_guard<std::mutex> guard(openMutex);
    if (Socket().IsOpen()) return true;
    const Json::Value port = Lora::ConfigurationValue(ConfigurationDocument(), "udp", "orrinPort");
    destination = static_cast<uint16_t>(Lora::UnsignedOr(port, DefaultOrrinPort));
    return Socket().Open(0, 0, "127.0.0.1");
}

void Close() {
    std::lock_guard<std::mutex> guard(openMutex);
    Socket().Close();
}

bool Send(const std::string& text) {
    UdpSocket& socket = Socket();
    // A text over 65507 bytes is refused before opening, so the cast of the length to uint16_t
    // below never cuts it.
    if (text.size() > MaxDatagramBytes || !Open()) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(destination.load());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return socket.Send(to, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint16_t>(text.size()));
}

void Queue(std::string text, std::string path) {
    std::lock_guard<std::mutex> guard(queueMutex);
    Requests().push_back(QueuedRequest{std::move(text), std::move(path)});
    // Only the push that makes the queue non-empty signals; later pushes find the event already
    // readable.
    if (Requests().size() == 1) QueueWake().Signal();
}

int32_t QueueDescriptor() { return QueueWake().Descriptor(); }

bool Take(QueuedRequest& out) {
    std::lock_guard<std::mutex> guard(queueMutex);
    if (Requests().empty()) return false;
    out = std::move(Requests().front());
    Requests().pop_front();
    if (Requests().empty()) QueueWake().Clear();
    return true;
}

size_t QueuedCount() {
    std::lock_guard<std::mutex> guard(queueMutex);
    return Requests().size();
}

void ClearQueue() {
    std::lock_guard<std::mutex> guard(queueMutex);
    Requests().clear();
    QueueWake().Clear();
}

}  // namespace CloudLink
