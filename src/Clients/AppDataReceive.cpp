#include "Clients/AppDataReceive.h"

#include <mutex>
#include <vector>

#include "Clients/ApplicationMessages.h"
#include "NetworkServer/ConfigurationValues.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Configuration.h"
#include "Utilities/Exception.h"
#include "Utilities/UdpSocket.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint16_t DefaultAppPortDown = 1786;
constexpr size_t MaximumDatagram = 16384;
constexpr size_t MinimumDatagram = 21;

uint16_t AppPortDown() {
    std::lock_guard<std::recursive_mutex> guard(ConfigurationMutex());
    return static_cast<uint16_t>(
        ConfigUnsigned(JsonMember(ConfigurationDocument(), "udp"), "appPortDown", DefaultAppPortDown));
}

void ReceiveUntilStopped(UdpSocket& socket) {
    // One byte more than a receive may fill, so the buffer, zeroed before each receive, always
    // ends in a zero byte.
    std::vector<uint8_t> buffer(MaximumDatagram + 1);
    while (!StopFlag.load()) {
        std::fill(buffer.begin(), buffer.end(), 0);
        int32_t length = socket.Receive(nullptr, buffer.data(), MaximumDatagram);
        // A negative length is skipped, and the loop then rechecks the stop flag.
        if (length < 0) continue;
        try {
            DispatchAppDatagram(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length)));
        } catch (const std::exception& e) {
            LOG_ERROR("AppDataReceive Msg exception : %s", e.what());
        }
    }
}

}  // namespace

UdpSocket& AppDataDownSocket() {
    static UdpSocket socket;
    return socket;
}

bool DispatchAppDatagram(const std::string& datagram) {
    // Example: a 20-byte datagram is refused with false, and one of 21 bytes is passed on.
    if (datagram.size() < MinimumDatagram) return false;
    std::string::size_type blank = datagram.find(' ');
    if (blank == std::string::npos)
        HandleAppMessage(datagram, std::string());
    else
        HandleAppMessage(datagram.substr(0, blank), datagram.substr(blank + 1));
    return true;
}

void* AppDataReceive(void*) {
    RunningThread running;
    uint16_t port = AppPortDown();
    LOG_DEBUG("AppData thread started");
    UdpSocket& socket = AppDataDownSocket();
    // Registers the stop flag's descriptor with the socket once, before any open, so it stays in
    // place across reopens.
    socket.SetWakeDescriptors(StopFlag.Descriptor());
    while (!StopFlag.load()) {
        if (!socket.Open(port, 0, "127.0.0.1")) {
            LOG_ERROR("Failed to open appDataDown socket");
            SleepUnlessStopped(5000);
            continue;
        }
        try {
            ReceiveUntilStopped(socket);
        } catch (const Exception& e) {
            LOG_ERROR("%s", e.ThreadText("AppDataReceive Msg exception : ").c_str());
            socket.Close();
            SleepUnlessStopped(1000);
        }
    }
    socket.Close();
    return nullptr;
}
