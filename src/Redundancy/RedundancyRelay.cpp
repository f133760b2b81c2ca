#include "Redundancy/RedundancyRelay.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <mutex>
#include <string>

#include "Device/JoinAcceptTiming.h"
#include "Gateway/JsonReceive.h"
#include "Gateway/MessageProtocol.h"
#include "NetworkServer/StopFlag.h"
#include "Redundancy/Redundancy.h"
#include "Utilities/Base64.h"
#include "Utilities/JsonText.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

constexpr size_t MaximumDatagramBytes = 16384;
// After that the loop goes back to its socket's own receive, which sees a
// change of role.
constexpr int32_t PeerAnswerWaitMs = 100;
constexpr uint64_t LeftOutLogIntervalMs = 60000;
constexpr size_t JoinRequestLength = 23;
constexpr uint8_t MessageTypeMask = 0xE0;

// The forwarder each loop relayed for last; each is used by its loop's thread only.
sockaddr_in& RememberedForwarder(bool upstream) {
    static sockaddr_in forwarders[2] = {};
    return forwarders[upstream ? 1 : 0];
}

bool FromPeer(const Redundancy& role, const sockaddr_in& sender) {
    return sender.sin_addr.s_addr == role.PeerAddress();
}

// What a forwarder sends (PUSH_DATA, PULL_DATA, TX_ACK) rather than a
// server's answer. From the peer it means that the peer relays too: nobody
// serves it, and returning it would hand a forwarder its own datagram.
bool IsForwardersDatagram(const uint8_t* data, size_t length) {
    if (length < MessageProtocol::AckSize) return false;
    const uint8_t identifier = data[3];
    return identifier == MessageProtocol::PushData || identifier == MessageProtocol::PullData ||
           identifier == MessageProtocol::TxAck;
}

bool SendTo(UdpSocket& socket, const sockaddr_in& to, const uint8_t* data, size_t length) {
    return length <= MaximumDatagramBytes && socket.Send(to, data, static_cast<uint16_t>(length));
}

// Join requests left out of late datagrams: logged once a minute, with how
// many since.
void NoteJoinRequestsLeftOut(uint64_t waitedMs, uint64_t count) {
    static std::mutex mutex;
    static uint64_t loggedMs = 0;
    static uint64_t leftOut = 0;
    std::lock_guard<std::mutex> guard(mutex);
    leftOut += count;
    const uint64_t now = MonotonicMs();
    if (loggedMs != 0 && now - loggedMs < LeftOutLogIntervalMs) return;
    LOG_WARNING("Join request not relayed: it waited %llu ms in the socket, past the device's windows (%llu since "
                "the last line)",
                static_cast<unsigned long long>(waitedMs), static_cast<unsigned long long>(leftOut));
    loggedMs = now;
    leftOut = 0;
}

// Whether an `rxpk` element carries a join request whose windows have passed
// at `nowMs`, heard when its datagram reached this node at `arrivalMs`.
bool IsJoinRequestPastItsWindows(const rapidjson::Value& element, uint64_t arrivalMs, uint64_t nowMs) {
    if (!element.IsObject()) return false;
    const auto data = element.FindMember("data");
    if (data == element.MemberEnd() || !data->value.IsString()) return false;
    uint8_t bytes[255];
    if (Base64Decode(data->value.GetString(), bytes, sizeof bytes) != JoinRequestLength ||
        (bytes[0] & MessageTypeMask) != 0)
        return false;
    JoinAcceptTimes times;
    times.heardMs = arrivalMs;
    const auto tmst = element.FindMember("tmst");
    times.heardCounterUs = tmst != element.MemberEnd() && tmst->value.IsUint64() ? tmst->value.GetUint64() : 0;
    times.joinDelayMs = JoinAcceptDelayMs;
    times.leadMs = NetworkLeadTimeMs;
    return IsJoinAcceptTooLate(times, nowMs);
}

// Whether a body's text may name the wait member: written out, or with a
// \u escape in a name (which the peer's parser reads as the same name).
bool MayNameRelayWait(const std::string& text) {
    return text.find(JSON::Receive::RelayWaitMember) != std::string::npos ||
           text.find("\\u") != std::string::npos;
}

// The body of a PUSH_DATA as relayed: every wait member the forwarder wrote
// taken out (only this node tells how long a datagram waited); when it is
// `late`, the join requests past their windows left out too and this node's
// wait added. False when the body cannot be read (it goes as it came);
// `body` empty when nothing is left of a late one.
bool RelayedBody(const std::string& text, bool late, uint64_t arrivalMs, uint64_t nowMs, std::string& body) {
    if (!JsonNestingWithinLimit(text.data(), text.size())) return false;
    rapidjson::Document document;
    if (document.Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size()).HasParseError() ||
        !document.IsObject())
        return false;
    uint64_t leftOut = 0;
    const auto rxpk = document.FindMember("rxpk");
    if (late && rxpk != document.MemberEnd() && rxpk->value.IsArray()) {
        rapidjson::Value& frames = rxpk->value;
        for (auto frame = frames.Begin(); frame != frames.End();) {
            if (IsJoinRequestPastItsWindows(*frame, arrivalMs, nowMs)) {
                frame = frames.Erase(frame);
                ++leftOut;
            } else {
                ++frame;
            }
        }
        if (frames.Empty()) document.RemoveMember("rxpk");
    }
    if (leftOut > 0) NoteJoinRequestsLeftOut(nowMs - arrivalMs, leftOut);
    body.clear();
    // Each copy of a name given more than once.
    while (document.RemoveMember(JSON::Receive::RelayWaitMember)) {
    }
    if (late && document.MemberCount() == 0) return true;
    if (late)
        document.AddMember(rapidjson::StringRef(JSON::Receive::RelayWaitMember), rapidjson::Value(nowMs - arrivalMs),
                           document.GetAllocator());
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    body.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

void ReturnToForwarder(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length, bool upstream) {
    if (IsForwardersDatagram(data, length)) {
        LOG_DEBUG("Forwarder datagram relayed by the peer dropped: neither node serves it");
        return;
    }
    if (SendTo(socket, RememberedForwarder(upstream), data, length)) return;
    LOG_ERROR(upstream ? "Secondary|Upstream send to packet forwarder failed"
                       : "Secondary|Downstream send to packet forwarder failed");
    role.RelayFailed();
}

}  // namespace

std::optional<std::vector<uint8_t>> RelayedDatagram(const uint8_t* data, size_t length, uint64_t arrivalMs,
                                                    uint64_t nowMs) {
    std::vector<uint8_t> datagram(data, data + length);
    if (length < MessageProtocol::HeaderSize || data[3] != MessageProtocol::PushData) return datagram;
    const bool late = nowMs > arrivalMs && nowMs - arrivalMs > NetworkLeadTimeMs;
    const uint8_t* bodyStart = data + MessageProtocol::HeaderSize;
    const void* zero = std::memchr(bodyStart, 0, length - MessageProtocol::HeaderSize);
    const uint8_t* bodyEnd = zero != nullptr ? static_cast<const uint8_t*>(zero) : data + length;
    const std::string text(bodyStart, bodyEnd);
    if (!late && !MayNameRelayWait(text)) return datagram;
    std::string body;
    if (!RelayedBody(text, late, arrivalMs, nowMs, body)) return datagram;
    if (body.empty()) return std::nullopt;
    datagram.resize(MessageProtocol::HeaderSize);
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

void RelayForwarderDatagram(Redundancy& role, UdpSocket& socket, const uint8_t* data, size_t length,
                            const sockaddr_in& sender, bool upstream, uint64_t arrivalMs) {
    std::vector<uint8_t> datagram(data, data + length);
    sockaddr_in from = sender;
    while (!StopFlag.load()) {
        if (FromPeer(role, from)) {
            ReturnToForwarder(role, socket, datagram.data(), datagram.size(), upstream);
            return;
        }
        std::optional<std::vector<uint8_t>> relayed =
            RelayedDatagram(datagram.data(), datagram.size(), arrivalMs, MonotonicMs());
        if (!relayed) return;
        RememberedForwarder(upstream) = from;
        if (!SendTo(socket, role.RelayAddress(upstream), relayed->data(), relayed->size())) {
            LOG_ERROR(upstream ? "Secondary|Redundancy upstream send on socket failed"
                               : "Secondary|Downstream send on socket failed");
            role.RelayFailed();
            return;
        }
        // The peer's answer comes next (within PeerAnswerWaitMs); another
        // forwarder's datagram that comes first is relayed in its turn.
        datagram.assign(MaximumDatagramBytes, 0);
        const int32_t received =
            socket.ReceiveWithin(&from, datagram.data(), datagram.size(), PeerAnswerWaitMs, &arrivalMs);
        if (received < 0) return;
        datagram.resize(static_cast<size_t>(received));
    }
}
