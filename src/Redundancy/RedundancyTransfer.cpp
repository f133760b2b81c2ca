/*
 * Carries a database copy over the link in either direction. Sending snapshots the host's database
 * into a private file beside it, then SendFile sends a header and numbered frames. Each goes
 * through SendUntilEchoed, which resends and calls AwaitEcho, which classifies each echo with
 * Judge. Receiving writes in-order frames through ReceiveFrames into another private file, checks
 * the md5 sum, installs the file through the host and only then sends ConfirmStored's echo pair.
 * heardMs_, peerHeardMs_ and endingRequest_ serve both directions; storedMark_ and peerMarks_
 * serve sending; storedMd5_, lastFrame_ and storedLastFrame_ serve receiving and AnswerLateFrame.
 */
#include "Redundancy/RedundancyTransfer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Crypto/Md5.h"
#include "Utilities/FileReplace.h"
#include "Utilities/Time.h"
#include "Vdr/Logger.h"

namespace {

// Bits of an echo that is a transfer's mark rather than a frame number.
constexpr uint64_t MarkBit = 1ULL << 63;
// Mark masks its prefix below this bit, so bits 62 and 63 hold only the flags and every mark has
// bit 63 set, unlike any frame index below 2^63.
constexpr uint64_t FinalMarkBit = 1ULL << 62;

// The messages with which the secondary starts an exchange.
bool IsSecondaryRequest(RedundancyMessageType type) {
    using Type = RedundancyMessageType;
    // These count only when the peer is the secondary (IsEndingRequest): one arriving mid-transfer
    // means the secondary gave up and began a new exchange.
    return type == Type::MachineInfoRequest || type == Type::Heartbeat || type == Type::FailoverNotice ||
           type == Type::DbSyncRequest || type == Type::KeepFailover;
}

}  // namespace

uint64_t RedundancyTransfer::Mark(const std::string& md5, bool stored) {
    uint64_t prefix = 0;
    // At most 16 hex digits, 64 bits, are used; a shorter sum gives fewer nibbles, and an empty
    // one gives prefix 0.
    for (size_t i = 0; i < 16 && i < md5.size(); ++i) {
        const char digit = md5[i];
        // Uppercase and non-hex characters count as 0, so two sums differing only in letter case
        // give different marks.
        const uint64_t nibble = digit >= '0' && digit <= '9' ? static_cast<uint64_t>(digit - '0')
                                : digit >= 'a' && digit <= 'f' ? static_cast<uint64_t>(digit - 'a' + 10)
                                                               : 0;
        prefix = (prefix << 4) | nibble;
    }
    // A sum starting with sixteen 'f' digits gives an all-ones prefix, masked to 2^62-1; bit 63 is
    // then set, and bit 62 only when stored, so one sum's header mark and stored mark differ only
    // in bit 62.
    return (prefix & (FinalMarkBit - 1)) | MarkBit | (stored ? FinalMarkBit : 0);
}

std::string RedundancyTransfer::PrivateFileNextToDatabase(int& fd) const {
    const std::string path = host_.DatabasePath();
    std::string::size_type slash = path.rfind('/');
    // A database path without a slash puts the file in the current directory.
    std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // mkstemp rewrites the trailing XXXXXX in place, so the name is built in a writable
    // NUL-terminated buffer.
    std::vector<char> name(folder.begin(), folder.end());
    const std::string pattern = "/.nimbra-sync-XXXXXX";
    name.insert(name.end(), pattern.begin(), pattern.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    return fd < 0 ? std::string() : std::string(name.data());
}

std::optional<RedundancyMessage> RedundancyTransfer::TakeEndingRequest() {
    // A moved-from optional stays engaged, so the reset is what makes the request come out only
    // once.
    std::optional<RedundancyMessage> request = std::move(endingRequest_);
    endingRequest_.reset();
    return request;
}

bool RedundancyTransfer::IsEndingRequest(const RedundancyMessage& message) const {
    // When the peer is not the secondary this is always false, and a transfer ends only on echoes,
    // frames or timeouts.
    return peerIsSecondary_ && IsSecondaryRequest(message.type);
}

// ---- Sending ----

TransferOutcome RedundancyTransfer::SendDatabase() {
    LOG_INFO("Db sync requested");
    int fd = -1;
    const std::string snapshot = PrivateFileNextToDatabase(fd);
    // Only the name is needed: the descriptor is closed at once and the host writes the snapshot
    // to that path.
    if (fd >= 0) close(fd);
    if (snapshot.empty() || !host_.SnapshotDatabase(snapshot)) {
        LOG_ERROR("Unable to open db file");
        // The created file is removed on every path, a failed snapshot included.
        if (!snapshot.empty()) unlink(snapshot.c_str());
        return {};
    }
    const TransferOutcome outcome = SendFile(snapshot);
    unlink(snapshot.c_str());
    return outcome;
}

TransferOutcome RedundancyTransfer::SendFile(const std::string& path) {
    struct stat info {};
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr || stat(path.c_str(), &info) != 0) {
        if (file != nullptr) std::fclose(file);
        LOG_ERROR("Unable to open db file");
        return {};
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // Rounds up: a size of 2.5 DataSize gives 3 frames, and an empty file gives 0.
    const uint64_t frames = (size + RedundancyMessage::DataSize - 1) / RedundancyMessage::DataSize;
    RedundancyMessage header = RedundancyMessage::Of(RedundancyMessageType::DbHeader, frames);
    header.length = size;
    // The file's hex md5 travels as the header text; the receiver compares its own sum with it,
    // and Mark derives the stored mark from it.
    header.SetText(Md5FileHex(path));
    // The requester takes 0 frames for no answer and sends no echo.
    if (frames == 0) {
        link_.Send(header);
        std::fclose(file);
        return {};
    }
    // Starts the silence clock: AwaitEcho gives up once SilenceTimeoutMs pass from here without
    // any echo.
    heardMs_ = MonotonicMs();
    // Judge accepts only this exact value as confirmation of the last frame.
    storedMark_ = Mark(header.Text(), true);
    TransferOutcome outcome;
    // The header is never waited on as last; its expected echo is the frame count.
    EchoWait wait = SendUntilEchoed(header, HeaderResends, false);
    outcome.headerTaken = wait == EchoWait::Matched;
    // Frames are numbered from 1, and the first wait that is not Matched ends the loop.
    for (uint64_t index = 1; index <= frames && wait == EchoWait::Matched; ++index) {
        RedundancyMessage frame = RedundancyMessage::Of(RedundancyMessageType::DbFrame, index);
        // A read shorter than DataSize happens at the end of the file (or on a read error); length
        // tells the receiver how many bytes to write.
        frame.length = std::fread(frame.data.data(), 1, RedundancyMessage::DataSize, file);
        wait = SendUntilEchoed(frame, FrameResends, index == frames);
    }
    std::fclose(file);
    // True only when the last frame's wait ended on the stored mark; Unconfirmed leaves it false.
    outcome.stored = wait == EchoWait::Matched;
    outcome.peerHeardMs = peerHeardMs_;
    switch (wait) {
        case EchoWait::Matched:
            LOG_INFO("Db sync complete");
            break;
        case EchoWait::PeerRequest:
            LOG_WARNING("Db sync abandoned, the secondary sent a request instead of an echo");
            break;
        case EchoWait::Refused:
            LOG_WARNING("Db sync refused by the peer");
            break;
        case EchoWait::Unconfirmed:
            LOG_WARNING("Db sync received by the peer, but not confirmed as stored");
            break;
        case EchoWait::Silent:
            LOG_ERROR("Db sync abandoned, nothing from the peer for %u ms", SilenceTimeoutMs);
            break;
        case EchoWait::Other:
        case EchoWait::None:
        case EchoWait::Pending:
            // A header that is never echoed ends the transfer without a log line.
            if (!outcome.headerTaken) break;
            LOG_ERROR("File not sent\n");
            LOG_ERROR("Backup initialization failed");
            break;
    }
    return outcome;
}

RedundancyTransfer::EchoWait RedundancyTransfer::SendUntilEchoed(const RedundancyMessage& message, uint32_t resends,
                                                                 bool last) {
    const bool frame = message.type == RedundancyMessageType::DbFrame;
    // sent counts transmissions: with resends 20 the message goes out at most 21 times.
    for (uint32_t sent = 0;; ++sent) {
        if (sent > 0 && frame)
            LOG_TRACE("Frame %lld dropped %lld times", static_cast<long long>(message.value),
                      static_cast<long long>(sent));
        link_.Send(message);
        const EchoWait wait = AwaitEcho(message.value, last);
        // Other (a stale echo) and None (no answer in time) both lead to a resend; every other
        // outcome is final.
        if (wait != EchoWait::Other && wait != EchoWait::None) return wait;
        // Out of resends, or when the host is stopping, the wait ends as None.
        if (sent == resends || host_.Stopping()) return EchoWait::None;
    }
}

// Only the stored mark of this transfer's checksum confirms the last frame:
// the plain echo of the last frame is also the header's, and one that the
// link held back could pass for it. A receiver that marks its echoes sends
// the mark right after it; from one that never marked (a node of the last
// version, or its marks were lost) the plain echo ends the transfer
// unconfirmed. Marks of other transfers come late and are passed over.
RedundancyTransfer::EchoWait RedundancyTransfer::Judge(uint64_t echo, uint64_t expected, bool last) {
    // Any echo with bit 63 set is a mark; the first one sets peerMarks_, after which a plain
    // last-frame echo no longer ends the wait.
    if ((echo & MarkBit) != 0) {
        peerMarks_ = true;
        // A header mark (bit 62 clear), or a mark of another sum, returns Pending and AwaitEcho
        // keeps waiting.
        return echo == storedMark_ && last ? EchoWait::Matched : EchoWait::Pending;
    }
    if (echo == expected && last) return peerMarks_ ? EchoWait::Pending : EchoWait::Unconfirmed;
    if (echo == expected) return EchoWait::Matched;
    // 0 is the receiver's refusal; any other number is a stale echo that makes SendUntilEchoed
    // resend.
    return echo == 0 ? EchoWait::Refused : EchoWait::Other;
}

RedundancyTransfer::EchoWait RedundancyTransfer::AwaitEcho(uint64_t expected, bool last) {
    // AnswerTimeoutMs bounds one send, while heardMs_ bounds silence across all resends of the
    // transfer.
    const uint64_t deadline = MonotonicMs() + AnswerTimeoutMs;
    for (;;) {
        const uint64_t now = MonotonicMs();
        if (now - heardMs_ >= SilenceTimeoutMs) return EchoWait::Silent;
        if (now >= deadline || host_.Stopping()) return EchoWait::None;
        // Receive waits until the earlier of the answer deadline and the silence deadline.
        RedundancyLink::Arrival arrival = link_.Receive(std::min(deadline, heardMs_ + SilenceTimeoutMs));
        if (arrival.kind == RedundancyLink::Arrival::Kind::Nothing) continue;
        if (arrival.kind == RedundancyLink::Arrival::Kind::Echo) {
            // Any echo, even a stale one or a mark, counts as hearing the peer.
            heardMs_ = peerHeardMs_ = MonotonicMs();
            const EchoWait judged = Judge(arrival.echo, expected, last);
            if (judged != EchoWait::Pending) return judged;
            continue;
        }
        // Other messages are dropped unless they are the secondary's ending request, which is kept
        // for TakeEndingRequest.
        if (IsEndingRequest(arrival.message)) {
            endingRequest_ = std::move(arrival.message);
            return EchoWait::PeerRequest;
        }
    }
}

// ---- Receiving ----

TransferOutcome RedundancyTransfer::ReceiveDatabase(const RedundancyMessage& header, bool keepOwnRows) {
    // The header's value is the frame count, and its text is the sender's hex md5.
    const uint64_t frames = header.value;
    const std::string md5 = header.Text();
    LOG_TRACE("Total db sync frames: %llu, checksum %s", static_cast<unsigned long long>(frames), md5.c_str());
    int fd = -1;
    const std::string path = PrivateFileNextToDatabase(fd);
    if (fd < 0) {
        LOG_ERROR("Unable to create db sync file");
        // Echo 0 refuses the transfer, so the sender stops at once.
        link_.SendEcho(0);
        return {};
    }
    EchoHeader(frames, md5);
    heardMs_ = MonotonicMs();
    // Stays 0 unless a header or frame arrives, so the outcome shows whether the peer was heard.
    peerHeardMs_ = 0;
    const bool complete = ReceiveFrames(fd, frames, md5);
    // close is checked because a failed close can lose written data.
    const bool closed = close(fd) == 0;
    TransferOutcome outcome;
    outcome.peerHeardMs = peerHeardMs_;
    if (!complete || !closed) {
        unlink(path.c_str());
        return outcome;
    }
    const std::string sum = Md5FileHex(path);
    // An empty sum on either side also fails, so a header without text is never installed.
    if (md5.empty() || sum.empty() || sum != md5) {
        LOG_ERROR("Db sync failed, checksum mismatch");
        unlink(path.c_str());
        link_.SendEcho(0);
        return outcome;
    }
    LOG_TRACE("Db sync complete");
    outcome.stored = Install(path, keepOwnRows);
    if (!outcome.stored) {
        link_.SendEcho(0);
        return outcome;
    }
    // Kept so that AnswerLateFrame can repeat this confirmation if it is lost.
    storedMd5_ = md5;
    storedLastFrame_ = std::move(lastFrame_);
    ConfirmStored();
    return outcome;
}

void RedundancyTransfer::EchoHeader(uint64_t frames, const std::string& md5) {
    // The count first, then the unstored mark, from which a marking sender learns that this
    // receiver marks.
    link_.SendEcho(frames);
    link_.SendEcho(Mark(md5, false));
}

void RedundancyTransfer::ConfirmStored() {
    // This is the pair the sender's last wait looks for: the last frame's index, then the stored
    // mark.
    link_.SendEcho(storedLastFrame_->value);
    link_.SendEcho(Mark(storedMd5_, true));
}

void RedundancyTransfer::AnswerLateFrame(const RedundancyMessage& frame) {
    // Index, length and data must all match, so a frame of a newer transfer with the same index is
    // refused.
    const bool repeat = storedLastFrame_ && frame.value == storedLastFrame_->value &&
                        frame.length == storedLastFrame_->length && frame.data == storedLastFrame_->data;
    if (repeat) {
        ConfirmStored();
        return;
    }
    LOG_DEBUG("Late db frame %llu refused", static_cast<unsigned long long>(frame.value));
    link_.SendEcho(0);
}

// Each frame is echoed, the last one only once it is stored; repeats are
// echoed and otherwise passed over, and so is the header until the first
// frame shows that its echo came through. Only the next frame is progress:
// a sender that repeats what does not belong here (a transfer it started
// after this one) does not hold the receiver beyond SilenceTimeoutMs.
bool RedundancyTransfer::ReceiveFrames(int fd, uint64_t frames, const std::string& md5) {
    // expected advances only on the next in-order frame.
    for (uint64_t expected = 1; expected <= frames;) {
        RedundancyLink::Arrival arrival = link_.Receive(heardMs_ + SilenceTimeoutMs);
        // Checked after every Receive, even one that brought a message.
        if (host_.Stopping()) return false;
        if (arrival.kind == RedundancyLink::Arrival::Kind::Nothing) {
            if (MonotonicMs() - heardMs_ < SilenceTimeoutMs) continue;
            LOG_ERROR("Db sync failed, no frame %llu from peer", static_cast<unsigned long long>(expected));
            return false;
        }
        if (arrival.kind != RedundancyLink::Arrival::Kind::Message) continue;
        const RedundancyMessage& message = arrival.message;
        if (IsEndingRequest(message)) {
            LOG_WARNING("Db sync abandoned, the secondary sent a request instead of a frame");
            endingRequest_ = std::move(arrival.message);
            return false;
        }
        const bool transfer = message.type == RedundancyMessageType::DbFrame ||
                              message.type == RedundancyMessageType::DbHeader;
        if (!transfer) continue;
        peerHeardMs_ = MonotonicMs();
        if (message.type == RedundancyMessageType::DbHeader) {
            // A repeated header before frame 1 means its echo was lost, so both echoes go again;
            // later headers are ignored.
            if (expected == 1) EchoHeader(frames, md5);
            continue;
        }
        if (message.value != expected) {
            // A repeat is echoed with its own index: with expected 5, a second frame 4 gets echo
            // 4, which lets a sender still waiting on 4 move on.
            link_.SendEcho(message.value);
            continue;
        }
        // Only in-order frames refresh the silence clock, so repeats cannot keep the receiver
        // waiting.
        heardMs_ = peerHeardMs_;
        const char* bytes = reinterpret_cast<const char*>(message.data.data());
        if (WriteAll(fd, bytes, static_cast<size_t>(message.length)) != 0) {
            LOG_ERROR("Db sync failed, unable to write the received file");
            link_.SendEcho(0);
            return false;
        }
        // The last frame gets no echo here; ConfirmStored echoes it after the install.
        if (expected < frames)
            link_.SendEcho(expected);
        else
            lastFrame_ = std::move(arrival.message);
        ++expected;
    }
    return true;
}

bool RedundancyTransfer::Install(const std::string& path, bool keepOwnRows) {
    const bool installed = host_.InstallDatabase(path, keepOwnRows);
    if (!installed) {
        LOG_ERROR("Db sync failed, the received database was not installed");
        // The received file is removed, and ReceiveDatabase then refuses with echo 0.
        unlink(path.c_str());
    }
    return installed;
}
