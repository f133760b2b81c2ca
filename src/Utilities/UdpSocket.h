#pragma once
// One UDP socket shared by threads, IPv4 or (opened on an IPv6 address) IPv6: one receiver (Receive and Flush are
// serialised by the receive lock) and any number of senders (serialised by the
// send lock). Receives wait at most 100 ms, or, once a wake descriptor is set,
// until a datagram arrives or that descriptor is readable. No operation
// throws: failures come back as results, with a text and a code kept for the
// caller's log.
//
// Every datagram received comes with its arrival: when it reached the socket
// (the kernel's receive stamp, on the monotonic clock of Utilities/Clock.h),
// however long it waited there to be read. Where the kernel gives no stamp,
// the arrival is the moment it was read.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "Utilities/SocketAddress.h"

// The receive stamps, for a socket of the caller's own: EnableReceiveStamps
// asks the kernel to stamp every datagram `fd` queues (false when it stamps
// none); ArrivalOf reads the stamp of a datagram received with `message`
// (its control room at least ReceiveStampControlSize bytes) on the monotonic
// clock, or says now when it holds none.
constexpr size_t ReceiveStampControlSize = 64;
bool EnableReceiveStamps(int32_t fd);
uint64_t ArrivalOf(const msghdr& message);

// Room for up to `capacity` datagrams of at most `size` bytes each, filled by
// UdpSocket::ReceiveBatch. Datagram i is valid until the next fill.
class DatagramBatch {
public:
    DatagramBatch(uint32_t capacity, size_t size);
    uint32_t Count() const { return count_; }
    uint8_t* Data(uint32_t i) { return storage_.data() + i * size_; }
    uint32_t Length(uint32_t i) const { return lengths_[i]; }
    const sockaddr_in& Sender(uint32_t i) const { return senders_[i]; }
    // When datagram i reached the socket (monotonic ms).
    uint64_t ArrivalMs(uint32_t i) const { return arrivals_[i]; }

private:
    friend class UdpSocket;
    size_t size_;
    uint32_t count_ = 0;
    std::vector<uint8_t> storage_;
    std::vector<uint32_t> lengths_;
    std::vector<sockaddr_in> senders_;
    std::vector<uint64_t> arrivals_;
    // Room for each datagram's receive stamp.
    std::vector<uint8_t> controls_;
};

class UdpSocket {
public:
    UdpSocket() = default;
    // Closes the descriptor if it is still open.
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Creates the socket and binds it to `port`: on every IPv4 interface when
    // `bindAny` is non-zero, else on `address`, dotted IPv4 or IPv6 text (an
    // IPv6 socket takes IPv6 datagrams only). Returns true on success. On
    // failure returns
    // false with "Unable to read host name" (code -1), "Unable to create
    // socket" (code errno) or "Unable to bind socket: " and the system's text
    // (code errno; EINVAL for an address that is neither); a socket
    // that cannot be bound is closed again. Opening an open socket closes it
    // first.
    bool Open(uint16_t port, int32_t bindAny, const char* address);

    // Asks the kernel to queue up to `bytes` of datagrams that have not been
    // received yet (beyond the system's default limit where the process may);
    // false when the socket is closed or the size was refused.
    bool SetReceiveBufferSize(uint32_t bytes);

    // From now on a receive waits without a time-out until a datagram arrives
    // or `first` or `second` is readable (then it returns -1, or 0 from
    // ReceiveBatch); both -1 restore the 100 ms wait.
    void SetWakeDescriptors(int32_t first, int32_t second = -1) {
        wakeFds_[0] = first;
        wakeFds_[1] = second;
    }

    // Closes the descriptor (no-op when closed); the object may be opened again.
    // Waits for a receive or send in progress to end.
    void Close();

    // Receives one datagram of at most `size` bytes into `buffer`, the
    // sender's address into `from` and its arrival into `arrivalMs` (both may
    // be null; an IPv6 sender gives an all-zero `from`: see ReceiveFrom). Returns the byte count (0 for
    // an empty datagram), or -1 after the wait ended without one (code
    // EAGAIN) or an error (EBADF on a closed socket), with "Unable to receive
    // datagram" and the code kept. A connection-reset error is
    // skipped and the receive repeated.
    int32_t Receive(sockaddr_in* from, uint8_t* buffer, size_t size, uint64_t* arrivalMs = nullptr);
    // The same, but waits at most `waitMs` even with a wake descriptor set.
    int32_t ReceiveWithin(sockaddr_in* from, uint8_t* buffer, size_t size, int32_t waitMs,
                          uint64_t* arrivalMs = nullptr);

    // The same with the sender of either family.
    int32_t ReceiveFrom(SocketAddress& from, uint8_t* buffer, size_t size, int32_t waitMs);

    // Waits as Receive does, then takes every datagram already waiting, up to
    // the batch's capacity, in one system call (IPv4 senders only). Returns
    // the number taken (0 after the wait ended without one), or -1 on an
    // error, kept as Receive keeps it.
    int32_t ReceiveBatch(DatagramBatch& batch);
    // The same, but waits at most `waitMs` (-1: as ReceiveBatch) even with a
    // wake descriptor set.
    int32_t ReceiveBatchWithin(DatagramBatch& batch, int32_t waitMs);

    // Sends one datagram. True when all `length` bytes went; else false with
    // "Unable to transmit datagram" and errno kept.
    bool Send(const sockaddr_in& to, const uint8_t* data, uint16_t length);
    bool Send(const SocketAddress& to, const uint8_t* data, uint16_t length);

    // Drops every datagram already waiting; returns once nothing has arrived
    // for a total of at most 10 ms of waiting.
    void Flush();

    int32_t Descriptor() const { return fd_; }
    // The address the open socket is bound to (no address when closed).
    SocketAddress LocalAddress() const;
    // Whether the kernel stamps the datagrams of the open socket (else their
    // arrival is when they were read).
    bool StampsArrivals() const { return stampsArrivals_; }
    bool IsOpen() const { return isOpen_; }
    std::string LastErrorText() const;
    int32_t LastErrorCode() const;

private:
    void SetError(const char* text, int32_t code);
    // The receive of ReceiveWithin and ReceiveFrom; `from` may be null.
    int32_t ReceiveOne(SocketAddress* from, uint8_t* buffer, size_t size, int32_t waitMs, uint64_t* arrivalMs);
    // One datagram to the raw address `to` of `toLength` bytes.
    bool SendTo(const sockaddr* to, socklen_t toLength, const uint8_t* data, uint16_t length);
    void CloseLocked();
    // Waits until a datagram is waiting, at most `waitMs` (-1: no limit);
    // false after the time-out or a wake.
    bool WaitForDatagram(int32_t waitMs) const;
    // The wait of Receive and ReceiveBatch.
    int32_t ConfiguredWaitMs() const;

    std::atomic<int32_t> fd_{-1};
    std::atomic<bool> isOpen_{false};
    std::atomic<bool> stampsArrivals_{false};
    std::atomic<int32_t> wakeFds_[2] = {{-1}, {-1}};
    std::mutex receiveMutex_;
    // Shared by concurrent senders (each sendto is one whole datagram);
    // held alone by Open and Close, which change the descriptor.
    std::shared_mutex sendMutex_;
    // Guards the error fields, which any thread may write.
    mutable std::mutex errorMutex_;
    std::string lastErrorText_;
    int32_t lastErrorCode_ = 0;
};
