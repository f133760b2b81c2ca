/*
 * Implements the shared UDP socket, its batch buffers and the kernel receive stamps. Open and
 * Close take the receive lock and then the send lock, so no receive or send can use a descriptor
 * while it changes. Every receive path holds the receive lock, waits in WaitForDatagram (poll on
 * the socket and the wake descriptors), then reads without blocking. Each read takes its arrival
 * time from the datagram's stamp through ArrivalOf. Sends share the send lock, and every failure
 * is kept under the error lock for LastErrorText and LastErrorCode.
 */
#include "Utilities/UdpSocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Utilities/Clock.h"
#include "Utilities/Time.h"

namespace {

// Scratch room Flush reads into; the part of a datagram longer than this is discarded by the
// kernel.
constexpr size_t FlushBufferSize = 2000;
// The wait of Receive and ReceiveBatch while no wake descriptor is set.
constexpr int32_t ReceiveTimeoutMs = 100;
constexpr long FlushTimeoutUs = 10000;
// Control room given to each received datagram for its stamp.
constexpr size_t StampControlSize = ReceiveStampControlSize;

// Seconds and microseconds of `Field` each, when `size` bytes hold just that.
template <typename Field>
bool ReadStampFields(const unsigned char* data, size_t size, timespec& stamp) {
    // The payload must be exactly two fields: 16 bytes for the 64-bit form, 8 for the 32-bit one.
    if (size != 2 * sizeof(Field)) return false;
    Field fields[2];
    std::memcpy(fields, data, sizeof fields);
    // A microsecond count outside 0..999999 means the bytes are not a stamp of this form.
    if (fields[1] < 0 || fields[1] >= 1000000) return false;
    stamp.tv_sec = static_cast<time_t>(fields[0]);
    // Microseconds to nanoseconds, e.g. 250000 us gives 250000000 ns.
    stamp.tv_nsec = static_cast<long>(fields[1]) * 1000;
    return true;
}

// A receive stamp in either of the kernel's forms, told apart by their size:
// seconds and microseconds of 64 bits each, or of 32 bits each.
bool ReadStamp(const cmsghdr& control, timespec& stamp) {
    if (control.cmsg_level != SOL_SOCKET ||
        (control.cmsg_type != SO_TIMESTAMP_OLD && control.cmsg_type != SO_TIMESTAMP_NEW))
        return false;
    // Payload length is the message length less its header, e.g. a 32-byte message with a 16-byte
    // header leaves 16 bytes.
    const size_t size = control.cmsg_len - CMSG_LEN(0);
    const unsigned char* data = CMSG_DATA(&control);
    // The 64-bit form is tried first; an 8-byte payload fails it and is read as 32-bit fields.
    return ReadStampFields<int64_t>(data, size, stamp) || ReadStampFields<int32_t>(data, size, stamp);
}

}  // namespace

// Stamps in microseconds (the form every kernel and the ARM emulator of the
// tests know): in the form of the build, else in the older one (32-bit
// seconds).
bool EnableReceiveStamps(int32_t fd) {
    const int on = 1;
    // SO_TIMESTAMP names the build's own form; a kernel that refuses it gets the older 32-bit one.
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on) == 0) return true;
    return setsockopt(fd, SOL_SOCKET, SO_TIMESTAMP_OLD, &on, sizeof on) == 0;
}

uint64_t ArrivalOf(const msghdr& message) {
    // Walks every control message; the first that reads as a stamp gives the arrival.
    for (cmsghdr* control = CMSG_FIRSTHDR(&message); control != nullptr;
         control = CMSG_NXTHDR(const_cast<msghdr*>(&message), control)) {
        timespec stamp{};
        if (ReadStamp(*control, stamp)) return Clock::MonotonicMsOfKernelStamp(stamp);
    }
    // No stamp was found, so the arrival is the moment of reading.
    return MonotonicMs();
}

UdpSocket::~UdpSocket() { CloseLocked(); }

bool UdpSocket::Open(uint16_t port, int32_t bindAny, const char* address) {
    std::lock_guard<std::mutex> receiveGuard(receiveMutex_);
    std::lock_guard<std::shared_mutex> sendGuard(sendMutex_);
    // Closes any earlier descriptor while both locks are held, so no receive or send still uses
    // it.
    CloseLocked();

    char hostName[256];
    if (gethostname(hostName, sizeof(hostName)) != 0) {
        SetError("Unable to read host name", -1);
        return false;
    }

    SocketAddress local;
    bool addressValid = true;
    if (bindAny != 0) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(port);
        any.sin_addr.s_addr = htonl(INADDR_ANY);
        local = SocketAddress(any);
    } else {
        addressValid = SocketAddress::Parse(address, port, local);
    }
    // A failed parse leaves a non-IPv6 address, so an IPv4 socket is made and then refused below
    // with EINVAL.
    const int family = local.Family() == AF_INET6 ? AF_INET6 : AF_INET;
    int32_t fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError("Unable to create socket", errno);
        return false;
    }
    // An IPv6 socket stays on its own address: IPv4 datagrams go to the IPv4 one.
    const int on = 1;
    if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    // An invalid address still created a descriptor; it is closed here like one that failed to
    // bind.
    if (!addressValid || bind(fd, local.Raw(), local.RawLength()) != 0) {
        // Read before close() may change errno.
        const int32_t error = addressValid ? errno : EINVAL;
        close(fd);
        char text[128];
        SetError(("Unable to bind socket: " + std::string(strerror_r(error, text, sizeof text))).c_str(), error);
        return false;
    }

    // Receive stamps tell when a datagram arrived, however late it is read.
    stampsArrivals_ = EnableReceiveStamps(fd);
    // The descriptor is published only after binding and stamps are set up, then the open flag.
    fd_ = fd;
    isOpen_ = true;
    return true;
}

bool UdpSocket::SetReceiveBufferSize(uint32_t bytes) {
    std::lock_guard<std::mutex> guard(receiveMutex_);
    if (!isOpen_) return false;
    const int size = static_cast<int>(bytes);
    // The forced form passes the system limit and needs the privilege to do so.
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return true;
    // The plain option is capped by the system limit and needs no privilege.
    return setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0;
}

void UdpSocket::Close() {
    std::lock_guard<std::mutex> receiveGuard(receiveMutex_);
    std::lock_guard<std::shared_mutex> sendGuard(sendMutex_);
    CloseLocked();
}

void UdpSocket::CloseLocked() {
    // Swapping in -1 makes a second close find nothing to close; the destructor calls this without
    // taking the locks.
    int32_t fd = fd_.exchange(-1);
    if (fd >= 0) close(fd);
    isOpen_ = false;
}

// Flat storage for all slots, e.g. capacity 32 of 1500 bytes gives 48000 data bytes and 32 * 64 =
// 2048 control bytes.
DatagramBatch::DatagramBatch(uint32_t capacity, size_t size)
    : size_(size),
      storage_(capacity * size),
      lengths_(capacity),
      senders_(capacity),
      arrivals_(capacity),
      controls_(capacity * StampControlSize) {}

int32_t UdpSocket::ConfiguredWaitMs() const {
    // Any wake descriptor set means no time-out (-1); otherwise 100 ms.
    return wakeFds_[0] >= 0 || wakeFds_[1] >= 0 ? -1 : ReceiveTimeoutMs;
}

bool UdpSocket::WaitForDatagram(int32_t waitMs) const {
    // poll() passes over negative descriptors.
    pollfd waiting[3] = {{fd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}, {wakeFds_[1], POLLIN, 0}};
    const int ready = poll(waiting, 3, waitMs);
    // A poll error, a time-out or a wake with the socket not readable all give false.
    return ready > 0 && waiting[0].revents != 0;
}

int32_t UdpSocket::Receive(sockaddr_in* from, uint8_t* buffer, size_t size, uint64_t* arrivalMs) {
    return ReceiveWithin(from, buffer, size, ConfiguredWaitMs(), arrivalMs);
}

int32_t UdpSocket::ReceiveWithin(sockaddr_in* from, uint8_t* buffer, size_t size, int32_t waitMs,
                                 uint64_t* arrivalMs) {
    SocketAddress sender;
    // The sender is collected only when the caller asked for it, and copied out only on success.
    const int32_t count = ReceiveOne(from != nullptr ? &sender : nullptr, buffer, size, waitMs, arrivalMs);
    if (from != nullptr && count >= 0) *from = sender.V4();
    return count;
}

int32_t UdpSocket::ReceiveFrom(SocketAddress& from, uint8_t* buffer, size_t size, int32_t waitMs) {
    return ReceiveOne(&from, buffer, size, waitMs, nullptr);
}

int32_t UdpSocket::ReceiveOne(SocketAddress* from, uint8_t* buffer, size_t size, int32_t waitMs,
                              uint64_t* arrivalMs) {
    std::lock_guard<std::mutex> guard(receiveMutex_);
    // A closed socket fails at once instead of polling a -1 descriptor.
    if (fd_ < 0) {
        SetError("Unable to receive datagram", EBADF);
        return -1;
    }
    for (;;) {
        // Both a time-out and a wake are reported as EAGAIN.
        if (!WaitForDatagram(waitMs)) {
            SetError("Unable to receive datagram", EAGAIN);
            return -1;
        }
        sockaddr_storage sender{};
        iovec piece{buffer, size};
        alignas(cmsghdr) uint8_t control[StampControlSize];
        msghdr message{};
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Non-blocking, so a datagram gone between poll and read returns an error instead of
        // blocking under the lock.
        ssize_t count = recvmsg(fd_, &message, MSG_DONTWAIT);
        if (count >= 0) {
            if (from != nullptr) *from = SocketAddress::FromRaw(sender, message.msg_namelen);
            if (arrivalMs != nullptr) *arrivalMs = ArrivalOf(message);
            return static_cast<int32_t>(count);
        }
        // A connection-reset error is passed over and the wait starts again.
        if (errno == ECONNRESET) continue;
        SetError("Unable to receive datagram", errno);
        return -1;
    }
}

int32_t UdpSocket::ReceiveBatch(DatagramBatch& batch) { return ReceiveBatchWithin(batch, -1); }

int32_t UdpSocket::ReceiveBatchWithin(DatagramBatch& batch, int32_t waitMs) {
    const int32_t configuredMs = ConfiguredWaitMs();
    // The shorter limit wins: configured 100 and waitMs 500 give 100, waitMs 50 gives 50, -1 gives
    // the configured wait; with a wake set (configured -1) waitMs 500 stays 500.
    if (waitMs < 0 || (configuredMs >= 0 && configuredMs < waitMs)) waitMs = configuredMs;
    std::lock_guard<std::mutex> guard(receiveMutex_);
    const uint32_t capacity = static_cast<uint32_t>(batch.lengths_.size());
    std::vector<mmsghdr> headers(capacity);
    std::vector<iovec> pieces(capacity);
    for (uint32_t i = 0; i < capacity; ++i) {
        pieces[i] = iovec{batch.Data(i), batch.size_};
        headers[i] = mmsghdr{};
        headers[i].msg_hdr.msg_name = &batch.senders_[i];
        // The name room holds only an IPv4 address, which is why batches serve IPv4 senders.
        headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        headers[i].msg_hdr.msg_iov = &pieces[i];
        headers[i].msg_hdr.msg_iovlen = 1;
        headers[i].msg_hdr.msg_control = batch.controls_.data() + i * StampControlSize;
        headers[i].msg_hdr.msg_controllen = StampControlSize;
    }
    // Reset before any early return, so a failed or empty call leaves Count at 0.
    batch.count_ = 0;
    if (fd_ < 0) {
        SetError("Unable to receive datagram", EBADF);
        return -1;
    }
    for (;;) {
        // A time-out or a wake returns 0 with no error kept.
        if (!WaitForDatagram(waitMs)) return 0;
        const int count = recvmmsg(fd_, headers.data(), capacity, MSG_DONTWAIT, nullptr);
        if (count > 0) {
            // Only the first `count` slots are rewritten; slots beyond them keep earlier contents.
            for (uint32_t i = 0; i < static_cast<uint32_t>(count); ++i) {
                batch.lengths_[i] = headers[i].msg_len;
                batch.arrivals_[i] = ArrivalOf(headers[i].msg_hdr);
            }
            batch.count_ = static_cast<uint32_t>(count);
            return count;
        }
        // Nothing read yet or a passing error means the wait is repeated.
        if (count == 0 || errno == ECONNRESET || errno == EAGAIN) continue;
        SetError("Unable to receive datagram", errno);
        return -1;
    }
}

bool UdpSocket::Send(const sockaddr_in& to, const uint8_t* data, uint16_t length) {
    return SendTo(reinterpret_cast<const sockaddr*>(&to), sizeof to, data, length);
}

bool UdpSocket::Send(const SocketAddress& to, const uint8_t* data, uint16_t length) {
    return SendTo(to.Raw(), to.RawLength(), data, length);
}

bool UdpSocket::SendTo(const sockaddr* to, socklen_t toLength, const uint8_t* data, uint16_t length) {
    // Shared, so senders run together; only Open and Close hold it alone.
    std::shared_lock<std::shared_mutex> guard(sendMutex_);
    ssize_t sent = sendto(fd_, data, length, 0, to, toLength);
    if (sent == static_cast<ssize_t>(length)) return true;
    // A short send keeps code 0, since errno says nothing then.
    SetError("Unable to transmit datagram", sent < 0 ? errno : 0);
    return false;
}

SocketAddress UdpSocket::LocalAddress() const {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // A closed or failing descriptor gives an empty address.
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) return SocketAddress();
    return SocketAddress::FromRaw(local, length);
}

void UdpSocket::Flush() {
    int32_t fd = fd_;
    // select cannot watch a descriptor at or above FD_SETSIZE.
    if (fd < 0 || fd >= FD_SETSIZE) return;
    uint8_t scratch[FlushBufferSize];
    // select() counts the time-out down, so the waits add up to at most 10 ms.
    timeval timeout{};
    timeout.tv_sec = 0;
    timeout.tv_usec = FlushTimeoutUs;
    for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        if (select(fd + 1, &readable, nullptr, nullptr, &timeout) <= 0) return;
        // Receive takes the receive lock and returns quickly because select saw data; the content
        // is dropped.
        Receive(nullptr, scratch, sizeof(scratch));
    }
}

std::string UdpSocket::LastErrorText() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return lastErrorText_;
}

int32_t UdpSocket::LastErrorCode() const {
    std::lock_guard<std::mutex> guard(errorMutex_);
    return lastErrorCode_;
}

// Called from receivers and senders alike; the last failure overwrites the one before.
void UdpSocket::SetError(const char* text, int32_t code) {
    std::lock_guard<std::mutex> guard(errorMutex_);
    lastErrorText_ = text;
    lastErrorCode_ = code;
}
