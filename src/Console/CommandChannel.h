#pragma once
// The reply channel of the operator console: every command handler answers
// through Write. Replies go to standard output, or, while a remote command
// runs, back to its sender as datagrams of at most 1024 bytes from the
// command socket. One process-wide instance.
//
// The receive thread holds `commandMutex` around each command and changes the
// busy and remote flags and the peer only under it. Other threads (exception
// echoes of the time and database threads) may write without the mutex;
// their text goes wherever the remote flag points at that moment.

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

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
    void SendTo(const sockaddr_in& peer, const std::string& text);

    // A remote reply kept to be sent later (SendTo), in place of sending it.
    struct KeptReply {
        sockaddr_in peer;
        std::string text;
    };
    // While `into` is not null, the remote replies that the calling thread
    // writes are kept there, in order, instead of sent; other threads' are
    // sent as before.
    static void KeepRepliesOfThisThread(std::vector<KeptReply>* into);

    std::mutex commandMutex;
    std::atomic<bool> busy{false};
    std::atomic<bool> remote{false};
    sockaddr_in remotePeer{};
    UdpSocket socket;
};

CommandChannel& Channel();
