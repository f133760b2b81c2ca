/*
 * Keeps the forwarder sockets in atomics and the three callbacks behind one mutex. Each Handle or
 * Send call copies its callback under the mutex and runs the copy after releasing it.
 */
#include "Gateway/GatewayLinks.h"

#include <atomic>
#include <mutex>

#include "Vdr/Logger.h"

namespace GatewayLinks {
namespace {

std::atomic<UdpSocket*> upstreamSocket{nullptr};
std::atomic<UdpSocket*> downstreamSocket{nullptr};

std::mutex callbackMutex;
FrameHandler frameHandler;
CloudSender cloudSender;
SpectralScanHandler spectralScanHandler;

template <typename Callback>
Callback Copy(const Callback& callback) {
    std::lock_guard<std::mutex> guard(callbackMutex);
    return callback;
}

template <typename Callback>
void Install(Callback& slot, Callback callback) {
    std::lock_guard<std::mutex> guard(callbackMutex);
    slot = std::move(callback);
}

}  // namespace

void SetForwarderSockets(UdpSocket* upstream, UdpSocket* downstream) {
    upstreamSocket = upstream;
    downstreamSocket = downstream;
}

UdpSocket* UpstreamSocket() { return upstreamSocket; }
UdpSocket* DownstreamSocket() { return downstreamSocket; }

void SetFrameHandler(FrameHandler handler) { Install(frameHandler, std::move(handler)); }

void HandleFrame(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    // The copy keeps the handler alive for this call even if SetFrameHandler replaces it
    // meanwhile.
    FrameHandler handler = Copy(frameHandler);
    if (!handler) {
        LOG_DEBUG("No uplink processing installed, frame dropped");
        return;
    }
    handler(frame, rxpk);
}

void SetCloudSender(CloudSender sender) { Install(cloudSender, std::move(sender)); }

bool SendCloudRequest(const std::string& request) {
    CloudSender sender = Copy(cloudSender);
    // An empty sender short-circuits to false without anything being called.
    return sender && sender(request);
}

void SetSpectralScanHandler(SpectralScanHandler handler) { Install(spectralScanHandler, std::move(handler)); }

bool HandleSpectralScan(uint64_t gatewayEui, uint32_t start, uint32_t stop, const std::string& result) {
    SpectralScanHandler handler = Copy(spectralScanHandler);
    return handler && handler(gatewayEui, start, stop, result);
}

}  // namespace GatewayLinks
