#pragma once
// A database hand-over between the two nodes on their link: the sender
// announces a copy of its database in a header (frame count, size, md5 sum)
// and sends it in numbered frames; the receiver echoes the header and each
// frame, writes the frames to a private file next to the database, checks the
// md5 sum, installs it, and only then echoes the last frame. An echo of 0
// refuses the transfer: the sender stops at once.
//
// Echoes carry no transfer, and the header's echo is the last frame's too, so
// an echo that the link holds back could pass for a confirmation. The
// receiver therefore follows the header's echo and the last frame's with a
// mark of the md5 sum (Mark: the top bit set, the next one for "stored"), and
// only the stored mark of the sender's own checksum confirms. A node of the
// last version sends no marks and passes them over: its transfers arrive but
// stay unconfirmed.
//
// The sender sends a header or frame again when its echo does not come within
// AnswerTimeoutMs (the header at most HeaderResends times, a frame at most
// FrameResends times) and gives up once no echo at all came for
// SilenceTimeoutMs; the receiver gives up after as long without the next frame.
// A node whose peer is the secondary also stops when the secondary sends a
// request instead (it gave up); that request is handed back to the caller.
//
// Runs on the role's loop, which owns the link. The database is the host's
// (RedundancyHost.h); the transfer ends when its process stops.

#include <cstdint>
#include <optional>

#include "Redundancy/RedundancyHost.h"
#include "Redundancy/RedundancyLink.h"
#include "Redundancy/RedundancyMessage.h"
#include "Redundancy/RedundancyStateMachine.h"

class RedundancyTransfer {
public:
    static constexpr uint32_t AnswerTimeoutMs = 2000;
    static constexpr uint32_t SilenceTimeoutMs = 10000;
    static constexpr uint32_t HeaderResends = 20;
    static constexpr uint32_t FrameResends = 200;

    // `peerIsSecondary`: the secondary's requests end a transfer. `link`
    // and `host` outlive the transfer.
    RedundancyTransfer(RedundancyLink& link, RedundancyHost& host, bool peerIsSecondary)
        : link_(link), host_(host), peerIsSecondary_(peerIsSecondary) {}

    // Copies this node's database (the host's snapshot) and sends it.
    TransferOutcome SendDatabase();
    // Receives the database that `header` announces and installs it (the
    // host's install, merging this node's rows when `keepOwnRows`); the last
    // frame is echoed once it is stored, 0 when it could not be.
    TransferOutcome ReceiveDatabase(const RedundancyMessage& header, bool keepOwnRows);

    // A frame that came outside a transfer: when it repeats the last frame
    // of the transfer stored last (its confirmation was lost), the
    // confirmation goes again; any other is refused (echo 0).
    void AnswerLateFrame(const RedundancyMessage& frame);

    // The secondary's request that ended the last transfer, once.
    std::optional<RedundancyMessage> TakeEndingRequest();

    // The mark echoed after the header (`stored` false) or after the install
    // of the transfer with checksum `md5`.
    static uint64_t Mark(const std::string& md5, bool stored);

private:
    // How a wait for an echo ended (Pending: not yet, go on waiting).
    enum class EchoWait { Matched, Other, None, Refused, PeerRequest, Silent, Pending, Unconfirmed };

    TransferOutcome SendFile(const std::string& path);
    EchoWait SendUntilEchoed(const RedundancyMessage& message, uint32_t resends, bool last);
    EchoWait AwaitEcho(uint64_t expected, bool last);
    EchoWait Judge(uint64_t echo, uint64_t expected, bool last);
    void EchoHeader(uint64_t frames, const std::string& md5);
    void ConfirmStored();
    // Frames into `fd` until the last one; false when the transfer ended.
    bool ReceiveFrames(int fd, uint64_t frames, const std::string& md5);
    bool IsEndingRequest(const RedundancyMessage& message) const;
    bool Install(const std::string& path, bool keepOwnRows);

    // A private file (mode 0600) beside the database, open on `fd`; empty
    // when none could be made.
    std::string PrivateFileNextToDatabase(int& fd) const;

    RedundancyLink& link_;
    RedundancyHost& host_;
    bool peerIsSecondary_;
    // Monotonic time of the last echo (sending) or frame (receiving), or of
    // the start; and of the last of them alone (0: none yet).
    uint64_t heardMs_ = 0;
    uint64_t peerHeardMs_ = 0;
    std::optional<RedundancyMessage> endingRequest_;
    // Sending: the stored mark of this transfer; whether the peer ever sent a mark.
    uint64_t storedMark_ = 0;
    bool peerMarks_ = false;
    // Receiving: the checksum and the last frame of the transfer stored last.
    std::string storedMd5_;
    std::optional<RedundancyMessage> storedLastFrame_;
    std::optional<RedundancyMessage> lastFrame_;
};
