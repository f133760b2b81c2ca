/*
 * Exercises the AES block functions and CBC mode on published vectors. A key is first expanded
 * into an AesContext, and its round count decides whether later calls work. The tests cover three
 * things: all three key lengths round-trip a block, a rejected key length makes every later call
 * fail, and CBC carries its IV in place across calls. XorBytes is also tested with its output
 * aliasing an input.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Crypto/Aes.h"
#include "Utilities/HexCodec.h"

namespace {

std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes(text.size() / 2);
    HexToBytes(text, bytes.data(), bytes.size(), false);
    return bytes;
}

std::string HexOf(const uint8_t* bytes, size_t length) { return BytesToHex(bytes, length); }

}  // namespace

TEST(AesTest, Fips197AppendixCVectorsEncryptAndDecryptBack) {
    struct Case {
        const char* key;
        const char* cipher;
    };
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = Hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        const std::vector<uint8_t> key = Hex(c.key);
        AesContext context;
        ASSERT_EQ(AesExpandKey(key.data(), key.size(), context), 0) << c.key;
        // Round count follows key length: 16 bytes give 10, 24 give 12, 32 give 14.
        EXPECT_EQ(context.rounds, key.size() / 4 + 6);
        uint8_t block[16];
        ASSERT_EQ(AesEncryptBlock(plain.data(), block, context), 0);
        EXPECT_EQ(HexOf(block, 16), c.cipher) << c.key;
        // Input and output are the same buffer, so decryption must cope with aliasing.
        ASSERT_EQ(AesDecryptBlock(block, block, context), 0);  // in place
        EXPECT_EQ(HexOf(block, 16), "00112233445566778899aabbccddeeff") << c.key;
    }
}

TEST(AesTest, UnsupportedKeyLengthLeavesAnUnusableContext) {
    const uint8_t key[20] = {};
    AesContext context;
    // A 20-byte key is rejected with 255 and leaves rounds at 0.
    EXPECT_EQ(AesExpandKey(key, sizeof key, context), 255);
    EXPECT_EQ(context.rounds, 0);
    uint8_t block[16] = {};
    EXPECT_EQ(AesEncryptBlock(block, block, context), 255);
    EXPECT_EQ(AesDecryptBlock(block, block, context), 255);
    uint8_t iv[16] = {};
    // The CBC functions report the unusable context as 1, not the 255 of the block functions.
    EXPECT_EQ(AesCbcEncrypt(block, block, 1, iv, context), 1);
    EXPECT_EQ(AesCbcDecrypt(block, block, 1, iv, context), 1);
}

// NIST SP 800-38A F.2.1 / F.2.2 (CBC-AES128), first two blocks.
TEST(AesTest, CbcChainsBlocksAndCarriesTheIvAcrossCalls) {
    const std::vector<uint8_t> key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::vector<uint8_t> plain =
        Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string cipher = "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2";
    AesContext context;
    AesExpandKey(key.data(), key.size(), context);

    std::vector<uint8_t> iv = Hex("000102030405060708090a0b0c0d0e0f");
    std::vector<uint8_t> buffer = plain;
    ASSERT_EQ(AesCbcEncrypt(buffer.data(), buffer.data(), 1, iv.data(), context), 0);
    // This second single-block call matches the expected second ciphertext block only if the first
    // call left its ciphertext block in iv.
    ASSERT_EQ(AesCbcEncrypt(buffer.data() + 16, buffer.data() + 16, 1, iv.data(), context), 0);
    EXPECT_EQ(HexOf(buffer.data(), 32), cipher);

    // Encryption overwrote iv, so it is reset before decrypting from the start.
    iv = Hex("000102030405060708090a0b0c0d0e0f");
    ASSERT_EQ(AesCbcDecrypt(buffer.data(), buffer.data(), 2, iv.data(), context), 0);
    EXPECT_EQ(buffer, plain);
    // After two blocks iv holds the last ciphertext block, ready to continue the chain.
    EXPECT_EQ(HexOf(iv.data(), 16), cipher.substr(32));
}

TEST(AesTest, XorBytesWorksInPlace) {
    uint8_t a[3] = {0x0F, 0xF0, 0xAA};
    const uint8_t b[3] = {0xFF, 0xFF, 0xAA};
    // The result lands in a, which is also an input: 0x0F^0xFF is 0xF0, 0xF0^0xFF is 0x0F, and
    // 0xAA^0xAA is 0.
    XorBytes(a, b, a, 3);
    EXPECT_EQ(HexOf(a, 3), "f00f00");
}
