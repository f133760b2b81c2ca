#pragma once
// Byte records of a fixed capacity N: `length` valid bytes out of `bytes`.
// DataRecordFL keeps its length at N (EUIs, keys); DataRecordVL holds 0..N
// bytes (frames, payloads, MAC-command buffers) and cuts longer input off.
// Plain copyable values.

#include <cstddef>
#include <cstdint>
#include <cstring>

template <size_t N>
class DataRecord {
    static_assert(N <= 0xFFFF, "the length is 16-bit");

public:
    static constexpr size_t Capacity = N;

    uint16_t length = static_cast<uint16_t>(N);
    uint8_t bytes[N] = {};

    DataRecord() = default;
    DataRecord(const DataRecord&) = default;
    DataRecord& operator=(const DataRecord&) = default;
    virtual ~DataRecord() = default;
};

// Equal when the lengths and the valid bytes are equal.
template <size_t N, size_t M>
bool operator==(const DataRecord<N>& a, const DataRecord<M>& b) {
    return a.length == b.length && memcmp(a.bytes, b.bytes, a.length) == 0;
}

template <size_t N, size_t M>
bool operator!=(const DataRecord<N>& a, const DataRecord<M>& b) {
    return !(a == b);
}

template <size_t N>
class DataRecordFL : public DataRecord<N> {
public:
    DataRecordFL() = default;
    // Copies min(count, N) bytes; the bytes not given stay zero.
    DataRecordFL(const uint8_t* source, size_t count) { Assign(source, count); }

    void Assign(const uint8_t* source, size_t count) {
        const size_t kept = count < N ? count : N;
        memset(this->bytes, 0, N);
        if (kept > 0) {
            memcpy(this->bytes, source, kept);
        }
        this->length = static_cast<uint16_t>(N);
    }
};

template <size_t N>
class DataRecordVL : public DataRecord<N> {
public:
    DataRecordVL() { this->length = 0; }
    // Holds the first min(count, N) bytes of `source`.
    DataRecordVL(const uint8_t* source, size_t count) { Assign(source, count); }

    // Zeroes the N bytes, then holds the first min(count, N) bytes of `source`.
    void Assign(const uint8_t* source, size_t count) {
        const size_t kept = count < N ? count : N;
        memset(this->bytes, 0, N);
        if (kept > 0) {
            memcpy(this->bytes, source, kept);
        }
        this->length = static_cast<uint16_t>(kept);
    }

    // The valid bytes of any other record, cut to N.
    template <size_t M>
    void Assign(const DataRecord<M>& source) {
        Assign(source.bytes, source.length);
    }
};
