/*
 * Reads and writes unsigned integers of 2, 4 or 8 bytes in little- or big-endian order, plus
 * big-endian reads and capped writes of any length. Each write returns the pointer past its last
 * byte, so calls can be chained to lay out consecutive fields.
 */
#include "Utilities/ByteOrder.h"

namespace {

uint64_t ReadLittleEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    // Walks from the last byte down so the highest-addressed byte ends most significant: {0x34,
    // 0x12} gives 0x1234.
    for (size_t i = count; i > 0; --i) {
        value = (value << 8) | bytes[i - 1];
    }
    return value;
}

uint8_t* WriteLittleEndian(uint8_t* out, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out + count;
}

uint8_t* WriteBigEndian(uint8_t* out, uint64_t value, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        // Byte i of the value goes to the mirrored slot: 0x1234 with count 2 writes out[1]=0x34
        // and out[0]=0x12.
        out[count - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out + count;
}

}  // namespace

uint16_t ReadU16LittleEndian(const uint8_t* bytes) { return static_cast<uint16_t>(ReadLittleEndian(bytes, 2)); }
uint32_t ReadU32LittleEndian(const uint8_t* bytes) { return static_cast<uint32_t>(ReadLittleEndian(bytes, 4)); }
uint64_t ReadU64LittleEndian(const uint8_t* bytes) { return ReadLittleEndian(bytes, 8); }
uint16_t ReadU16BigEndian(const uint8_t* bytes) { return static_cast<uint16_t>(BytesToU64BigEndian(bytes, 2)); }
uint32_t ReadU32BigEndian(const uint8_t* bytes) { return static_cast<uint32_t>(BytesToU64BigEndian(bytes, 4)); }
uint64_t ReadU64BigEndian(const uint8_t* bytes) { return BytesToU64BigEndian(bytes, 8); }

uint8_t* WriteU16LittleEndian(uint8_t* out, uint16_t value) { return WriteLittleEndian(out, value, 2); }
uint8_t* WriteU32LittleEndian(uint8_t* out, uint32_t value) { return WriteLittleEndian(out, value, 4); }
uint8_t* WriteU64LittleEndian(uint8_t* out, uint64_t value) { return WriteLittleEndian(out, value, 8); }
uint8_t* WriteU16BigEndian(uint8_t* out, uint16_t value) { return WriteBigEndian(out, value, 2); }
uint8_t* WriteU32BigEndian(uint8_t* out, uint32_t value) { return WriteBigEndian(out, value, 4); }
uint8_t* WriteU64BigEndian(uint8_t* out, uint64_t value) { return WriteBigEndian(out, value, 8); }

void U64ToBytesLittleEndian(uint64_t value, size_t count, uint8_t* out) {
    // Count is capped at 8, so no more than 8 bytes are written; a smaller count writes only the
    // value's low bytes.
    WriteLittleEndian(out, value, count > 8 ? 8 : count);
}

void U64ToBytesBigEndian(uint64_t value, size_t count, uint8_t* out) {
    WriteBigEndian(out, value, count > 8 ? 8 : count);
}

uint64_t BytesToU64BigEndian(const uint8_t* bytes, size_t length) {
    uint64_t value = 0;
    // Each byte shifts earlier ones up, so with length above 8 only the last 8 bytes remain, and
    // length 0 returns 0.
    for (size_t i = 0; i < length; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}
