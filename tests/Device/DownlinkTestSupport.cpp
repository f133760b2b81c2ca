/*
 * Sets up the downlink tests and gives them helpers. The constructor opens a loopback downstream
 * socket and hands it to GatewayLinks, adds gateway A at the fake forwarder's port, and makes this
 * node report itself active. The destructor removes both hooks. Uplink builds signed frames for
 * the test device. Wait and DeliverNext move the manual clock and hand due schedule entries to
 * devices, as the time thread would. NextPullResp and FrameHex read the PULL_RESP datagrams that
 * reach the forwarder.
 */
#include "DownlinkTestSupport.h"

#include <arpa/inet.h>

#include <mutex>
#include <sstream>

#include "Device/DeviceMemoryList.h"
#include "Gateway/GatewayLinks.h"
#include "Gateway/GatewayMemoryList.h"
#include "Lora/Security.h"
#include "Utilities/Base64.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"
#include "Utilities/NodeRole.h"
#include "Utilities/Time.h"

namespace {

// Two hex digits make one byte, so "0102" gives two bytes and an odd last digit is dropped. Empty
// text returns an empty vector without calling HexToBytes.
std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> bytes(hex.size() / 2);
    if (!bytes.empty()) HexToBytes(hex, bytes.data(), bytes.size(), false);
    return bytes;
}

// Upper-cases BytesToHex output so it compares with the expected frames. The unsigned char cast
// keeps toupper defined for every byte value.
std::string UpperHex(const uint8_t* bytes, size_t length) {
    std::string text = BytesToHex(bytes, length);
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

DownlinkRoadTest::DownlinkRoadTest() {
    EXPECT_TRUE(downstream.Open(0, 0, "127.0.0.1"));
    // No upstream socket is set, so PULL_RESP datagrams leave through this downstream socket,
    // which dies with the fixture.
    GatewayLinks::SetForwarderSockets(nullptr, &downstream);
    const sockaddr_in address = FakeForwarder::Loopback(forwarder.Port());
    // The version 2 matches the version byte NextPullResp checks. The loopback address is what
    // routes the datagrams to the fake forwarder.
    Gateways().AddOrReplace(std::make_shared<Gateway>(GatewayA, 2, &address), true);
    NodeRole::InstallActiveQuery([] { return true; });
}

DownlinkRoadTest::~DownlinkRoadTest() {
    // Both hooks are cleared so that no later test reaches the destroyed socket or keeps this node
    // forced active.
    NodeRole::InstallActiveQuery(nullptr);
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);
}

// Lays out MHDR, DevAddr little-endian, FCtrl with the FOpts length in its low bits, and the low
// 16 bits of fcnt. FOpts follow, then FPort and the enciphered payload when port >= 0, then a MIC
// over all of it. Encryption and MIC take the full 32-bit fcnt: fcnt 0x10002 writes 02 00 in the
// header.
std::string DownlinkRoadTest::Uplink(uint32_t fcnt, uint8_t mhdr, uint8_t fctrl, const std::string& foptsHex,
                                     int32_t port, const std::string& payloadHex, uint32_t devAddr) {
    const std::vector<uint8_t> fopts = Bytes(foptsHex);
    std::vector<uint8_t> frame = {mhdr};
    uint8_t field[4];
    WriteU32LittleEndian(field, devAddr);
    frame.insert(frame.end(), field, field + 4);
    frame.push_back(static_cast<uint8_t>(fctrl | fopts.size()));
    WriteU16LittleEndian(field, static_cast<uint16_t>(fcnt & 0xFFFF));
    frame.insert(frame.end(), field, field + 2);
    frame.insert(frame.end(), fopts.begin(), fopts.end());
    if (port >= 0) {
        std::vector<uint8_t> payload = Bytes(payloadHex);
        // FPort 0 enciphers with the network session key and any other port with the application
        // key.
        const Lora::CypherKey key(std::string(port == 0 ? TestNwkSKey : TestAppSKey));
        // The payload is enciphered in place, in the uplink direction; an empty payload is
        // skipped.
        if (!payload.empty()) CryptFrmPayload(payload.data(), payload.size(), key, devAddr, true, fcnt, payload.data());
        frame.push_back(static_cast<uint8_t>(port));
        frame.insert(frame.end(), payload.begin(), payload.end());
    }
    uint8_t mic[4];
    ComputeDataMic(frame.data(), frame.size(), Lora::CypherKey(std::string(TestNwkSKey)), devAddr, true, fcnt, mic);
    frame.insert(frame.end(), mic, mic + 4);
    return UpperHex(frame.data(), frame.size());
}

// RemoveExpiredHead does the work, so the loop body is empty. It repeats until the head of the
// schedule is no longer expired.
void DownlinkRoadTest::Wait(uint64_t ms) {
    clock.AdvanceMs(ms);
    while (ScheduledTransmissions().RemoveExpiredHead(MonotonicMs())) {
    }
}

bool DownlinkRoadTest::DeliverNext(uint64_t limitMs) {
    // Polls once per 10 ms tick, the limit included, so 10000 ms gives 1001 polls.
    for (uint64_t waited = 0; waited <= limitMs; waited += 10) {
        if (auto due = ScheduledTransmissions().FindDue(MonotonicMs())) {
            const auto values = ScheduledTransmissions().Claim(due->handle);
            // An entry that cannot be claimed goes to the next poll without moving the clock.
            if (!values) continue;
            std::shared_ptr<Device> device = Devices().Find(values->devAddr);
            // A due entry whose device is gone ends the search with false.
            if (!device) return false;
            std::lock_guard<Device> guard(*device);
            device->TransmitScheduled(values->gatewayEui, *values);
            // Closes the answer window, as the time thread does after a transmission.
            device->rxWindowPending = false;
            return true;
        }
        Wait(10);
    }
    return false;
}

std::string DownlinkRoadTest::NextPullResp(uint32_t timeoutMs) {
    const auto datagram = forwarder.Receive(timeoutMs);
    if (!datagram) return std::string();
    EXPECT_GE(datagram->size(), 4u);
    // A timed-out or short datagram gives an empty string, so callers see no body.
    if (datagram->size() < 4) return std::string();
    EXPECT_EQ((*datagram)[0], 2);  // the gateway's protocol version
    EXPECT_EQ((*datagram)[1], 0);
    EXPECT_EQ((*datagram)[2], 0);
    EXPECT_EQ((*datagram)[3], 3);  // PULL_RESP
    return std::string(datagram->begin() + 4, datagram->end());
}

Json::Value DownlinkRoadTest::ParseText(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    // On a parse error the test fails with the text shown, and a null value is returned.
    EXPECT_TRUE(Json::parseFromStream(builder, stream, &value, &errors)) << text;
    return value;
}

std::string DownlinkRoadTest::FrameHex(const std::string& body) {
    const Json::Value txpk = ParseText(body)["txpk"];
    uint8_t bytes[256] = {};
    // Decodes the base64 txpk "data" into a 256-byte buffer and encodes only the decoded length as
    // hex.
    const uint16_t length = Base64Decode(txpk["data"].asCString(), bytes, sizeof bytes);
    return UpperHex(bytes, length);
}

void DownlinkRoadTest::QueueDownlink(Device& device, uint8_t port, const std::string& payloadHex, bool confirmed,
                                     int32_t rowId, uint8_t retries) {
    const std::vector<uint8_t> payload = Bytes(payloadHex);
    Lora::FrameApplicationData record(payload.data(), payload.size());
    record.port = port;
    record.ack = confirmed ? 1 : 0;
    record.recordId = rowId;
    record.ackRetries = retries;
    // The device is locked while the record is queued, as the transmit path expects.
    std::lock_guard<Device> guard(device);
    EXPECT_TRUE(device.QueueApplicationData(record));
}

Json::Value DownlinkRoadTest::JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value object(Json::objectValue);
    // A key given twice keeps its last value.
    for (const auto& member : members) object[member.first] = member.second;
    return object;
}
