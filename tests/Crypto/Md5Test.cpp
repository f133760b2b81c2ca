/*
 * Checks the MD5 hex helpers: Md5Hex against a fixed suite of strings, and Md5FileHex against the
 * in-memory digest of the same bytes. A missing file yields an empty string.
 */
#include "Crypto/Md5.h"

#include <gtest/gtest.h>

#include "Support/TempDir.h"

namespace {

// The test suite of RFC 1321, appendix A.5.
TEST(Md5Test, MatchesTheRfcTestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases) EXPECT_EQ(Md5Hex(c.text), c.digest) << c.text;
}

TEST(Md5Test, FileDigestEqualsTheBytesDigestAndIsEmptyWithoutAFile) {
    TempDir folder;
    std::string bytes(40000, '\0');
    // Byte i is i*7 truncated to 8 bits, so for example i=37 gives 3, and zero bytes occur inside
    // the text.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::string path = folder.Write("file", bytes);
    EXPECT_EQ(Md5FileHex(path), Md5Hex(bytes));
    // The missing file gives an empty string rather than a digest.
    EXPECT_EQ(Md5FileHex(folder.Path() + "/missing"), "");
}

}  // namespace
