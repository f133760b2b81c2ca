/*
 * Sorts a datagram from the peer by trying an echo first and then a whole message, each of which
 * needs its exact size. Anything else yields Nothing and a warning.
 */
#include "Redundancy/RedundancyLink.h"

#include <optional>
#include <utility>

#include "Vdr/Logger.h"

RedundancyLink::Arrival RedundancyLink::Read(const uint8_t* bytes, size_t size) {
    Arrival arrival;
    if (std::optional<uint64_t> echo = DecodeEcho(bytes, size)) {
        arrival.kind = Arrival::Kind::Echo;
        arrival.echo = *echo;
        return arrival;
    }
    if (std::optional<RedundancyMessage> message = RedundancyMessage::Decode(bytes, size)) {
        arrival.kind = Arrival::Kind::Message;
        arrival.message = std::move(*message);
        return arrival;
    }
    LOG_WARNING("Redundancy message dropped: %zu bytes, unknown type or length beyond its data", size);
    return arrival;
}
