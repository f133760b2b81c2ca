#pragma once
// The one message form of the redundancy link between primary and secondary,
// always sent whole (16408 bytes, numbers little-endian):
//   0 type (4) | 4 zero (4) | 8 value (8) | 16 length (8) | 24 data (16384)
// The meaning of value, length and data depends on the type. During a
// database transfer the receiver answers every header and frame with an
// 8-byte echo of its value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class RedundancyMessageType : uint32_t {
    DbFrame = 0,
    MachineInfoRequest = 1,
    MachineInfoAnswer = 2,
    Heartbeat = 3,
    HeartbeatAck = 4,
    FailoverNotice = 6,
    DbUpdateRequest = 7,
    DbSyncNotRequired = 8,
    DbSyncRequest = 9,
    DbHeader = 10,
    ForceFailover = 13,
    KeepFailover = 14,
    StopFailover = 15,
};

struct RedundancyMessage {
    static constexpr size_t HeaderSize = 24;
    static constexpr size_t DataSize = 16384;
    static constexpr size_t WireSize = HeaderSize + DataSize;
    static constexpr size_t EchoSize = 8;

    RedundancyMessageType type = RedundancyMessageType::DbFrame;
    uint64_t value = 0;
    uint64_t length = 0;
    // On the heap: the redundancy thread has a small stack on the gateway.
    std::vector<uint8_t> data = std::vector<uint8_t>(DataSize, 0);

    // Every field zero.
    void Clear();
    // A message of `type` with every other field zero.
    static RedundancyMessage Of(RedundancyMessageType type, uint64_t value = 0);
    // `text` into data (cut to leave a terminating zero), length unchanged.
    void SetText(const std::string& text);
    // The data up to its first zero byte.
    std::string Text() const;

    std::vector<uint8_t> Encode() const;
    // Nothing for a datagram that is not a whole message, whose type is
    // unknown, or a frame whose length exceeds the data field.
    static std::optional<RedundancyMessage> Decode(const uint8_t* bytes, size_t size);
};

bool IsKnownRedundancyMessageType(uint32_t type);

std::vector<uint8_t> EncodeEcho(uint64_t value);
// Nothing unless `size` is exactly the echo size.
std::optional<uint64_t> DecodeEcho(const uint8_t* bytes, size_t size);
