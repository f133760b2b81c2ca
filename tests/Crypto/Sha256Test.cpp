#include <gtest/gtest.h>

#include <string>

#include "Crypto/Sha256.h"

namespace {

std::string DigestOf(const std::string& text) { return Sha256Hex(text.data(), text.data() + text.size()); }

}  // namespace

TEST(Sha256Test, Fips180VectorsAndPaddingEdges) {
    struct Case {
        std::string message;
        const char* digest;
    };
    // The first four are the FIPS 180-4 examples. The padding edges (a 55-byte
    // message pads within its block, 56 and 63 spill the length into a second
    // one, 64 and 65 span two blocks) were computed once with Python's hashlib:
    //   import hashlib
    //   for n in (55, 56, 63, 64, 65): print(n, hashlib.sha256(b"a" * n).hexdigest())
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
         "nopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DigestOf(c.message), c.digest) << c.message.size() << " bytes";
    }
}

TEST(Sha256Test, BinaryDigestMatchesHexText) {
    const std::string text = "abc";
    uint8_t digest[32];
    Sha256(text.data(), text.data() + text.size(), digest);
    EXPECT_EQ(digest[0], 0xBA);
    EXPECT_EQ(digest[31], 0xAD);
    EXPECT_EQ(Sha256Hex(nullptr, nullptr), DigestOf(""));
}
