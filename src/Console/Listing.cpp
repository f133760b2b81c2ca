#include "Console/Listing.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>

#include "Console/CommandChannel.h"
#include "Console/Replies.h"
#include "Utilities/FileReplace.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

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

namespace {

// File text is written in pieces of about this size.
constexpr size_t FileWriteBytes = 65536;

// The kernel's state is read where the kernel shows it (no platform file).
// The receive buffer of a socket by default, and the size taken when the
// system's value is missing or out of these bounds.
const char* const ReceiveBufferDefaultPath = "/proc/sys/net/core/rmem_default";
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

// A client given up: since when it read nothing, and what its queue held at
// the last look.
struct StoppedClient {
    SocketAddress peer;
    uint64_t queued;
    uint64_t lastReadMs;
};

// The clients given up, the one given up last at the back.
class StoppedClients {
public:
    // The client's record, taken out of the list; none when it is not there.
    std::optional<StoppedClient> Take(const SocketAddress& peer) {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto it = clients_.begin(); it != clients_.end(); ++it) {
            if (!(it->peer == peer)) continue;
            const StoppedClient client = *it;
            clients_.erase(it);
            return client;
        }
        return std::nullopt;
    }
    void Keep(const StoppedClient& client) {
        std::lock_guard<std::mutex> guard(mutex_);
        if (clients_.size() >= ListingPace::StoppedClientsKept) clients_.pop_front();
        clients_.push_back(client);
    }

private:
    std::mutex mutex_;
    std::deque<StoppedClient> clients_;
};

StoppedClients& GivenUpClients() {
    static StoppedClients clients;
    return clients;
}

// A look at the system's tables may miss a socket they list
// (UdpReceiveQueue): a client is taken for gone only after this many looks in
// a row missed it.
constexpr uint32_t MissedLooksForGone = 2;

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

ListingPace::ListingPace() : buffer_(DefaultReceiveBuffer()), dueUs_(MonotonicUs()) {
    burst_ = buffer_ / BurstShare;
    // What a client stopped ClientStopMs finds: that many ms at the pace,
    // and the burst sent before the pause that started its stop.
    roomPerMs_ = (buffer_ - burst_) / ClientStopMs;
}

void ListingPace::Write(const std::string& text) {
    if (!Channel().remote.load()) {
        Channel().Write(text);
        return;
    }
    // Before its first text, and before a text that follows a pause of the
    // listing (its statement ran, its rows came slowly): what the client
    // read meanwhile is seen.
    if (!looked_ || MonotonicMs() - lastLookMs_ >= PauseLookMs) {
        looked_ = true;
        Look();
    }
    if (givenUp_) return;
    Channel().Write(text);
    sent_ = true;
    sentBytes_ += text.size();
    pending_ += Room(text.size());
    if (pending_ < burst_) return;
    const uint64_t room = pending_;
    pending_ = 0;
    Look();
    if (timePaced_) KeepTimePace(room);
}

void ListingPace::Look() {
    if (timePaced_) return;
    const Client client = WaitForClient();
    lastLookMs_ = MonotonicMs();
    if (client == Client::Unseeable)
        timePaced_ = true;
    else if (client != Client::Ready)
        GiveUp(client);
}

ListingPace::Client ListingPace::WaitForClient() {
    const SocketAddress peer = Channel().remotePeer;
    const SocketAddress from = Channel().SocketFor(peer.Family()).LocalAddress();
    if (!queue_) {
        // The first look: the client has read nothing of this listing yet. A
        // client given up before goes on from where that listing left it.
        queue_.emplace();
        lastReadMs_ = MonotonicMs();
        if (std::optional<StoppedClient> stopped = GivenUpClients().Take(peer)) {
            lastReadMs_ = stopped->lastReadMs;
            lastQueued_ = stopped->queued;
            queueSeen_ = true;
        }
    }
    uint64_t queued = 0;
    // Whether the last look found the client, how many looks in a row
    // missed it, and whether this wait paused before.
    bool listed = false;
    uint32_t missed = 0;
    bool paused = false;
    const uint64_t waitStartMs = MonotonicMs();
    for (;;) {
        const uint64_t nowMs = MonotonicMs();
        switch (queue_->Queued(from, peer, queued)) {
            case UdpReceiveQueue::Look::Queued:
                // Each byte sent takes at least a byte of the queue: a queue
                // that holds less than the last look found and what was sent
                // since is a client that reads, however slowly.
                if (queueSeen_ && queued < lastQueued_ + sentBytes_) {
                    lastReadMs_ = nowMs;
                    readSeen_ = true;
                }
                lastQueued_ = queued;
                queueSeen_ = true;
                sentBytes_ = 0;
                if (queued <= buffer_ / 2) return Client::Ready;
                listed = true;
                missed = 0;
                break;
            case UdpReceiveQueue::Look::NoSocket:
                return Client::Gone;
            case UdpReceiveQueue::Look::NotListed:
                // Hidden from this read of the tables, or gone: wait on.
                listed = false;
                ++missed;
                break;
            case UdpReceiveQueue::Look::Unavailable:
                return Client::Unseeable;
        }
        // A look while texts went out sees a read only when the client took
        // most of them: a client seen reading gets a whole wait, in which
        // any read shows. One that read nothing of the listing (nor since
        // it was given up) is silent since its first look.
        const uint64_t sinceMs = readSeen_ ? std::max(lastReadMs_, waitStartMs) : lastReadMs_;
        if (nowMs - sinceMs >= ClientWaitMs && (listed || missed >= MissedLooksForGone)) {
            // A wait that ran to its end took ClientWaitMs; a client found
            // silent for longer at its start (while the statement ran and the
            // rows were made, or since an earlier listing) is told as found.
            silentMs_ = paused ? ClientWaitMs : nowMs - sinceMs;
            GivenUpClients().Keep(StoppedClient{peer, lastQueued_, lastReadMs_});
            return listed ? Client::Stopped : Client::Unseen;
        }
        paused = true;
        SleepMs(1);
    }
}

void ListingPace::GiveUp(Client why) {
    givenUp_ = true;
    const std::string waited = std::to_string(silentMs_) + " ms";
    const std::string reason = why == Client::Gone      ? "its socket is closed"
                               : why == Client::Stopped ? "it read nothing for " + waited
                                                        : "it read nothing for " + waited +
                                                            ", the system's tables no longer show its socket";
    const std::string peer = Channel().remotePeer.Text();
    if (sent_)
        LOG_INFO("Console listing to %s stopped, the rest is not sent: %s", peer.c_str(), reason.c_str());
    else
        LOG_INFO("Console listing to %s not sent: %s", peer.c_str(), reason.c_str());
}

void ListingPace::KeepTimePace(uint64_t room) {
    dueUs_ += room * 1000 / roomPerMs_;
    const uint64_t nowUs = MonotonicUs();
    // Behind by more than a sleep's rounding: go on from now, never faster.
    if (nowUs > dueUs_ + 1000) dueUs_ = nowUs;
    if (dueUs_ > nowUs) SleepMs(static_cast<uint32_t>((dueUs_ - nowUs + 999) / 1000));
}

JsonArrayWriter::JsonArrayWriter(const ListingTarget& target) : target_(target) {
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
        pace_.Write(text);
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

TableWriter::TableWriter(const std::string& header, uint32_t rowsPerPause) : rowsPerPause_(rowsPerPause) {
    pace_.Write(header);
}

void TableWriter::Add(const std::string& line) {
    pace_.Write(line);
    if (rowsPerPause_ != 0 && ++rows_ % rowsPerPause_ == 0) SleepMs(1);
}

}  // namespace Console
