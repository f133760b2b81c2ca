// The roads of MQTT messages and application-data datagrams: a datagram on
// the application-data downlink port (topic, blank, payload) or an MQTT
// message on a device's "down" or "clear" topic, through DispatchAppMessage
// into the device's queue and the downlink_queue table; and a cloud
// connector's answer on "lora/orrin" into the profile lists, their tables,
// the join-request filters and the device list.
//
// Input: one mode byte, then
//   mode & 1 == 0: the datagram as it arrives on the port;
//   mode & 9 == 1: the payload of an MQTT message to one of the fixture's
//     devices (mode bit 1), on its "down" topic or (mode bit 2) "clear";
//     an uplink of that device follows, so that what was queued goes into a
//     downlink frame;
//   mode & 9 == 9: the payload of an MQTT message on "lora/orrin"; what it
//     changed is put back afterwards.
//
// Exception is the failure the callers log and go on from; any other escape
// (the callers would only log it, after the message was handled half) or a
// sanitizer report is a fault.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Clients/AppDataReceive.h"
#include "Clients/ApplicationMessages.h"
#include "FuzzFixture.h"
#include "Utilities/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz::Initialise();
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if ((mode & 1) == 0) {
            DispatchAppDatagram(text);
        } else if ((mode & 8) != 0) {
            HandleAppMessage("lora/orrin", text);
            Fuzz::UndoCloudAnswers();
        } else {
            const Fuzz::TestDevice& device = Fuzz::Device((mode >> 1) & 1);
            const std::string topic = std::string("lora/") + device.devEui + ((mode & 4) ? "/clear" : "/down");
            HandleAppMessage(topic, text);
            Fuzz::DeliverUplink((mode >> 1) & 1);
        }
    } catch (const Exception&) {
    }
    Fuzz::Settle();
    return 0;
}
