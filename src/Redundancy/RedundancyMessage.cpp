/*
 * Builds the fixed-size wire form of redundancy messages and of bare echoes. A message is a
 * header, holding the type as 4 little-endian bytes at offset 0, the value as 8 at offset 8 and
 * the length as 8 at offset 16, followed by DataSize data bytes at HeaderSize. Decode accepts only
 * datagrams of exactly WireSize with a known type, and a DbFrame only when its length fits in
 * data. Text carried in data ends at its first zero byte.
 */
#include "Redundancy/RedundancyMessage.h"

#include <algorithm>

namespace {

void PutLittleEndian(uint8_t* out, uint64_t value, size_t bytes) {
    // Byte i holds bits 8i to 8i+7. For example, 0x0102 written over 4 bytes gives 02 01 00 00.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t GetLittleEndian(const uint8_t* in, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(in[i]) << (8 * i);
    return value;
}

}  // namespace

// Resets every field, data included, to its default.
void RedundancyMessage::Clear() { *this = RedundancyMessage(); }

RedundancyMessage RedundancyMessage::Of(RedundancyMessageType type, uint64_t value) {
    RedundancyMessage message;
    message.type = type;
    message.value = value;
    return message;
}

void RedundancyMessage::SetText(const std::string& text) {
    std::fill(data.begin(), data.end(), 0);
    // The zero fill comes first, and at most DataSize-1 bytes are copied, so at least one zero
    // byte always ends the text; longer text is cut off.
    std::copy_n(text.begin(), std::min(text.size(), DataSize - 1), data.begin());
}

std::string RedundancyMessage::Text() const {
    // Data without any zero byte reads as the whole array.
    auto end = std::find(data.begin(), data.end(), 0);
    return std::string(data.begin(), end);
}

std::vector<uint8_t> RedundancyMessage::Encode() const {
    // Bytes 4 to 7, between the type and the value, stay zero.
    std::vector<uint8_t> bytes(WireSize, 0);
    PutLittleEndian(&bytes[0], static_cast<uint32_t>(type), 4);
    PutLittleEndian(&bytes[8], value, 8);
    PutLittleEndian(&bytes[16], length, 8);
    std::copy(data.begin(), data.end(), bytes.begin() + HeaderSize);
    return bytes;
}

std::optional<RedundancyMessage> RedundancyMessage::Decode(const uint8_t* bytes, size_t size) {
    // A null buffer and every other size are refused, the echo size included.
    if (bytes == nullptr || size != WireSize) return std::nullopt;
    const uint32_t type = static_cast<uint32_t>(GetLittleEndian(bytes, 4));
    // An unknown type is refused before any other field is read.
    if (!IsKnownRedundancyMessageType(type)) return std::nullopt;
    RedundancyMessage message;
    message.type = static_cast<RedundancyMessageType>(type);
    message.value = GetLittleEndian(bytes + 8, 8);
    message.length = GetLittleEndian(bytes + 16, 8);
    // A frame's length counts its bytes in data (a header's is the file size).
    if (message.type == RedundancyMessageType::DbFrame && message.length > DataSize) return std::nullopt;
    std::copy_n(bytes + HeaderSize, DataSize, message.data.begin());
    return message;
}

bool IsKnownRedundancyMessageType(uint32_t type) {
    // A value that names none of the listed enumerators falls through the switch to false.
    switch (static_cast<RedundancyMessageType>(type)) {
        case RedundancyMessageType::DbFrame:
        case RedundancyMessageType::MachineInfoRequest:
        case RedundancyMessageType::MachineInfoAnswer:
        case RedundancyMessageType::Heartbeat:
        case RedundancyMessageType::HeartbeatAck:
        case RedundancyMessageType::FailoverNotice:
        case RedundancyMessageType::DbUpdateRequest:
        case RedundancyMessageType::DbSyncNotRequired:
        case RedundancyMessageType::DbSyncRequest:
        case RedundancyMessageType::DbHeader:
        case RedundancyMessageType::ForceFailover:
        case RedundancyMessageType::KeepFailover:
        case RedundancyMessageType::StopFailover:
            return true;
    }
    return false;
}

std::vector<uint8_t> EncodeEcho(uint64_t value) {
    // An echo is nothing but the value in EchoSize little-endian bytes, with no type field.
    std::vector<uint8_t> bytes(RedundancyMessage::EchoSize);
    PutLittleEndian(bytes.data(), value, RedundancyMessage::EchoSize);
    return bytes;
}

std::optional<uint64_t> DecodeEcho(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size != RedundancyMessage::EchoSize) return std::nullopt;
    return GetLittleEndian(bytes, RedundancyMessage::EchoSize);
}
