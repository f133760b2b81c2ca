#include "Console/CommandChannel.h"

#include <algorithm>
#include <cstdio>

void CommandChannel::Write(const std::string& text) {
    if (text.empty()) return;
    if (!remote.load()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    const SocketAddress peer = remotePeer;
    UdpSocket& socket = SocketFor(peer.Family());
    size_t offset = 0;
    do {
        const size_t length = std::min(DatagramLimit, text.size() - offset);
        socket.Send(peer, reinterpret_cast<const uint8_t*>(text.data()) + offset, static_cast<uint16_t>(length));
        offset += length;
    } while (offset < text.size());
}

void CommandChannel::WriteStream(std::ostringstream& stream) {
    Write(stream.str());
    stream.str(std::string());
    stream.clear();
}

CommandChannel& Channel() {
    static CommandChannel channel;
    return channel;
}
