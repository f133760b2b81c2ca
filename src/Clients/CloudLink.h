#pragma once
// The datagram link to the local cloud connector: the cloud socket (bound to
// 127.0.0.1 on a port the system chooses) and the queue of requests waiting
// to go out. OrrinThread opens and closes the socket and alone drains the
// queue; any thread may queue a request or send one directly. Requests are
// compact JSON texts, one datagram each, to 127.0.0.1 at the `udp` section's
// `orrinPort`. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

namespace CloudLink {

// One queued request: the datagram text and the request's path.
struct QueuedRequest {
    std::string text;
    std::string path;
};

// Opens the socket, sending to 127.0.0.1:`destinationPort` from now on;
// false (socket closed) when it cannot be bound.
bool Open(uint16_t destinationPort);
// Closes the socket; later sends fail until it is opened again.
void Close();

// Sends `text` as one datagram; false when the socket is closed, the text
// does not fit one datagram or the send failed.
bool Send(const std::string& text);

// Appends a request to the queue.
void Queue(std::string text, std::string path);
// Takes the oldest queued request into `out`; false when the queue is empty.
bool Take(QueuedRequest& out);
size_t QueuedCount();
// Drops every queued request (tests).
void ClearQueue();

}  // namespace CloudLink
