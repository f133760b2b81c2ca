/*
 * Routes reply text to standard output when no remote command runs; otherwise to this thread's
 * kept list, or as datagrams to the remote peer.
 */
#include "Console/CommandChannel.h"

#include <algorithm>
#include <cstdio>

namespace {

// Thread-local, so only the thread that set it has its replies kept.
thread_local std::vector<CommandChannel::KeptReply>* keptReplies = nullptr;

}  // namespace

void CommandChannel::KeepRepliesOfThisThread(std::vector<KeptReply>* into) { keptReplies = into; }

void CommandChannel::Write(const std::string& text) {
    // An empty reply sends no datagram.
    if (text.empty()) return;
    if (!remote.load()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    if (keptReplies != nullptr) {
        keptReplies->push_back(KeptReply{remotePeer, text});
        return;
    }
    SendTo(remotePeer, text);
}

void CommandChannel::SendTo(const SocketAddress& peer, const std::string& text) {
    UdpSocket& socket = SocketFor(peer.Family());
    size_t offset = 0;
    do {
        // A 2500-byte text goes out as 1024, 1024 and 452 bytes.
        const size_t length = std::min(DatagramLimit, text.size() - offset);
        socket.Send(peer, reinterpret_cast<const uint8_t*>(text.data()) + offset, static_cast<uint16_t>(length));
        offset += length;
    } while (offset < text.size());
}

void CommandChannel::CloseSockets() {
    ipv6Socket.Close();
    ipv4Socket.Close();
}

void CommandChannel::WriteStream(std::ostringstream& stream) {
    Write(stream.str());
    // Clearing both the text and the state flags lets the caller reuse the stream.
    stream.str(std::string());
    stream.clear();
}

CommandChannel& Channel() {
    static CommandChannel channel;
    return channel;
}
