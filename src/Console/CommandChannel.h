#pragma once
// The reply channel of the operator console: every command handler answers
// through Write. Replies go to standard output, or, while a remote command
// runs, back to its sender as datagrams of at most 1024 bytes from the
// command socket of its family (127.0.0.1 or ::1). One process-wide instance.
//
// The receive thread holds `commandMutex` around each command and changes the
// busy and remote flags and the peer only under it. Other threads (exception
// echoes of the time and database threads) may write without the mutex;
// their text goes wherever the remote flag points at that moment.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Utilities/SocketAddress.h"
#include "Utilities/UdpSocket.h"

class CommandChannel {
public:
    // Largest datagram of a remote reply; longer replies are cut into pieces.
    static constexpr size_t DatagramLimit = 1024;

    CommandChannel() = default;
    CommandChannel(const CommandChannel&) = delete;
    CommandChannel& operator=(const CommandChannel&) = delete;

    // Sends one reply text: the whole text to standard output, or to the
    // remote peer in consecutive datagrams of at most DatagramLimit bytes.
    // Send failures are not reported.
    void Write(const std::string& text);
    // Write of the stream's text; the stream is emptied.
    void WriteStream(std::ostringstream& stream);
    // Sends `text` to `peer` from the command socket as Write does, without
    // the flags (a reply sent after its command ran).
    void SendTo(const SocketAddress& peer, const std::string& text);

    // A remote reply kept to be sent later (SendTo), in place of sending it.
    struct KeptReply {
        SocketAddress peer;
        std::string text;
    };
    // While `into` is not null, the remote replies that the calling thread
    // writes are kept there, in order, instead of sent; other threads' are
    // sent as before.
    static void KeepRepliesOfThisThread(std::vector<KeptReply>* into);
    // The command socket that takes and answers the senders of `family`.
    UdpSocket& SocketFor(sa_family_t family) { return family == AF_INET6 ? ipv6Socket : ipv4Socket; }
    // Closes both command sockets, IPv6 first: a server that waits for the
    // IPv4 port then finds both free.
    void CloseSockets();

    std::mutex commandMutex;
    std::atomic<bool> busy{false};
    std::atomic<bool> remote{false};
    SocketAddress remotePeer;
    // The command sockets, on 127.0.0.1 and on ::1 (closed where the system
    // has no IPv6 loopback).
    UdpSocket ipv4Socket;
    UdpSocket ipv6Socket;
};

CommandChannel& Channel();
