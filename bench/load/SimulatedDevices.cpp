/*
 * Simulates the LoRaWAN end devices for the load run. The first `stored` devices get a fixed
 * address and session keys at construction and count as joined. The rest start without a session
 * and receive one through JoinRequest followed by AcceptJoin, which derives the session keys from
 * the DevNonce of that device's last join request. DataUplink builds and ciphers data frames with
 * the current session and advances the frame counter. The address-to-index map is locked with
 * `addressMutex_`, but the per-device fields are not.
 */
#include "SimulatedDevices.h"

#include <cstring>

#include "Crypto/Aes.h"
#include "Lora/Security.h"
#include "Utilities/ByteOrder.h"
#include "Utilities/HexCodec.h"

namespace {

constexpr uint8_t MHdrUnconfirmedUp = 0x40;
constexpr uint8_t MHdrConfirmedUp = 0x80;
constexpr uint8_t MHdrJoinAccept = 0x20;
constexpr uint8_t UplinkPort = 1;

// Session keys of stored device `index`: distinct per device.
Lora::CypherKey StoredKey(uint32_t index, uint8_t salt) {
    // Byte i is salt + 17·i (mod 256), then bytes 12..15 are overwritten with the index in
    // big-endian order. Keys of different devices therefore differ in those last four bytes, and
    // the two salts give each device different network and application keys. For example, with
    // index 1 and salt 0x2B, the key starts 2B 3C and ends 00 00 00 01.
    uint8_t bytes[16];
    for (uint8_t i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(salt + i * 17);
    WriteU32BigEndian(bytes + 12, index);
    return Lora::CypherKey(bytes);
}

}  // namespace

SimulatedDevices::SimulatedDevices(uint32_t stored, uint32_t joining, const std::string& joinEuiHex,
                                   const std::string& appKeyHex)
    : stored_(stored), joinEui_(HexToInteger(joinEuiHex, 8)), appKey_(appKeyHex) {
    const uint32_t total = stored + joining;
    devices_.reserve(total);
    // Every device, stored or joining, gets its DevEUI from its index. Only stored devices are
    // entered in `byAddress_` here; the others are added by AssignAddress.
    for (uint32_t index = 0; index < total; ++index) {
        auto device = std::make_unique<SimulatedDevice>();
        device->devEui = DevEuiOf(index);
        if (index < stored) {
            device->devAddr = StoredDevAddr(index);
            device->nwkSKey = StoredKey(index, 0x2B);
            device->appSKey = StoredKey(index, 0x5C);
            device->joined = true;
            byAddress_[device->devAddr] = index;
        }
        devices_.push_back(std::move(device));
    }
}

int64_t SimulatedDevices::IndexOfDevEui(uint64_t devEui) const {
    // Only EUIs whose upper 32 bits equal this fixed prefix belong to the simulation. The low 32
    // bits are the index. No lock is needed because `devices_` does not change after construction.
    if ((devEui & 0xFFFFFFFF00000000ULL) != 0x00A0000000000000ULL) return -1;
    const uint64_t index = devEui & 0xFFFFFFFFu;
    return index < devices_.size() ? static_cast<int64_t>(index) : -1;
}

int64_t SimulatedDevices::IndexOfDevAddr(uint32_t devAddr) {
    std::lock_guard<std::mutex> guard(addressMutex_);
    auto found = byAddress_.find(devAddr);
    return found == byAddress_.end() ? -1 : static_cast<int64_t>(found->second);
}

void SimulatedDevices::AssignAddress(uint32_t index, uint32_t devAddr, const Lora::CypherKey& nwkSKey,
                                     const Lora::CypherKey& appSKey) {
    SimulatedDevice& device = At(index);
    {
        std::lock_guard<std::mutex> guard(addressMutex_);
        byAddress_[devAddr] = index;
    }
    device.devAddr = devAddr;
    device.nwkSKey = nwkSKey;
    device.appSKey = appSKey;
    // A new session restarts the frame counter at 0.
    device.nextFcnt = 0;
    device.joined = true;
}

std::vector<uint8_t> SimulatedDevices::DataUplink(uint32_t index, bool confirmed, uint32_t payloadBytes,
                                                  uint32_t& fcnt) {
    SimulatedDevice& device = At(index);
    fcnt = device.nextFcnt++;
    // The header is 8 bytes (MHDR 1, DevAddr 4, FCtrl 1, FCnt 2), then FPort 1, the payload and a
    // 4-byte MIC. For example, a 10-byte payload gives 23 bytes.
    std::vector<uint8_t> frame(8 + 1 + payloadBytes + 4);
    uint8_t* out = frame.data();
    *out++ = confirmed ? MHdrConfirmedUp : MHdrUnconfirmedUp;
    out = WriteU32LittleEndian(out, device.devAddr);
    *out++ = 0x00;
    // Only the low 16 bits of the counter go into the frame, while the ciphering and the MIC use
    // the full value.
    out = WriteU16LittleEndian(out, static_cast<uint16_t>(fcnt));
    *out++ = UplinkPort;
    // 256 bytes hold any payload the options allow, since --payload is capped at 200.
    uint8_t plain[256];
    // The plaintext is built from the counter, so it changes with every frame.
    for (uint32_t i = 0; i < payloadBytes; ++i) plain[i] = static_cast<uint8_t>(fcnt + i);
    CryptFrmPayload(plain, payloadBytes, device.appSKey, device.devAddr, true, fcnt, out);
    out += payloadBytes;
    // The MIC covers every byte before it and is written into the last four bytes.
    ComputeDataMic(frame.data(), static_cast<uint32_t>(out - frame.data()), device.nwkSKey, device.devAddr, true, fcnt,
                   out);
    return frame;
}

std::vector<uint8_t> SimulatedDevices::JoinRequest(uint32_t index) {
    SimulatedDevice& device = At(index);
    // The nonce advances by 1 plus the low byte of the index at each join. Starting from 0, device
    // 3 uses 4 and then 8.
    device.devNonce = static_cast<uint16_t>(device.devNonce + 1 + (index & 0xFF));
    // The layout is MHDR 0x00, JoinEUI 8 bytes, DevEUI 8 bytes, DevNonce 2 bytes, then a MIC over
    // the first 19 bytes.
    std::vector<uint8_t> frame(23);
    frame[0] = 0x00;
    WriteU64LittleEndian(frame.data() + 1, joinEui_);
    WriteU64LittleEndian(frame.data() + 9, device.devEui);
    WriteU16LittleEndian(frame.data() + 17, device.devNonce);
    ComputeJoinMic(frame.data(), 19, appKey_, frame.data() + 19);
    return frame;
}

bool SimulatedDevices::AcceptJoin(uint32_t index, const std::vector<uint8_t>& phyPayload) {
    // 17 bytes is a join accept without a CFList and 33 bytes one with it. Any other size or
    // header is refused.
    if ((phyPayload.size() != 17 && phyPayload.size() != 33) || phyPayload[0] != MHdrJoinAccept) return false;
    // The server enciphered with the AES decryption; the device reads with the encryption.
    AesContext context;
    AesExpandKey(appKey_.bytes, sizeof appKey_.bytes, context);
    uint8_t plain[33];
    plain[0] = phyPayload[0];
    // Each 16-byte block after the MHDR is processed, so one block for 17 bytes and two for 33.
    for (size_t offset = 1; offset < phyPayload.size(); offset += AesBlockSize)
        AesEncryptBlock(phyPayload.data() + offset, plain + offset, context);
    // The MIC covers everything from the MHDR up to the MIC itself. For example, a 17-byte accept
    // has its MIC computed over 13 bytes.
    const uint8_t length = static_cast<uint8_t>(phyPayload.size() - 4);
    uint8_t mic[4];
    ComputeJoinMic(plain, length, appKey_, mic);
    if (std::memcmp(mic, plain + length, 4) != 0) return false;
    // AppNonce and NetID travel least significant byte first.
    const uint8_t appNonce[3] = {plain[3], plain[2], plain[1]};
    const uint8_t netId[3] = {plain[6], plain[5], plain[4]};
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
    // This uses the nonce of the most recent JoinRequest for this device, so a second JoinRequest
    // sent before the accept arrives would make the derived keys differ from the server's.
    DeriveSessionKeys(appKey_, appNonce, netId, At(index).devNonce, nwkSKey, appSKey);
    // The DevAddr follows the NetID at bytes 7..10, least significant byte first.
    AssignAddress(index, ReadU32LittleEndian(plain + 7), nwkSKey, appSKey);
    return true;
}
