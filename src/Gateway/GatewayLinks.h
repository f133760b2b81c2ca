#pragma once
// The calls the gateway side makes into parts of the server that are built
// above it: the runtime installs them at start-up, before the receive loops
// run; tests install their own. Every function is thread-safe. A callback runs
// on the caller's thread, on a copy taken at the call: installing another one
// does not wait for calls of the old one that are under way.

#include <rapidjson/document.h>

#include <cstdint>
#include <functional>
#include <string>

class UdpSocket;
namespace Lora {
class ReceivedFrame;
}

namespace GatewayLinks {

// The two packet-forwarder sockets that the receive loops own. PUSH_ACK goes
// out on the upstream socket; PULL_ACK, PULL_RESP and every other datagram to
// a forwarder on the downstream socket. The sockets must outlive their use;
// null uninstalls. Until installed, sends are dropped as failed sends.
void SetForwarderSockets(UdpSocket* upstream, UdpSocket* downstream);
UdpSocket* UpstreamSocket();
UdpSocket* DownstreamSocket();

// Uplink processing of one received frame with its `rxpk` object (the
// runtime wires it to ProcessReceivedFrame). May throw
// Lora::ReceivedFrame::MessageRejectException to refuse the frame; other
// exceptions pass up to the receive worker.
using FrameHandler = std::function<void(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk)>;
void SetFrameHandler(FrameHandler handler);
// Hands the frame on; without a handler the frame is dropped with a DEBUG line.
void HandleFrame(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

// Sends one request (compact JSON text) to the cloud connector; true when the
// datagram went. Without a sender every request counts as failed.
using CloudSender = std::function<bool(const std::string& request)>;
void SetCloudSender(CloudSender sender);
bool SendCloudRequest(const std::string& request);

// Takes a gateway's spectral-scan result for the range [start, stop] (compact
// JSON text of the `spectral_scan` object); true when it matched the range
// being scanned and was passed on. Without a handler every result is invalid.
using SpectralScanHandler =
    std::function<bool(uint64_t gatewayEui, uint32_t start, uint32_t stop, const std::string& result)>;
void SetSpectralScanHandler(SpectralScanHandler handler);
bool HandleSpectralScan(uint64_t gatewayEui, uint32_t start, uint32_t stop, const std::string& result);

}  // namespace GatewayLinks
