#pragma once
// The downlink road on real parts: the device fixture (database, EU868 plan,
// manual clock, device and gateway lists) with a fake packet forwarder on a
// loopback port as gateway A, the server's downstream socket on another one,
// this node active, and the time thread's hand-over of due entries.
//
// Expected frames were computed with an independent LoRaWAN 1.0.x
// implementation (Python with the `cryptography` package), NwkSKey
// 44024241ed4ce9a68c6a8bc055233fd3, AppSKey ec925802ae430ca77fd3dd73cb2cc588,
// DevAddr 49be7df1:
//
//   def crypt(key, devaddr, fcnt, payload, direction):
//       blocks = b''.join(AES_ECB(key, bytes([1, 0, 0, 0, 0, direction]) +
//                         pack('<II', devaddr, fcnt) + bytes([0, i + 1])) for i in range(16))
//       return bytes(p ^ s for p, s in zip(payload, blocks))
//   def mic(key, devaddr, fcnt, msg, direction):
//       b0 = bytes([0x49, 0, 0, 0, 0, direction]) + pack('<II', devaddr, fcnt) + bytes([0, len(msg)])
//       return AES_CMAC(key, b0 + msg)[:4]
//   def frame(devaddr, fcnt, port, plain, mhdr=0x60, fctrl=0, fopts=b'', direction=1):
//       hdr = bytes([mhdr]) + pack('<I', devaddr) + bytes([fctrl | len(fopts)]) + pack('<H', fcnt & 0xFFFF) + fopts
//       body = bytes([port]) + crypt(NWK if port == 0 else APP, devaddr, fcnt, plain, direction) if port is not None else b''
//       return hdr + body + mic(NWK, devaddr, fcnt, hdr + body, direction)

#include <json/json.h>

#include <initializer_list>
#include <optional>
#include <string>

#include "DeviceTestSupport.h"
#include "Support/FakeForwarder.h"
#include "Utilities/UdpSocket.h"

class DownlinkRoadTest : public DeviceRoadTest {
protected:
    DownlinkRoadTest();
    ~DownlinkRoadTest() override;

    // An uplink of the test device, enciphered and signed with its session
    // keys: `port` < 0 leaves FPort and payload out.
    static std::string Uplink(uint32_t fcnt, uint8_t mhdr = 0x40, uint8_t fctrl = 0, const std::string& foptsHex = "",
                              int32_t port = -1, const std::string& payloadHex = "", uint32_t devAddr = TestDevAddr);

    // Lets `ms` pass as the time thread sees it: the clock moves and spent
    // entries leave the schedule once their transmission is over.
    void Wait(uint64_t ms);

    // Hands the first due scheduled entry to its device as the time thread
    // does (claim, device lock, TransmitScheduled, answer window closed),
    // moving the clock in 10 ms ticks for at most `limitMs`; false when no
    // entry fell due.
    bool DeliverNext(uint64_t limitMs = 10000);

    // The JSON body of the next PULL_RESP that reaches the fake forwarder
    // (checked to be a PULL_RESP with a zero token); empty after the time-out.
    std::string NextPullResp(uint32_t timeoutMs = 1000);
    static Json::Value ParseText(const std::string& text);
    // The PHYPayload of a PULL_RESP body, as upper-case hex.
    static std::string FrameHex(const std::string& body);

    static Json::Value JsonObject(std::initializer_list<std::pair<const char*, Json::Value>> members);

    // Queues an application downlink record in the device.
    static void QueueDownlink(Device& device, uint8_t port, const std::string& payloadHex, bool confirmed = false,
                              int32_t rowId = 0, uint8_t retries = 8);

    FakeForwarder forwarder{GatewayA};
    UdpSocket downstream;
};
