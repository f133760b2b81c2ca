#pragma once
// The datagram link to the local cloud connector: the cloud socket (bound to
// 127.0.0.1 on a port the system chooses) and the queue of requests waiting
// to go out. OrrinThread opens and closes the socket and alone drains the
// queue; any thread may queue a request or send one directly. Requests are
// compact JSON texts, one datagram each, to 127.0.0.1 at the `udp` section's
// `orrinPort` (read when the socket opens). Thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>

namespace CloudLink {

// One queued request: the datagram text and the request's path.
struct QueuedRequest {
    std::string text;
    std::string path;
};

// Opens the socket unless it is open; false when it cannot be bound.
bool Open();
// Closes the socket.
void Close();

// Sends `text` as one datagram, opening the socket first when it is closed
// (a report made before OrrinThread has opened it still goes out); false
// when it cannot be opened, the text does not fit one datagram or the send
// failed.
bool Send(const std::string& text);

// Appends a request to the queue.
void Queue(std::string text, std::string path);
// Takes the oldest queued request into `out`; false when the queue is empty.
bool Take(QueuedRequest& out);
// Readable while a request is queued (-1 when the system gave no descriptor).
int32_t QueueDescriptor();
size_t QueuedCount();
// Drops every queued request (tests).
void ClearQueue();

}  // namespace CloudLink
