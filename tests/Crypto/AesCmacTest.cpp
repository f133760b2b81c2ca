/*
 * Checks the AES-CMAC routines against known tags. Each message prefix goes through Init, SetKey,
 * Update and Final, both whole and split into pieces of several sizes, and the hex tag must not
 * depend on how the input was split. A second test shows that zero-length updates placed around a
 * real one leave the tag the same as for a single 16-byte block.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Crypto/AesCmac.h"
#include "Utilities/HexCodec.h"

namespace {

// Allocates one byte per two hex characters and decodes into them, so an odd trailing character is
// dropped by the division; the decoder's result is ignored.
std::vector<uint8_t> Hex(const std::string& text) {
    std::vector<uint8_t> bytes(text.size() / 2);
    HexToBytes(text, bytes.data(), bytes.size(), false);
    return bytes;
}

// RFC 4493 section 4: key and the 64-byte message whose prefixes the examples use.
const std::vector<uint8_t> Key = Hex("2b7e151628aed2a6abf7158809cf4f3c");
const std::vector<uint8_t> Message = Hex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");

// Feeds the first `length` bytes of Message in pieces of `pieceSize`, with the last piece shorter
// when needed: 40 in pieces of 16 goes in as 16, 16 and 8. For length 0 no Update runs at all.
std::string Mac(size_t length, size_t pieceSize) {
    AesCmac context;
    AesCmacInit(context);
    // EXPECT rather than ASSERT, since gtest's ASSERT macros return void and this function returns
    // a value.
    EXPECT_EQ(AesCmacSetKey(context, Key.data()), 0);
    for (size_t offset = 0; offset < length; offset += pieceSize) {
        AesCmacUpdate(context, Message.data() + offset, std::min(pieceSize, length - offset));
    }
    uint8_t mac[16];
    AesCmacFinal(mac, context);
    return BytesToHex(mac, sizeof mac);
}

}  // namespace

TEST(AesCmacTest, Rfc4493ExamplesWholeAndInPieces) {
    struct Case {
        size_t length;
        const char* mac;
    };
    const Case cases[] = {
        {0, "bb1d6929e95937287fa37d129b756746"},   // empty: one padded block under K2
        {16, "070a16b46b4d4144f79bdd9dd04a287c"},  // one complete block under K1
        {40, "dfa66747de9ae63030ca32611497c827"},
        {64, "51f0bebf7e3b9d92fc49741779363cfe"},
    };
    for (const Case& c : cases) {
        // 64 gives each prefix whole, 1 goes byte by byte, 7 makes pieces straddle block
        // boundaries, and 16 matches the block size.
        for (const size_t pieceSize : {size_t{64}, size_t{1}, size_t{7}, size_t{16}}) {
            EXPECT_EQ(Mac(c.length, pieceSize), c.mac) << c.length << " bytes in pieces of " << pieceSize;
        }
    }
}

TEST(AesCmacTest, EmptyUpdatesChangeNothing) {
    AesCmac context;
    AesCmacInit(context);
    AesCmacSetKey(context, Key.data());
    AesCmacUpdate(context, Message.data(), 0);
    AesCmacUpdate(context, Message.data(), 16);
    AesCmacUpdate(context, Message.data() + 16, 0);
    uint8_t mac[16];
    AesCmacFinal(mac, context);
    EXPECT_EQ(BytesToHex(mac, 16), "070a16b46b4d4144f79bdd9dd04a287c");
}
