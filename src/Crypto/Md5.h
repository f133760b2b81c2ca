#pragma once
// MD5 (RFC 1321), used only as the checksum of a database transfer between
// the two nodes of a redundant pair, as md5sum prints it. Not for security.

#include <cstdint>
#include <cstdio>
#include <string>

class Md5 {
public:
    Md5();
    void Update(const void* data, size_t length);
    // The digest as 32 lower-case hex digits; the object is spent afterwards.
    std::string FinishHex();

private:
    void Transform(const uint8_t* block);

    uint32_t state_[4];
    uint64_t bitCount_ = 0;
    uint8_t buffer_[64] = {};
};

// The digest of a text as 32 lower-case hex digits.
std::string Md5Hex(const std::string& bytes);
// The digest of a file's bytes; empty when the file cannot be read.
std::string Md5FileHex(const std::string& path);
