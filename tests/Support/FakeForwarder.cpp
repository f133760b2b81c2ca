/*
 * Plays a gateway's packet forwarder over one UDP socket bound to a kernel-chosen loopback port.
 * Datagram frames every message with version, token, identifier and the gateway EUI, Send writes
 * it to a server port, and Receive polls for an answer with a bounded wait. PullUntilAnswered and
 * ReceiveDownlink build on Receive, retrying or skipping datagrams until a limit. Uplink wraps a
 * hex frame in a PUSH_DATA rxpk. All calls share the one socket, so answers to different requests
 * arrive in the same queue.
 */
#include "Support/FakeForwarder.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <json/json.h>

#include "Utilities/Base64.h"
#include "Utilities/HexCodec.h"
#include "Utilities/JsonText.h"

FakeForwarder::FakeForwarder(uint64_t gatewayEui) : eui_(gatewayEui) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) throw std::runtime_error("fake forwarder: no socket");
    // Port 0 lets the kernel pick a free port; getsockname then reads which one it chose, so tests
    // running side by side do not collide.
    sockaddr_in local = Loopback(0);
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("fake forwarder: bind failed");
    socklen_t length = sizeof local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
    port_ = ntohs(local.sin_port);
}

FakeForwarder::~FakeForwarder() {
    if (fd_ >= 0) close(fd_);
}

FakeForwarder::Bytes FakeForwarder::Datagram(uint8_t identifier, uint16_t token, const std::string& body,
                                             uint8_t version) const {
    Bytes bytes = {version, static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token & 0xFF), identifier};
    // The EUI goes out most significant byte first: 0x0016C001FF10A235 gives 00 16 C0 01 FF 10 A2
    // 35.
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(eui_ >> shift));
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

void FakeForwarder::Send(uint16_t port, const Bytes& datagram) const {
    const sockaddr_in to = Loopback(port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

std::optional<FakeForwarder::Bytes> FakeForwarder::Receive(uint32_t timeoutMs, uint16_t* fromPort) const {
    pollfd waiting{fd_, POLLIN, 0};
    // A timeout (0) and a poll error (negative) both give nothing, so callers cannot tell them
    // apart.
    if (poll(&waiting, 1, static_cast<int>(timeoutMs)) <= 0) return std::nullopt;
    // 65536 bytes holds any UDP datagram, so none is cut short before the resize.
    Bytes buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t received = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (received < 0) return std::nullopt;
    if (fromPort != nullptr) *fromPort = ntohs(from.sin_port);
    buffer.resize(static_cast<size_t>(received));
    return buffer;
}

sockaddr_in FakeForwarder::Loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::optional<FakeForwarder::Bytes> FakeForwarder::PullUntilAnswered(uint16_t downstreamPort, uint16_t token) const {
    std::optional<Bytes> answer;
    // Twenty tries of 250 ms bound the wait at about 5 s; the first datagram of any kind ends the
    // loop, whether or not it is a PULL_ACK.
    for (int attempt = 0; attempt < 20 && !answer; ++attempt) {
        Send(downstreamPort, PullData(token));
        answer = Receive(250);
    }
    return answer;
}

FakeForwarder::Bytes FakeForwarder::Uplink(const std::string& phyPayload, uint32_t tmst) const {
    // The buffer holds one byte for every two hex digits.
    Bytes frame(phyPayload.size() / 2);
    HexToBytes(phyPayload, frame.data(), frame.size(), false);
    return PushData("{\"rxpk\":[{\"tmst\":" + std::to_string(tmst) +
                    ",\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\","
                    "\"codr\":\"4/5\",\"lsnr\":9.5,\"rssi\":-50,\"size\":" +
                    std::to_string(frame.size()) + ",\"data\":\"" + Base64Encode(frame.data(), frame.size()) +
                    "\"}]}");
}

std::optional<FakeForwarder::Downlink> FakeForwarder::ReceiveDownlink(uint32_t timeoutMs) const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (Clock::time_point now = Clock::now(); now < deadline; now = Clock::now()) {
        const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        // Each pass waits only for what is left of the deadline, plus 1 ms so a remainder under 1
        // ms still polls; with 1000 ms and a PUSH_ACK after 400 ms, the next wait is 601 ms.
        const std::optional<Bytes> datagram = Receive(static_cast<uint32_t>(leftMs) + 1);
        // Datagrams shorter than 4 bytes, or whose identifier byte is not 3 (PULL_RESP), are
        // passed over.
        if (!datagram || datagram->size() < 4 || (*datagram)[3] != 3) continue;
        Json::Value message;
        // The JSON starts at byte 4, since a PULL_RESP carries no gateway EUI.
        if (!ParseJsonText(std::string(datagram->begin() + 4, datagram->end()), message)) continue;
        const Json::Value& txpk = message["txpk"];
        uint8_t frame[256] = {};
        // Only the length that Base64Decode returns, at most 256 bytes, becomes hex.
        const uint16_t length = Base64Decode(txpk["data"].asString().c_str(), frame, sizeof frame);
        return Downlink{txpk["tmst"].asUInt(), BytesToHex(frame, length)};
    }
    return std::nullopt;
}
