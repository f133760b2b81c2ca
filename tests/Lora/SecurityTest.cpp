#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Lora/HeaderConstants.h"
#include "Lora/Security.h"
#include "Utilities/HexCodec.h"

// Expected values marked "python" were computed once with Debian's
// python3-cryptography, independently of this code:
//
//   from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
//   from cryptography.hazmat.primitives.cmac import CMAC
//   def aes_enc(k, b): e = Cipher(algorithms.AES(k), modes.ECB()).encryptor(); return e.update(b) + e.finalize()
//   def aes_dec(k, b): d = Cipher(algorithms.AES(k), modes.ECB()).decryptor(); return d.update(b) + d.finalize()
//   def cmac(k, m): c = CMAC(algorithms.AES(k)); c.update(m); return c.finalize()
//   H = bytes.fromhex
//   appkey = H("b6b53f4a168a7a88bdf7ea135ce9cba5")
//   blk = bytes([1, 0x56, 0x34, 0x12, 0x13, 0, 0, 0xB2, 0xA1]) + bytes(7)
//   nwkskey = aes_enc(appkey, blk); appskey = aes_enc(appkey, bytes([2]) + blk[1:])
//   join_request_mic = cmac(appkey, H("00" "0807060504030201" "efcdab8967452301" "b2a1"))[:4]
//   ja = H("20" "563412" "130000" "f17dbe49" "02" "01"); mic = cmac(appkey, ja)[:4]
//   on_air = aes_dec(appkey, ja[1:] + mic)
//   ja2 = ja + H("184f84e85684b85e84886684586e8400"); mic2 = cmac(appkey, ja2)[:4]
//   on_air2 = aes_dec(appkey, ja2[1:] + mic2)
//   nwk = H("44024241ed4ce9a68c6a8bc055233fd3"); msg = H("40F17DBE490002000195437876")
//   def b0(dir, fcnt): return bytes([0x49,0,0,0,0,dir]) + H("f17dbe49") + fcnt.to_bytes(4, "little") + bytes([0, 13])
//   mic_up_fcnt_0x00010002 = cmac(nwk, b0(0, 0x00010002) + msg)[:4]; mic_down_fcnt_2 = cmac(nwk, b0(1, 2) + msg)[:4]
//   app = H("ec925802ae430ca77fd3dd73cb2cc588")
//   s = b"".join(aes_enc(app, bytes([1,0,0,0,0,0]) + H("f17dbe49") + H("05000000") + bytes([0, i])) for i in (1, 2))
//   frm17 = bytes(x ^ y for x, y in zip(bytes(range(17)), s))
//   root = H("9d40c6e17a53f8b2e04d7c19a6358fb1")
//   zt_empty = cmac(root, b""); zt_text = cmac(root, b"00-80-00-00-0a-00-01-b3" b"70-b3-d5-7e-d0-00-00-01" b"MyBaseKey" b"MySalt")
//   zt_300 = cmac(root, b"x" * 44)

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes(text.size() / 2);
    HexToBytes(text, bytes.data(), bytes.size(), false);
    return bytes;
}

std::string HexOf(const uint8_t* bytes, size_t length) { return BytesToHex(bytes, length); }

const Lora::CypherKey AppKey(std::string("b6b53f4a168a7a88bdf7ea135ce9cba5"));
const Lora::CypherKey NwkSKey(std::string("44024241ed4ce9a68c6a8bc055233fd3"));
const Lora::CypherKey AppSKey(std::string("ec925802ae430ca77fd3dd73cb2cc588"));
constexpr uint32_t DevAddr = 0x49BE7DF1;

// An unconfirmed uplink with DevAddr 0x49be7df1, FCnt 2, FPort 1 and "test" encrypted.
const std::vector<uint8_t> Uplink = Hex("40F17DBE4900020001954378762B11FF0D");
constexpr size_t UplinkMicOffset = 13;
constexpr size_t UplinkPayloadOffset = 9;

class ZeroTouchRootKeyGuard {
public:
    ~ZeroTouchRootKeyGuard() { SetZeroTouchRootKey(DefaultKey); }
};

}  // namespace

TEST(SecurityTest, KnownUplinkHasValidMicAndDecryptsToText) {
    uint8_t mic[4];
    ComputeDataMic(Uplink.data(), UplinkMicOffset, NwkSKey, DevAddr, true, 2, mic);
    EXPECT_EQ(HexOf(mic, 4), "2b11ff0d");
    EXPECT_EQ(memcmp(mic, Uplink.data() + UplinkMicOffset, 4), 0);

    uint8_t plain[4];
    CryptFrmPayload(Uplink.data() + UplinkPayloadOffset, 4, AppSKey, DevAddr, true, 2, plain);
    EXPECT_EQ(std::string(plain, plain + 4), "test");
}

TEST(SecurityTest, DataMicCoversDirectionAndTheFullFrameCounter) {
    struct Case {
        bool isUplink;
        uint32_t fCnt;
        const char* mic;
    };
    const Case cases[] = {
        {true, 2, "2b11ff0d"},
        {false, 2, "b21b4a2d"},           // python: only Dir differs
        {true, 0x00010002, "b87ad592"},   // python: B0 bytes 10..13 are 02 00 01 00
    };
    for (const Case& c : cases) {
        uint8_t mic[4];
        ComputeDataMic(Uplink.data(), UplinkMicOffset, NwkSKey, DevAddr, c.isUplink, c.fCnt, mic);
        EXPECT_EQ(HexOf(mic, 4), c.mic) << (c.isUplink ? "up " : "down ") << c.fCnt;
    }
}

TEST(SecurityTest, FrmPayloadCipherIsItsOwnInverseOverPartialBlocks) {
    uint8_t payload[17];
    for (uint8_t i = 0; i < 17; ++i) {
        payload[i] = i;
    }
    uint8_t cipher[18];
    cipher[17] = 0xEE;
    CryptFrmPayload(payload, 17, AppSKey, DevAddr, true, 5, cipher);
    EXPECT_EQ(HexOf(cipher, 17), "e54f2cd669a99a44da077d2c871501e167");  // python: second block gives one byte
    EXPECT_EQ(cipher[17], 0xEE);

    CryptFrmPayload(cipher, 17, AppSKey, DevAddr, true, 5, cipher);  // in place
    EXPECT_EQ(memcmp(cipher, payload, 17), 0);

    uint8_t untouched = 0x5A;
    CryptFrmPayload(payload, 0, AppSKey, DevAddr, true, 5, &untouched);
    EXPECT_EQ(untouched, 0x5A);
}

TEST(SecurityTest, SessionKeysFromJoinNonces) {
    const uint8_t appNonce[3] = {0x12, 0x34, 0x56};
    const uint8_t netId[3] = {0x00, 0x00, 0x13};
    Lora::CypherKey nwkSKey;
    Lora::CypherKey appSKey;
    DeriveSessionKeys(AppKey, appNonce, netId, 0xA1B2, nwkSKey, appSKey);
    EXPECT_EQ(nwkSKey.text, "8804a831230ac76375a6c3be4568f913");  // python
    EXPECT_EQ(appSKey.text, "9906179b49a41c05ca3aca1739218678");  // python
}

TEST(SecurityTest, JoinRequestMic) {
    const std::vector<uint8_t> request = Hex("000807060504030201efcdab8967452301b2a1");
    ASSERT_EQ(request.size(), 19u);
    uint8_t mic[4];
    ComputeJoinMic(request.data(), 19, AppKey, mic);
    EXPECT_EQ(HexOf(mic, 4), "6f898036");  // python
}

TEST(SecurityTest, JoinAcceptMicAndCipherTouchExactlyTheirBytes) {
    struct Case {
        const char* plain;  // MHDR and MACPayload
        const char* mic;
        const char* onAir;  // after the MHDR
    };
    const Case cases[] = {
        {"20563412130000f17dbe490201", "197e6a57", "c4b42de8477bc455c2e8ce1b095594fa"},
        {"20563412130000f17dbe490201184f84e85684b85e84886684586e8400", "07a40072",
         "8ea0f9a7a9843fca03fb897346a36a6f3e6712b813d39b8773b9379f756c88d4"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frame = Hex(c.plain);
        uint8_t mic[4];
        ComputeJoinMic(frame.data(), static_cast<uint8_t>(frame.size()), AppKey, mic);
        EXPECT_EQ(HexOf(mic, 4), c.mic);  // python
        frame.insert(frame.end(), mic, mic + 4);
        const size_t cipherLength = frame.size() - 1;
        frame.push_back(0xEE);  // guard byte after the frame
        ASSERT_TRUE(EncryptJoinAccept(frame.data() + 1, static_cast<uint8_t>(cipherLength), AppKey, frame.data() + 1));
        EXPECT_EQ(HexOf(frame.data() + 1, cipherLength), c.onAir);  // python
        EXPECT_EQ(frame[0], 0x20);
        EXPECT_EQ(frame.back(), 0xEE);
    }
}

TEST(SecurityTest, JoinAcceptOfOtherLengthsIsRefusedUntouched) {
    uint8_t buffer[48];
    memset(buffer, 0xEE, sizeof buffer);
    for (const uint8_t length : {uint8_t{0}, uint8_t{12}, uint8_t{17}, uint8_t{31}, uint8_t{48}}) {
        EXPECT_FALSE(EncryptJoinAccept(buffer, length, AppKey, buffer)) << int(length);
    }
    for (const uint8_t byte : buffer) {
        EXPECT_EQ(byte, 0xEE);
    }
}

TEST(SecurityTest, ZeroTouchKeyIsTheCmacOfTheTextUnderTheRootKey) {
    struct Case {
        std::string text;
        const char* key;
    };
    const Case cases[] = {
        {"", "32c85f88837424209c71ee0735d03694"},  // python
        {"00-80-00-00-0a-00-01-b370-b3-d5-7e-d0-00-00-01MyBaseKeyMySalt",
         "7e95dacd41314dbaf4ec83c3a991784e"},  // python
        {std::string(300, 'x'), "651005dc9b9ee05140089fee55b5102e"},  // python: 300 mod 256 = first 44 bytes
        {std::string(44, 'x'), "651005dc9b9ee05140089fee55b5102e"},
    };
    for (const Case& c : cases) {
        Lora::CypherKey key;
        EXPECT_EQ(DeriveZeroTouchKey(c.text, key), c.key) << c.text.size();
        EXPECT_EQ(key.text, c.key);
    }
}

TEST(SecurityTest, ZeroTouchRootKeyIsASetting) {
    ZeroTouchRootKeyGuard restore;
    Lora::CypherKey key;
    SetZeroTouchRootKey(Lora::CypherKey(std::string("2b7e151628aed2a6abf7158809cf4f3c")));
    // RFC 4493 example 1: the empty message under this key.
    EXPECT_EQ(DeriveZeroTouchKey("", key), "bb1d6929e95937287fa37d129b756746");
    SetZeroTouchRootKey(DefaultKey);
    EXPECT_EQ(DeriveZeroTouchKey("", key), "32c85f88837424209c71ee0735d03694");
}
