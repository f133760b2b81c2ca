#include "Console/Listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Console/CommandChannel.h"
#include "Console/Replies.h"
#include "Utilities/FileReplace.h"
#include "Utilities/Time.h"

namespace Console {

std::string Cell(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string RightCell(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string Decimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

void WriteListingText(const std::string& text) { Channel().Write(text); }

void PauseListing() { SleepMs(1); }

namespace {

// File text is written in pieces of about this size.
constexpr size_t FileWriteBytes = 65536;

// The kernel's state is read where the kernel shows it (no platform file).
// The receive buffer of a socket by default, and the size taken when the
// system's value is missing or out of these bounds.
const char* const ReceiveBufferDefaultPath = "/proc/sys/net/core/rmem_default";
// The system's table of UDP sockets: a header line, then one line per socket
// with its local address as the raw IPv4 word and the port in hex, and its
// queues ("tx_queue:rx_queue", hex bytes of room).
const char* const UdpSocketTablePath = "/proc/net/udp";
constexpr uint32_t FallbackReceiveBuffer = 212992;
constexpr uint32_t SmallestReceiveBuffer = 4096;
constexpr uint32_t LargestReceiveBuffer = 64 * 1024 * 1024;

// A datagram takes in a receive buffer a block for its bytes and headers,
// the kernel's small head of 576 bytes when they fit it, else a power of two,
// and the socket buffer beside it (Linux 6 on 64 bits, measured: 832 bytes for
// a datagram of up to 197 bytes, 1,280 up to 645 bytes, 2,304 for 1,024; a
// 32-bit kernel takes less).
constexpr size_t DatagramHeaderBytes = 379;
constexpr uint64_t SmallHeadBytes = 576;
constexpr uint64_t SmallestPowerBlock = 1024;
constexpr uint64_t SocketBufferBytes = 256;

uint64_t DatagramRoom(size_t bytes) {
    const uint64_t needed = bytes + DatagramHeaderBytes;
    if (needed <= SmallHeadBytes) return SmallHeadBytes + SocketBufferBytes;
    uint64_t block = SmallestPowerBlock;
    while (block < needed) block *= 2;
    return block + SocketBufferBytes;
}

// Room sent between two looks at the client: an eighth of the buffer.
constexpr uint32_t BurstShare = 8;

}  // namespace

uint32_t ListingPace::DefaultReceiveBuffer() {
    std::ifstream file(ReceiveBufferDefaultPath);
    uint64_t bytes = 0;
    if (!(file >> bytes) || bytes < SmallestReceiveBuffer || bytes > LargestReceiveBuffer)
        return FallbackReceiveBuffer;
    return static_cast<uint32_t>(bytes);
}

uint64_t ListingPace::Room(size_t bytes) {
    const size_t whole = bytes / CommandChannel::DatagramLimit;
    const size_t rest = bytes % CommandChannel::DatagramLimit;
    return whole * DatagramRoom(CommandChannel::DatagramLimit) + (rest > 0 ? DatagramRoom(rest) : 0);
}

bool ListingPace::QueuedAt(const sockaddr_in& address, uint64_t& queued) {
    std::ifstream table(UdpSocketTablePath);
    std::string line;
    std::getline(table, line);  // the header
    bool listed = false;
    queued = 0;
    while (std::getline(table, line)) {
        unsigned int word = 0;
        unsigned int port = 0;
        unsigned int received = 0;
        if (std::sscanf(line.c_str(), " %*u: %8X:%4X %*8X:%*4X %*2X %*8X:%8X", &word, &port, &received) != 3)
            continue;
        const bool bound = word == address.sin_addr.s_addr || word == INADDR_ANY;
        if (!bound || port != ntohs(address.sin_port)) continue;
        listed = true;
        if (received > queued) queued = received;
    }
    return listed;
}

ListingPace::ListingPace() : buffer_(DefaultReceiveBuffer()), dueUs_(MonotonicUs()) {
    burst_ = buffer_ / BurstShare;
    // What a client stopped ClientStopMs finds: that many ms at the pace,
    // and the burst sent before the pause that started its stop.
    roomPerMs_ = (buffer_ - burst_) / ClientStopMs;
}

void ListingPace::Sent(size_t bytes) {
    if (!Channel().remote.load()) return;
    pending_ += Room(bytes);
    if (pending_ < burst_) return;
    const uint64_t room = pending_;
    pending_ = 0;
    if (watching_) watching_ = WaitForClient();
    if (!watching_) KeepTimePace(room);
}

bool ListingPace::WaitForClient() {
    const sockaddr_in peer = Channel().remotePeer;
    uint64_t queued = 0;
    uint64_t least = UINT64_MAX;
    uint64_t lastReadMs = MonotonicMs();
    for (;;) {
        const uint64_t nowMs = MonotonicMs();
        // The system's table is read a page at a time, each page found again
        // by its count of sockets: one closed meanwhile hides a socket listed
        // after it from that look. So a look that misses the client only
        // waits on; nothing is sent meanwhile, so a queue that shrank is a
        // client that reads, however slowly.
        if (QueuedAt(peer, queued)) {
            if (queued <= buffer_ / 2) return true;
            if (queued < least) {
                least = queued;
                lastReadMs = nowMs;
            }
        }
        if (nowMs - lastReadMs >= ClientWaitMs) return false;
        SleepMs(1);
    }
}

void ListingPace::KeepTimePace(uint64_t room) {
    dueUs_ += room * 1000 / roomPerMs_;
    const uint64_t nowUs = MonotonicUs();
    // Behind by more than a sleep's rounding: go on from now, never faster.
    if (nowUs > dueUs_ + 1000) dueUs_ = nowUs;
    if (dueUs_ > nowUs) SleepMs(static_cast<uint32_t>((dueUs_ - nowUs + 999) / 1000));
}

JsonArrayWriter::JsonArrayWriter(const ListingTarget& target, Pacing pacing) : target_(target), pacing_(pacing) {
    if (target_.form == ListingForm::JsonFile) {
        // Emptied only once it is known to be a regular file.
        opening_ = OpenRegularFile(target_.path, O_WRONLY | O_CREAT, 0666, descriptor_);
        failed_ = Opened() && ftruncate(descriptor_, 0) != 0;
    }
    Put("[");
}

JsonArrayWriter::~JsonArrayWriter() {
    if (descriptor_ >= 0) close(descriptor_);
}

void JsonArrayWriter::Add(const Json::Value& object) {
    if (count_ > 0) Put(",");
    Put(CompactText(object));
    ++count_;
}

void JsonArrayWriter::Finish() {
    Put("]\r\n");
    if (target_.form != ListingForm::JsonFile) return;
    if (opening_ == FileOpening::NotRegular) {
        ReplyFail("Unable to write file '" + target_.path + "': not a regular file");
        return;
    }
    bool written = Opened() && Flush();
    if (descriptor_ >= 0 && close(descriptor_) != 0) written = false;
    descriptor_ = -1;
    if (written)
        ReplySuccess();
    else
        ReplyFail("Unable to write file '" + target_.path + "'");
}

void JsonArrayWriter::Put(const std::string& text) {
    if (target_.form != ListingForm::JsonFile) {
        Channel().Write(text);
        if (pacing_ == Pacing::ByBytes) pace_.Sent(text.size());
        return;
    }
    if (!Opened()) return;
    pending_ += text;
    if (pending_.size() >= FileWriteBytes) Flush();
}

bool JsonArrayWriter::Flush() {
    if (!failed_ && WriteAll(descriptor_, pending_.data(), pending_.size()) != 0) failed_ = true;
    pending_.clear();
    return !failed_;
}

}  // namespace Console
