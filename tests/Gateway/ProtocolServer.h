#pragma once
// The server side of the packet-forwarder link for black-box tests: an
// upstream and a downstream socket on free loopback ports, installed as the
// forwarder sockets, each with a receive thread that hands every datagram to
// MessageProtocol the way the server's receive loops do. Frames that reach
// uplink processing are captured.

#include <rapidjson/document.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lora/ReceivedFrame.h"
#include "Utilities/UdpSocket.h"

class ProtocolServer {
public:
    struct CapturedFrame {
        Lora::ReceivedFrame frame;
        std::string rxpk;  // compact JSON handed with the frame
    };

    ProtocolServer();
    ~ProtocolServer();
    ProtocolServer(const ProtocolServer&) = delete;
    ProtocolServer& operator=(const ProtocolServer&) = delete;

    uint16_t UpstreamPort() const { return upstreamPort_; }
    uint16_t DownstreamPort() const { return downstreamPort_; }

    // Runs for every captured frame before it is stored; may throw a frame
    // rejection like uplink processing does.
    void OnFrame(std::function<void(const Lora::ReceivedFrame&)> check);

    // Waits until `count` datagrams in all have been processed; false on time-out.
    bool WaitProcessed(size_t count, uint32_t timeoutMs = 2000);
    std::vector<CapturedFrame> Frames() const;

private:
    void Serve(UdpSocket& socket);
    void Capture(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk);

    UdpSocket upstream_;
    UdpSocket downstream_;
    uint16_t upstreamPort_ = 0;
    uint16_t downstreamPort_ = 0;
    std::atomic<bool> stop_{false};

    mutable std::mutex mutex_;
    std::condition_variable processed_;
    size_t processedCount_ = 0;
    std::vector<CapturedFrame> frames_;
    std::function<void(const Lora::ReceivedFrame&)> check_;

    std::thread upstreamThread_;
    std::thread downstreamThread_;
};
