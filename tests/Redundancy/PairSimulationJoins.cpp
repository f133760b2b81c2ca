/*
 * Simulates the LoRaWAN devices and the gateways' packet forwarders for the pair simulation.
 * Devices build signed join requests and enciphered uplinks, and PushData wraps each one in a
 * forwarder datagram that carries the gateway's own counter time. Forward judges each downlink
 * against the forwarder's margin and records join-accepts that land exactly on one of the device's
 * two windows. Decide runs once NextDecisionMs has passed and settles each device on one accept.
 * Published and LeaveUnchecked then shape what Missing expects the database to hold.
 */
#include "Redundancy/PairSimulationJoins.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Crypto/Aes.h"
#include "Gateway/MessageProtocol.h"
#include "Lora/Security.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

namespace PairSimulation {

const char* const JoinEuiText = "70b3d57ed0000001";
const char* const RootKeyText = "2b7e151628aed2a6abf7158809cf4f3c";

namespace {

// A device's DevEUI is this base plus its number, so device 3 gets 0x00bb000000000003.
constexpr uint64_t DevEuiBase = 0x00bb000000000000ULL;
constexpr uint32_t DevAddrBase = 0x10;
constexpr uint64_t GatewayEuis[GatewayCount] = {0x00800000a0000001ULL, 0x00800000a0000002ULL};
// The gateways' concentrator counters run apart (µs).
constexpr uint64_t GatewayCounterOffsetsUs[GatewayCount] = {0, 123456789};
// The concentrator counter is 32 bits of microseconds, so counter values wrap modulo this span.
constexpr uint64_t CounterSpanUs = 1ULL << 32;
// A forwarder takes a downlink only this long before its air time.
constexpr uint64_t ForwarderMarginMs = 20;
// The MIC covers MHDR (1), JoinEUI (8), DevEUI (8) and DevNonce (2), which is 19 bytes; the 4-byte
// MIC follows.
constexpr size_t JoinRequestSigned = 19;
constexpr size_t MicLength = 4;
// The MHDR of a LoRaWAN join-accept; Forward uses it to tell accepts from other downlinks.
constexpr uint8_t JoinAcceptMhdr = 0x20;

// A function-local static, so the key is parsed from RootKeyText once, on first use.
const Lora::CypherKey& RootKey() {
    static const Lora::CypherKey key{std::string(RootKeyText)};
    return key;
}

// Builds the 23-byte request. Byte 0 stays 0, the join-request MHDR. Only the low 16 bits of the
// nonce go on the air.
std::vector<uint8_t> JoinRequestBytes(uint32_t device, uint32_t devNonce) {
    std::vector<uint8_t> bytes(JoinRequestSigned + MicLength, 0);
    WriteU64LittleEndian(bytes.data() + 1, std::strtoull(JoinEuiText, nullptr, 16));
    WriteU64LittleEndian(bytes.data() + 9, DevEuiBase + device);
    WriteU16LittleEndian(bytes.data() + 17, static_cast<uint16_t>(devNonce));
    ComputeJoinMic(bytes.data(), JoinRequestSigned, RootKey(), bytes.data() + JoinRequestSigned);
    return bytes;
}

// The header is MHDR 0x40 (unconfirmed uplink), DevAddr, FCtrl 0, a 16-bit FCnt and FPort 1. The
// payload is enciphered in place under the application key with the full 32-bit counter. The MIC
// is then computed over header and ciphertext under the network key.
std::vector<uint8_t> UplinkBytes(uint32_t devAddr, uint32_t counter, const std::string& payload,
                                 const Lora::CypherKey& networkKey, const Lora::CypherKey& applicationKey) {
    std::vector<uint8_t> bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 1};
    WriteU32LittleEndian(bytes.data() + 1, devAddr);
    WriteU16LittleEndian(bytes.data() + 6, static_cast<uint16_t>(counter));
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    CryptFrmPayload(bytes.data() + start, static_cast<uint32_t>(payload.size()), applicationKey, devAddr, true,
                    counter, bytes.data() + start);
    bytes.resize(bytes.size() + MicLength);
    ComputeDataMic(bytes.data(), static_cast<uint32_t>(bytes.size() - MicLength), networkKey, devAddr, true, counter,
                   bytes.data() + bytes.size() - MicLength);
    return bytes;
}

// The monotonic ms at which `gateway`'s counter reads `tmst`, the one nearest
// to `nearMs`.
uint64_t CounterTimeMs(uint32_t gateway, uint64_t tmst, uint64_t nearMs) {
    // The counter value at nearMs. For gateway 1, nearMs 1000 gives (1000000 + 123456789) mod 2^32
    // = 124456789.
    const uint64_t nearCounter = (nearMs * 1000 + GatewayCounterOffsetsUs[gateway]) % CounterSpanUs;
    // How far tmst lies ahead, taken modulo the span so a wrapped counter still yields a small
    // distance.
    const int64_t aheadUs = static_cast<int64_t>((tmst + CounterSpanUs - nearCounter) % CounterSpanUs);
    // Distances of half the span or more count as behind. Continuing the example, tmst 129456789
    // is 5000000 µs ahead, so the result is 1000 + 5000 = 6000 ms.
    const int64_t signedAheadUs = aheadUs >= static_cast<int64_t>(CounterSpanUs / 2)
                                      ? aheadUs - static_cast<int64_t>(CounterSpanUs)
                                      : aheadUs;
    return static_cast<uint64_t>(static_cast<int64_t>(nearMs) + signedAheadUs / 1000);
}

}  // namespace

Lora::EUI Devices::Eui(uint32_t device) { return Lora::EUI(DevEuiBase + device); }

uint32_t Devices::StoredDevAddr(uint32_t device) { return DevAddrBase + device; }

void Devices::StoreDevices(LoraDatabase& database) {
    // Every device is stored with the same JoinEUI, which is also passed as the JoinEUI argument's
    // neighbour.
    const Lora::EUI joinEui(std::strtoull(JoinEuiText, nullptr, 16));
    for (uint32_t device = 1; device <= Count; ++device) {
        // Each device gets its own factory key: a fixed hex prefix with the device number written
        // in hex at the end.
        const Lora::CypherKey factory(std::string("ee0000000000000000000000000000") + U64ToHex(device, 2));
        database.AddDeviceSession(StoredDevAddr(device), Eui(device), joinEui, joinEui, 0x13, factory, factory, 0, 0,
                                  "", "", "");
    }
}

uint32_t Devices::DeviceOf(const std::string& text) {
    // Devices are numbered from 1, so 0 is free to mean none.
    for (uint32_t device = 1; device <= Count; ++device)
        if (Eui(device).text == text) return device;
    return 0;
}

uint64_t Devices::GatewayEui(uint32_t gateway) { return GatewayEuis[gateway]; }

int32_t Devices::GatewayOf(const std::string& text) {
    for (uint32_t gateway = 0; gateway < GatewayCount; ++gateway)
        if (U64ToHex(GatewayEuis[gateway], 16, '-') == text) return static_cast<int32_t>(gateway);
    return -1;
}

std::optional<DeviceFrame> Devices::Join(uint32_t device, uint64_t nowMs) {
    // operator[] creates the device's entry on its first join.
    Device& d = devices_[device];
    // A device waits until Decide closes its windows; Decide also clears `listening`.
    if (d.listening) return std::nullopt;
    // Pre-incremented, so a device's first DevNonce is 1.
    ++d.nonce;
    d.requestMs = nowMs;
    d.listening = true;
    d.joining = true;
    // A LeaveUnchecked from an earlier request must not carry over to this one.
    d.requestUnchecked = false;
    // Accepts heard for an earlier request are dropped, so Decide sees only answers to this nonce.
    d.heard[0].clear();
    d.heard[1].clear();
    ++totals_.joinRequests;
    DeviceFrame frame;
    frame.kind = DeviceFrame::Kind::Join;
    frame.device = device;
    frame.number = d.nonce;
    frame.sentMs = nowMs;
    frame.phy = JoinRequestBytes(device, d.nonce);
    return frame;
}

std::optional<DeviceFrame> Devices::Uplink(uint32_t device, uint64_t nowMs) {
    Device& d = devices_[device];
    // Holds while the device is joining or has never taken a session. An earlier session survives
    // a rejoin's request but is still not used.
    if (d.joining || !d.session) return std::nullopt;
    ++totals_.uplinksSent;
    DeviceFrame frame;
    frame.kind = DeviceFrame::Kind::Uplink;
    frame.device = device;
    // Decide resets the counter to 0 on each new session, so the first uplink of a session carries
    // counter 1.
    frame.number = ++d.counter;
    frame.session = d.session->number;
    frame.sentMs = nowMs;
    frame.phy = UplinkBytes(d.session->devAddr, d.counter, UplinkPayload(device, d.counter, d.session->number),
                            d.session->networkKey, d.session->applicationKey);
    return frame;
}

std::string Devices::UplinkPayload(uint32_t device, uint32_t counter, uint64_t session) {
    return "d" + std::to_string(device) + "s" + std::to_string(session) + "c" + std::to_string(counter);
}

std::vector<uint8_t> Devices::PushData(const DeviceFrame& frame, uint32_t gateway) {
    // tmst is the gateway's counter at the send time, taking the gateway's offset into account;
    // CounterTimeMs inverts this mapping.
    const uint64_t counterUs = (frame.sentMs * 1000 + GatewayCounterOffsetsUs[gateway]) % CounterSpanUs;
    const std::string body = "{\"rxpk\":[{\"tmst\":" + std::to_string(counterUs) +
                             ",\"chan\":0,\"rfch\":0,\"freq\":868.1,\"stat\":1,\"modu\":\"LORA\",\"datr\":\"SF7BW125\","
                             "\"codr\":\"4/5\",\"rssi\":-60,\"lsnr\":9.5,\"size\":" +
                             std::to_string(frame.phy.size()) + ",\"data\":\"" +
                             Base64Encode(frame.phy.data(), frame.phy.size()) + "\"}]}";
    // Semtech UDP header: protocol version 2, a random token (here the low 16 bits of sentMs), the
    // identifier, then the gateway EUI big-endian at byte 4.
    std::vector<uint8_t> datagram(MessageProtocol::HeaderSize, 0);
    datagram[0] = 2;
    WriteU16BigEndian(datagram.data() + 1, static_cast<uint16_t>(frame.sentMs));
    datagram[3] = MessageProtocol::PushData;
    WriteU64BigEndian(datagram.data() + 4, GatewayEuis[gateway]);
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

std::vector<uint8_t> Devices::PullData(uint32_t gateway) {
    std::vector<uint8_t> datagram(MessageProtocol::HeaderSize, 0);
    datagram[0] = 2;
    datagram[3] = MessageProtocol::PullData;
    WriteU64BigEndian(datagram.data() + 4, GatewayEuis[gateway]);
    return datagram;
}

std::string Devices::Forward(uint32_t device, uint32_t gateway, uint64_t tmst, const std::vector<uint8_t>& phy,
                             uint64_t arrivalMs) {
    // arrivalMs anchors the conversion, so a tmst within half a counter span of the arrival maps
    // to the right time.
    const uint64_t airMs = CounterTimeMs(gateway, tmst, arrivalMs);
    const std::string what = "the forwarder of gateway " + std::to_string(gateway) + " ";
    // For example, an air time of 6000 with arrival at 5990 is refused, because 6000 < 5990 + 20.
    if (airMs < arrivalMs + ForwarderMarginMs) {
        ++totals_.downlinksTooLate;
        return what + "refuses a downlink for device " + std::to_string(device) + ", too late";
    }
    auto found = devices_.find(device);
    // Data downlinks, and accepts for devices not in their windows, are only traced; they change
    // no device state.
    if (phy.empty() || phy[0] != JoinAcceptMhdr || found == devices_.end() || !found->second.listening)
        return what + "sends a downlink for device " + std::to_string(device);
    Device& d = found->second;
    for (uint32_t window : {0u, 1u}) {
        // Window 0 is RX1 at requestMs + 5000 and window 1 is RX2 at requestMs + 6000. The match
        // must be to the exact millisecond.
        if (airMs != d.requestMs + JoinDelayMs + 1000 * window) continue;
        d.heard[window].push_back(phy);
        return what + "sends an accept in RX" + std::to_string(window + 1) + " of device " + std::to_string(device);
    }
    return what + "sends an accept that device " + std::to_string(device) + " does not listen for";
}

uint64_t Devices::NextDecisionMs() const {
    uint64_t next = UINT64_MAX;
    for (const auto& [device, d] : devices_)
        if (d.listening) next = std::min(next, d.requestMs + SecondWindowMs + 1);
    return next;
}

std::optional<Devices::Session> Devices::Open(const Device& d, const std::vector<uint8_t>& phy) {
    // A join-accept is 17 bytes: MHDR, AppNonce 3, NetID 3, DevAddr 4, DLSettings, RxDelay and MIC
    // 4. It is 33 bytes with a 16-byte CFList.
    if (phy.size() != 17 && phy.size() != 33) return std::nullopt;
    std::vector<uint8_t> plain(phy);
    AesContext context;
    AesExpandKey(RootKey().bytes, sizeof RootKey().bytes, context);
    // The network side enciphers an accept with AES decrypt, so the device recovers it with AES
    // encrypt. This is done block by block after the MHDR byte.
    for (size_t block = 1; block + 16 <= plain.size(); block += 16) AesEncryptBlock(&phy[block], &plain[block], context);
    uint8_t mic[MicLength];
    // The MIC is recomputed over MHDR and the plaintext fields and compared with the last 4
    // deciphered bytes.
    ComputeJoinMic(plain.data(), static_cast<uint8_t>(plain.size() - MicLength), RootKey(), mic);
    if (std::memcmp(mic, plain.data() + plain.size() - MicLength, MicLength) != 0) return std::nullopt;
    // AppNonce and NetID are handed on with their byte order reversed from the frame's.
    const uint8_t appNonce[3] = {plain[3], plain[2], plain[1]};
    const uint8_t netId[3] = {plain[6], plain[5], plain[4]};
    Session session;
    session.devAddr = ReadU32LittleEndian(plain.data() + 7);
    DeriveSessionKeys(RootKey(), appNonce, netId, static_cast<uint16_t>(d.nonce), session.networkKey,
                      session.applicationKey);
    return session;
}

std::vector<std::string> Devices::Decide(uint64_t nowMs) {
    std::vector<std::string> lines;
    for (auto& [device, d] : devices_) {
        if (!d.listening || nowMs <= d.requestMs + SecondWindowMs) continue;
        d.listening = false;
        const std::string name = "device " + std::to_string(device);
        // The first window that carried an accept; the device does not listen
        // in the second after one came in the first.
        const size_t window = d.heard[0].empty() ? 1 : 0;
        const std::vector<std::vector<uint8_t>>& accepts = d.heard[window];
        // Counts every accept heard except the one taken. For example, 1 in RX1 and 2 in RX2 add
        // 2; when none were heard this adds 0.
        totals_.acceptsPassedOver += d.heard[0].size() + d.heard[1].size() - (accepts.empty() ? 0 : 1);
        if (accepts.empty()) {
            ++totals_.requestsUnanswered;
            // With no accept, `joining` stays true, so the device sends no uplinks and may call
            // Join again.
            d.session.reset();
            lines.push_back(name + ": no accept came, it joins again");
            continue;
        }
        // Of several accepts in one window, the first one heard is opened.
        std::optional<Session> session = Open(d, accepts.front());
        if (!session) {
            d.session.reset();
            lines.push_back(name + ": the accept does not open");
            continue;
        }
        d.joining = false;
        // Session numbers are shared across all devices and start at 1.
        session->number = ++sessions_;
        d.session = session;
        d.counter = 0;
        d.stored = 0;
        // Two accepts, or a LeaveUnchecked during the windows, make the session unchecked. Either
        // case is counted in answeredTwice.
        d.unknownSession = accepts.size() > 1 || d.requestUnchecked;
        if (d.unknownSession) ++totals_.answeredTwice;
        ++totals_.acceptsTaken;
        lines.push_back(name + " takes the accept of RX" + std::to_string(window + 1) + " (session " +
                        std::to_string(session->number) + (d.unknownSession ? ", not checked" : "") + ")");
    }
    return lines;
}

void Devices::LeaveUnchecked(uint32_t device) {
    Device& d = devices_[device];
    d.unknownSession = true;
    // While the windows are open, the session that this request will yield is left unchecked as
    // well. Otherwise the flag is cleared.
    d.requestUnchecked = d.listening;
}

void Devices::Published(uint32_t device, uint32_t counter, uint64_t session) {
    Device& d = devices_[device];
    // Publishes from an older session are ignored. max keeps `stored` from moving back when
    // publishes arrive out of order.
    if (d.session && d.session->number == session) d.stored = std::max(d.stored, counter);
}

std::optional<Lora::CypherKey> Devices::CheckedSessionKey(uint32_t device) const {
    auto found = devices_.find(device);
    // Only a session that the device surely took, and that no node may have replaced, is reported.
    if (found == devices_.end() || found->second.joining || found->second.unknownSession || !found->second.session)
        return std::nullopt;
    return found->second.session->networkKey;
}

std::optional<std::pair<uint32_t, Lora::CypherKey>> Devices::HeldSession(uint32_t device) const {
    auto found = devices_.find(device);
    if (found == devices_.end() || !found->second.session) return std::nullopt;
    return std::make_pair(found->second.session->devAddr, found->second.session->networkKey);
}

uint64_t Devices::SessionNumber(uint32_t device) const {
    auto found = devices_.find(device);
    return found != devices_.end() && found->second.session ? found->second.session->number : 0;
}

std::string Devices::Missing(LoraDatabase& database) const {
    // Devices are visited in number order, and the first discrepancy found is returned.
    for (const auto& [device, d] : devices_) {
        const std::optional<Lora::CypherKey> key = CheckedSessionKey(device);
        if (!key) continue;
        const std::string name = "device " + std::to_string(device);
        const DeviceSessionRow row = database.GetDeviceSessionByEui(Eui(device));
        // A DevAddr of 0xFFFFFFFF in the returned row is taken to mean the database has no row for
        // the device.
        if (row.dev_addr == 0xFFFFFFFF) return "does not know " + name;
        // The database must hold this session's network key and a counter at least as high as the
        // highest one a node published.
        if (row.fnwk_sint_key.text != key->text || row.up_counter < d.stored)
            return "holds " + name + " with another session or counter " + std::to_string(row.up_counter) +
                   "; the device holds session " + std::to_string(d.session->number) + ", a node published counter " +
                   std::to_string(d.stored);
    }
    return "";
}

void DeviceTotals::Add(const DeviceTotals& other) {
    joinRequests += other.joinRequests;
    acceptsTaken += other.acceptsTaken;
    acceptsPassedOver += other.acceptsPassedOver;
    answeredTwice += other.answeredTwice;
    requestsUnanswered += other.requestsUnanswered;
    downlinksTooLate += other.downlinksTooLate;
    uplinksSent += other.uplinksSent;
}

std::string DeviceTotals::Text() const {
    // snprintf truncates rather than overruns if the text exceeds 512 bytes.
    char text[512];
    std::snprintf(text, sizeof text,
                  "join requests: %" PRIu64 "; accepts taken %" PRIu64 ", passed over %" PRIu64
                  " (a second window or a second accept), two in one window %" PRIu64 ", requests unanswered %" PRIu64
                  "; downlinks a forwarder refused as too late %" PRIu64 "; uplinks sent %" PRIu64 "\n",
                  joinRequests, acceptsTaken, acceptsPassedOver, answeredTwice, requestsUnanswered, downlinksTooLate,
                  uplinksSent);
    return text;
}

}  // namespace PairSimulation
