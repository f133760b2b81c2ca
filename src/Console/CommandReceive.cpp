#include "Console/CommandReceive.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Console/CommandChannel.h"
#include "Console/CommandParser.h"
#include "NetworkServer/InitScriptRestart.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/WorkerThreads.h"
#include "Utilities/Exception.h"
#include "Utilities/TextUtilities.h"
#include "Utilities/Time.h"
#include "Utilities/WakeEvent.h"
#include "Vdr/Logger.h"

namespace {

constexpr uint16_t DefaultCommandPort = 6677;
// The command port accepts nothing from outside this machine: it listens on
// the loopback addresses only, IPv4 and IPv6.
const char* const CommandAddress = "127.0.0.1";
const char* const CommandAddress6 = "::1";
// Without a stop or restart descriptor the stop flag is looked at this often.
constexpr int32_t ReceiveWaitMs = 100;
constexpr size_t DatagramBufferBytes = 16384;
// Pause after a command failed with an exception, and between bind attempts.
constexpr uint32_t FailurePauseMs = 1000;
// Commands of senders that wait for their restart's answer are held, at most
// this many; further ones are dropped (and said so).
constexpr size_t HeldCommandsLimit = 64;

// Holds the command mutex with the channel's busy and remote flags set while
// one command runs.
class RunningCommand {
public:
    explicit RunningCommand(bool remote) : guard_(Channel().commandMutex) {
        Channel().busy = true;
        Channel().remote = remote;
    }
    ~RunningCommand() {
        Channel().busy = false;
        Channel().remote = false;
    }
    RunningCommand(const RunningCommand&) = delete;
    RunningCommand& operator=(const RunningCommand&) = delete;

private:
    std::lock_guard<std::mutex> guard_;
};

// Runs one console line; false when the console is to end.
bool RunConsoleLine(const std::string& line) {
    RunningCommand running(false);
    try {
        CommandParser().ExecuteLine(line);
    } catch (const Exception& e) {
        const std::string text = e.ThreadText("Console exception : ");
        NIMBRA_LOG(e.level, "%s", text.c_str());
        std::cerr << text << std::endl;
        SleepMs(FailurePauseMs);
    } catch (const CommandParser::SyntaxError&) {
        LOG_ERROR("Console command syntax error");
    } catch (const CommandParser::QuitCommand&) {
        return false;
    }
    return true;
}

void RunRemoteDatagram(CommandParser& parser, const std::string& text, const SocketAddress& sender) {
    CommandChannel& channel = Channel();
    RunningCommand running(true);
    channel.remotePeer = sender;
    LOG_TRACE("Parse message %d bytes", static_cast<int32_t>(text.size()));
    try {
        parser.ExecuteLine(text);
    } catch (const Exception& e) {
        const std::string report = e.ThreadText("Remote CLI exception : ");
        NIMBRA_LOG(e.level, "%s", report.c_str());
        channel.Write(report + "\n");
        SleepMs(FailurePauseMs);
    } catch (const CommandParser::SyntaxError&) {
        LOG_WARNING("UDP command syntax error flushing buffer");
        channel.ipv4Socket.Flush();
        channel.ipv6Socket.Flush();
    }
}

// A remote command; "quit" stops the server.
void RunRemoteCommand(CommandParser& parser, const std::string& text, const SocketAddress& sender) {
    try {
        RunRemoteDatagram(parser, text, sender);
    } catch (const CommandParser::QuitCommand&) {
        StopFlag = true;
    }
}

// A restart that remote senders asked for, watched while the receive thread
// serves the other senders. Only the receive thread touches it.
struct RemoteRestart {
    struct Command {
        SocketAddress sender;
        std::string text;
    };

    std::unique_ptr<InitScriptRestart> restart;
    // Answered once it is decided.
    std::vector<SocketAddress> senders;
    // What those senders sent meanwhile, in arrival order.
    std::deque<Command> held;
    // A restart that stopped the server is answered after the closing, from
    // the command socket, which stays open for it.
    bool answerAfterClosing = false;

    bool Waits(const SocketAddress& sender) const {
        for (const SocketAddress& waiting : senders)
            if (waiting == sender) return true;
        return false;
    }
};

RemoteRestart& PendingRestart() {
    static RemoteRestart pending;
    return pending;
}

void Hold(const SocketAddress& sender, const std::string& text) {
    RemoteRestart& pending = PendingRestart();
    if (pending.held.size() < HeldCommandsLimit) {
        LOG_DEBUG("UDP command held until the answer to a restart");
        pending.held.push_back({sender, text});
        return;
    }
    LOG_WARNING("UDP command dropped: %u commands already wait for the answer to a restart",
                static_cast<uint32_t>(HeldCommandsLimit));
}

// A restart that stopped this server: its senders hear "OK" once a server
// serves after it, "ERROR" once none does (InitScriptRestart::
// AnswerOnceServed), after this server's closing. What they sent meanwhile
// runs now, while the server still holds its database; its replies are kept
// and follow that answer, so the senders' replies keep their order.
void AnswerOnceServed(CommandParser& parser, InitScriptRestart& restart, const std::vector<SocketAddress>& senders,
                      const std::deque<RemoteRestart::Command>& held) {
    auto kept = std::make_shared<std::vector<CommandChannel::KeptReply>>();
    CommandChannel::KeepRepliesOfThisThread(kept.get());
    for (const RemoteRestart::Command& command : held) RunRemoteCommand(parser, command.text, command.sender);
    CommandChannel::KeepRepliesOfThisThread(nullptr);
    PendingRestart().answerAfterClosing = true;
    restart.AnswerOnceServed([senders, kept](bool served) {
        CommandChannel& channel = Channel();
        for (const SocketAddress& sender : senders) channel.SendTo(sender, served ? "OK\r\n" : "ERROR\r\n");
        for (const CommandChannel::KeptReply& reply : *kept) channel.SendTo(reply.peer, reply.text);
        channel.CloseSockets();
    });
}

// Answers the senders of the pending restart once its watch is over or, with
// `cutShort` (the server stops), at once; then runs what they sent meanwhile.
void AnswerRestart(CommandParser& parser, bool cutShort) {
    RemoteRestart& pending = PendingRestart();
    if (!pending.restart) return;
    const int32_t watch = pending.restart->Descriptor();
    if (!cutShort && watch >= 0 && !WaitReadable({watch}, 0)) return;
    std::string why;
    const bool handedOver = pending.restart->Finish(cutShort, why) == RestartResult::HandedOver;
    const std::unique_ptr<InitScriptRestart> restart = std::move(pending.restart);
    std::vector<SocketAddress> senders;
    senders.swap(pending.senders);
    std::deque<RemoteRestart::Command> held;
    held.swap(pending.held);
    if (handedOver) {
        AnswerOnceServed(parser, *restart, senders, held);
        return;
    }
    for (const SocketAddress& sender : senders) {
        RunningCommand running(true);
        Channel().remotePeer = sender;
        Channel().Write("ERROR\r\n");
    }
    // A held command may ask for a restart again: the later ones of its
    // sender are held for that one.
    for (const RemoteRestart::Command& command : held) {
        if (pending.Waits(command.sender))
            Hold(command.sender, command.text);
        else
            RunRemoteCommand(parser, command.text, command.sender);
    }
}

// Binds the IPv4 command socket, retrying while the port is taken, then the
// IPv6 one, which a system without IPv6 loopback goes without.
bool OpenCommandSockets() {
    CommandChannel& channel = Channel();
    while (!channel.ipv4Socket.Open(CommandPort(), 0, CommandAddress)) {
        if (StopFlag.load()) return false;
        LOG_WARNING("UDP command port failed to open [%s], retrying...", channel.ipv4Socket.LastErrorText().c_str());
        if (!SleepUnlessStopped(FailurePauseMs)) return false;
    }
    if (!channel.ipv6Socket.Open(CommandPort(), 0, CommandAddress6)) {
        const int32_t code = channel.ipv6Socket.LastErrorCode();
        const std::string why = channel.ipv6Socket.LastErrorText();
        if (code == EADDRNOTAVAIL || code == EAFNOSUPPORT)
            LOG_INFO("UDP command port takes IPv4 only, the system has no IPv6 loopback [%s]", why.c_str());
        else
            LOG_WARNING("UDP command port failed to open on ::1 [%s], commands are taken on 127.0.0.1 only",
                        why.c_str());
    }
    return true;
}

// Runs the command waiting on `socket`, if one waits.
void TakeCommand(UdpSocket& socket, CommandParser& parser, std::vector<uint8_t>& buffer) {
    if (!socket.IsOpen()) return;
    SocketAddress sender;
    const int32_t length = socket.ReceiveFrom(sender, buffer.data(), buffer.size(), 0);
    if (length <= 0) return;
    // The command text ends at its first zero byte.
    const char* text = reinterpret_cast<const char*>(buffer.data());
    const std::string command(text, strnlen(text, static_cast<size_t>(length)));
    if (PendingRestart().Waits(sender))
        Hold(sender, command);
    else
        RunRemoteCommand(parser, command, sender);
}

// Lines of standard input, read until the input ends or the stop flag is set.
class InputLines {
public:
    // The next line without its line feed; false at the end of the input or
    // once the stop flag is set.
    bool Next(std::string& line) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return true;
            }
            if (ended_) {
                if (pending_.empty()) return false;
                line.swap(pending_);
                pending_.clear();
                return true;
            }
            if (StopFlag.load()) return false;
            Read();
        }
    }
    bool Ended() const { return ended_; }

private:
    // Without a stop descriptor the flag is looked at this often.
    static constexpr int InputWaitMs = 100;

    void Read() {
        const int32_t stop = StopFlag.Descriptor();
        pollfd waiting[2] = {{STDIN_FILENO, POLLIN, 0}, {stop, POLLIN, 0}};
        const int ready = poll(waiting, 2, stop >= 0 ? -1 : InputWaitMs);
        if (ready == 0 || (ready < 0 && errno == EINTR) || (ready > 0 && waiting[0].revents == 0)) return;
        char chunk[4096];
        const ssize_t count = ready < 0 ? -1 : read(STDIN_FILENO, chunk, sizeof chunk);
        if (count > 0)
            pending_.append(chunk, static_cast<size_t>(count));
        else if (count == 0 || errno != EINTR)
            ended_ = true;
    }

    std::string pending_;
    bool ended_ = false;
};


}  // namespace

uint16_t CommandPort() {
    static const uint16_t port = [] {
        std::optional<std::string> text = EnvironmentValue("NIMBRA_COMMAND_PORT");
        if (!text) return DefaultCommandPort;
        const unsigned long value = std::strtoul(text->c_str(), nullptr, 10);
        return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : DefaultCommandPort;
    }();
    return port;
}

void* ConsoleCommandReceive(void*) {
    RunningThread thread;
    InputLines input;
    std::string line;
    while (input.Next(line))
        if (!RunConsoleLine(line)) break;
    if (input.Ended()) LOG_INFO("Console input ended");
    return nullptr;
}

void* RemoteCommandReceive(void*) {
    RunningThread thread;
    if (!OpenCommandSockets()) return nullptr;
    CommandChannel& channel = Channel();
    CommandParser parser;
    std::vector<uint8_t> buffer(DatagramBufferBytes);
    while (!StopFlag.load()) {
        AnswerRestart(parser, false);
        const std::unique_ptr<InitScriptRestart>& restart = PendingRestart().restart;
        const int32_t stop = StopFlag.Descriptor();
        const int32_t restartWatch = restart ? restart->Descriptor() : -1;
        WaitReadable({channel.ipv4Socket.Descriptor(), channel.ipv6Socket.Descriptor(), stop, restartWatch},
                     stop >= 0 || restartWatch >= 0 ? -1 : ReceiveWaitMs);
        TakeCommand(channel.ipv4Socket, parser, buffer);
        if (!StopFlag.load()) TakeCommand(channel.ipv6Socket, parser, buffer);
    }
    AnswerRestart(parser, true);
    if (!PendingRestart().answerAfterClosing) Channel().CloseSockets();
    return nullptr;
}

void RestartForRemoteSender() {
    RemoteRestart& pending = PendingRestart();
    if (!pending.restart) pending.restart = std::make_unique<InitScriptRestart>();
    pending.senders.push_back(Channel().remotePeer);
}

void WriteCommandChannel(const std::string& text) { Channel().Write(text); }
