/*
 * Runs the server end of the packet-forwarder link inside the test process. Two loopback UDP
 * sockets are bound to kernel-chosen ports and registered with GatewayLinks as the forwarder
 * sockets, and each is drained by its own thread that feeds every datagram through
 * MessageProtocol. A frame handler registered with GatewayLinks routes frames to Capture, which
 * runs the optional check and then stores the frame with its rxpk text. Every datagram raises a
 * counter under mutex_, so WaitProcessed can block until a given total is reached. Frames returns
 * a copy taken under the same lock.
 */
#include "ProtocolServer.h"

#include <arpa/inet.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sys/socket.h>

#include <chrono>
#include <stdexcept>

#include "Gateway/GatewayLinks.h"
#include "Gateway/MessageProtocol.h"
#include "Vdr/Logger.h"

namespace {

// The sockets are opened with port 0, so the port the kernel actually bound is read back here.
uint16_t LocalPort(const UdpSocket& socket) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket.Descriptor(), reinterpret_cast<sockaddr*>(&local), &length);
    return ntohs(local.sin_port);
}

}  // namespace

ProtocolServer::ProtocolServer() {
    if (!upstream_.Open(0, 0, "127.0.0.1") || !downstream_.Open(0, 0, "127.0.0.1"))
        throw std::runtime_error("protocol server: cannot open sockets");
    upstreamPort_ = LocalPort(upstream_);
    downstreamPort_ = LocalPort(downstream_);
    GatewayLinks::SetForwarderSockets(&upstream_, &downstream_);
    GatewayLinks::SetFrameHandler(
        [this](Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) { Capture(frame, rxpk); });
    // The threads start last, so the first datagram already finds the sockets and the frame
    // handler registered.
    upstreamThread_ = std::thread([this] { Serve(upstream_); });
    downstreamThread_ = std::thread([this] { Serve(downstream_); });
}

ProtocolServer::~ProtocolServer() {
    stop_ = true;
    // Both threads are joined before the handler is removed, so no Capture call can run on a
    // server being destroyed.
    upstreamThread_.join();
    downstreamThread_.join();
    GatewayLinks::SetFrameHandler(nullptr);
    GatewayLinks::SetForwarderSockets(nullptr, nullptr);
}

void ProtocolServer::OnFrame(std::function<void(const Lora::ReceivedFrame&)> check) {
    std::lock_guard<std::mutex> guard(mutex_);
    check_ = std::move(check);
}

void ProtocolServer::Serve(UdpSocket& socket) {
    // The extra byte leaves room for the terminating zero written after the payload.
    std::vector<uint8_t> buffer(16384 + 1);
    while (!stop_) {
        sockaddr_in from{};
        uint64_t arrivalMs = 0;
        const int32_t length = socket.Receive(&from, buffer.data(), buffer.size() - 1, &arrivalMs);
        // A negative result is neither processed nor counted.
        if (length < 0) continue;
        buffer[static_cast<size_t>(length)] = 0;
        try {
            MessageProtocol(buffer.data(), buffer.data() + length, &from, arrivalMs).ProcessDatagram();
        } catch (const MessageProtocol::SyntaxError& error) {
            LOG_INFO("Message Protocol syntax error %s", error.what());
        }
        // This is reached after a syntax error as well, so WaitProcessed counts every datagram
        // received.
        std::lock_guard<std::mutex> guard(mutex_);
        ++processedCount_;
        processed_.notify_all();
    }
}

void ProtocolServer::Capture(Lora::ReceivedFrame& frame, const rapidjson::Value& rxpk) {
    // The check is copied under the lock and called outside it. A check that throws therefore
    // holds no lock, and the frame is not stored.
    std::function<void(const Lora::ReceivedFrame&)> check;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        check = check_;
    }
    if (check) check(frame);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    rxpk.Accept(writer);
    std::lock_guard<std::mutex> guard(mutex_);
    frames_.push_back({frame, text.GetString()});
}

bool ProtocolServer::WaitProcessed(size_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return processed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return processedCount_ >= count; });
}

std::vector<ProtocolServer::CapturedFrame> ProtocolServer::Frames() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return frames_;
}
