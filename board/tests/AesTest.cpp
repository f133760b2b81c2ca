// AES against the FIPS-197 example vectors (appendix C).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes.h"

namespace {

// Reads the text two digits at a time, so an odd trailing digit is dropped by the i + 1 < size
// bound; std::stoi throws on a pair that is not hexadecimal.
std::vector<uint8_t> hex(const std::string &text)
{
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(Aes, Fips197Vectors)
{
    struct Case {
        const char *key, *cipher;
    };
    // One key of each AES length (128, 192 and 256 bits), all encrypting the same plaintext, so
    // one loop covers the three key schedules.
    const Case cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
    };
    const std::vector<uint8_t> plain = hex("00112233445566778899aabbccddeeff");
    for (const Case &c : cases) {
        std::vector<uint8_t> key = hex(c.key);
        aes_context ctx;
        // The size is passed in bits, so a 16-byte key becomes 128.
        ASSERT_EQ(0, aes_set_key(&ctx, key.data(), static_cast<int>(key.size() * 8)));
        uint8_t block[16];
        aes_encrypt(&ctx, plain.data(), block);
        EXPECT_EQ(hex(c.cipher), std::vector<uint8_t>(block, block + 16)) << c.key;
        // Source and destination are the same buffer here, so decryption must work in place for
        // the round trip to give back the plaintext.
        aes_decrypt(&ctx, block, block);
        EXPECT_EQ(plain, std::vector<uint8_t>(block, block + 16)) << c.key;
    }
}

TEST(Aes, RefusesOtherKeySizesAndSetsNothing)
{
    aes_context ctx;
    // The fill pattern makes any write by aes_set_key visible afterwards.
    memset(&ctx, 0x5A, sizeof ctx);
    uint8_t key[32] = {0};
    // 64 bits is not an AES key length; refusal returns 1, not -1.
    EXPECT_EQ(1, aes_set_key(&ctx, key, 64));
    // The round count still holds the fill pattern, so the refused call wrote nothing to it.
    EXPECT_EQ(0x5A5A5A5A, ctx.nr);
}

} // namespace
