// The interpreter, the command table, help and the service commands, through
// the command port of the running server.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "Console/ConsoleFixture.h"
#include "NetworkServer/RunDirectoryLock.h"
#include "Support/GatewayStack.h"
#include "Support/ProcessMemory.h"
#include "Support/WaitUntil.h"
#include "Utilities/JsonText.h"

namespace ConsoleTest {
namespace {

// Sends console commands to a started server through its command port and checks the replies
// exactly. It covers the command table and its syntax reports, and include files with their depth
// and line-length limits. It covers output and log files that must be regular files, help and
// config split into datagrams of at most 1024 bytes, stats and the second receive window. It also
// covers the orrin restart handover to a successor that takes the run folder lock, the addresses
// the port answers, and quit on the port and on standard input. Exchange pairs a command with its
// expected reply for the table-driven tests, and each test starts its own server after any config
// change.
struct Exchange {
    const char* command;
    std::string reply;
};

// Commands are case sensitive, and '#' starts a comment only after white space. A blank or
// comment-only line gets an empty reply. SyntaxReport is given the position of the first word not
// understood, counted from 1, so 'device foo' fails at word 2.
TEST_F(BlackBoxConsoleTest, AnswersEachCommandLineExactly) {
    Start();
    const Exchange table[] = {
        {"ping", Alive},
        {"  ping   # further words are a comment", Alive},
        {"# a comment line", ""},
        {"   ", ""},
        {"ping#x", SyntaxReport("ping#x", 1)},
        {"Ping", SyntaxReport("Ping", 1)},
        {"device foo", SyntaxReport("device foo", 2)},
        {"nodes foo", SyntaxReport("nodes foo", 2)},
        {"profiles", SyntaxReport("profiles", 1)},
        {"log", SyntaxReport("log", 1)},
        {"log file", SyntaxReport("log file", 2)},
        {"debug", SyntaxReport("debug", 1)},
        {"debug loud", SyntaxReport("debug loud", 2)},
        {"debug display sideways", SyntaxReport("debug display sideways", 3)},
        {"debug trace", "OK\r\n"},
        {"print display", "OK\r\n"},
        {"debug help", "debug 'error|warning|info|debug|trace'\n"},
        {"config plan", SyntaxReport("config plan", 2)},
        {"database", SyntaxReport("database", 1)},
        {"database backup", "OK\r\n"},
        {"orrin", SyntaxReport("orrin", 1)},
        {"orrin checkin", "OK\r\n"},
        {"failover start", "Redundancy is not enabled\r\n"},
        {"failover", "Redundancy is not enabled\r\n"},
        {"include", SyntaxReport("include", 1)},
        {"include /nonexistent/commands.txt", "Unable to open include file \"/nonexistent/commands.txt\"\n"},
        {"device delete", "usage: device delete <DEV-EUI>\n"},
        {"device reset", "usage: device reset <DEV-EUI>\n"},
        {"session reset", "usage: device reset <DEV-EUI>\n"},
        {"device config", "usage: device config <DEV-ADDR>\n"},
        {"device config zz", "{\"message\":\"Device zz does not exist\",\"status\":\"fail\"}\n"},
        {"device keygen", "usage: device keygen <DEV-EUI> [APP-EUI]\n"},
        {"device keygen 1 2 3", "usage: device keygen <DEV-EUI> [APP-EUI]\n"},
        {"device keygen 0011223344556677", "{\"message\":\"Network base key is not set\",\"status\":\"fail\"}\n"},
        {"session delete", "usage: session delete <DEV-EUI>\n"},
        {"session delete 0011223344556677",
         "{\"message\":\"Device session0011223344556677 not found\",\"status\":\"fail\"}\n"},
        {"join", "[]"},
        {"packet recent join json", "[]"},
        {"device stats", "Dev Addr     Dev EUI                  Class  Joined                Seq Num       Up     Down"
                         "      1st      2nd      Ping  Dropped  RSSI min   max   avg  SNR min   max   avg  PER%\n"},
        {"device stats json", "[]\r\n"},
        {"session list json", "[]\r\n"},
        {"packets joins json", "[]\r\n"},
    };
    // Each line is sent alone and its whole reply compared; the command is printed with any
    // mismatch.
    for (const Exchange& exchange : table) EXPECT_EQ(Reply(exchange.command), exchange.reply) << exchange.command;
}

// Lines run in order until one fails. The failing line's syntax report comes first, then the
// include command's own error naming the file, line and word. The final ping is never run.
TEST_F(BlackBoxConsoleTest, IncludeFileReportsTheFailingLineTwice) {
    Start();
    const std::string file = root_.Write("commands.txt", "ping\n# comment\ndevice foo\nping\n");
    const std::string line = "include " + file;
    EXPECT_EQ(Reply(line), Alive + SyntaxReport("device foo", 2) + "Syntax error in command \"" + line +
                               "\"\nFile :" + file + " Line :3\nWord 2\n");

    const std::string good = root_.Write("good.txt", "ping\nping");
    // A last line without a newline still runs, and a file that runs through ends with OK.
    EXPECT_EQ(Reply("include " + good), Alive + Alive + "OK\r\n");
}

// Each level of nesting runs on the console thread's stack, which on the
// gateway is as small as the thread asks for: the server runs with that
// stack where the build lets it be capped.
TEST_F(BlackBoxConsoleTest, IncludeFilesThatIncludeThemselvesStopAtTheDepthLimit) {
    // Starts the server with the environment from GatewayStackEnvironment, so the nested includes
    // run on the stack size that sets.
    Start(GatewayStackEnvironment());
    const std::string file = root_.File("loop.txt");
    // The file runs a ping and then includes itself, nesting until the server refuses.
    std::ofstream(file) << "ping\ninclude " << file << "\n";
    std::string expected;
    // Eight levels each answer their ping before the ninth is refused with the file named.
    for (int level = 0; level < 8; ++level) expected += Alive;
    expected += "Include files nested deeper than 8 levels, not running \"" + file + "\"\n";
    EXPECT_EQ(Reply("include " + file), expected);
    // The server still answers after the nested includes unwind.
    EXPECT_EQ(Reply("ping"), Alive);
}

// Only a regular file is run, a line at most as long as a command datagram:
// a device without line ends, a FIFO without a writer and a folder are
// refused at once, and the server answers another sender afterwards with
// its memory where it was.
TEST_F(BlackBoxConsoleTest, IncludeRunsOnlyRegularFilesWithLinesOfAtMostOneDatagram) {
    Start();
    // Resident memory before any include, the baseline for the peak checked at the end.
    const uint64_t residentBefore = ProcessMemoryKb(server_->Pid(), "VmRSS");
    const std::string fifo = root_.File("commands.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // "ping", a blank and a comment filling the line up to `length` bytes.
    const auto pingLine = [](size_t length) { return "ping #" + std::string(length - 6, 'x'); };
    const std::string longest = root_.Write("longest.txt", "ping\n" + pingLine(16384) + "\nping");
    const std::string tooLong = root_.Write("too-long.txt", "ping\n" + pingLine(16385) + "\nping\n");
    // 100000 bytes with no newline, so the first line is already too long.
    const std::string endless = root_.Write("endless.txt", std::string(100000, 'x'));
    // An empty file runs nothing and still answers OK.
    const std::string empty = root_.Write("empty.txt", "");
    // A device, a FIFO without a writer and the folder are each refused as not a regular file,
    // with the same message naming the path.
    const Exchange table[] = {
        {"/dev/zero", "Unable to open include file \"/dev/zero\": not a regular file\n"},
        {fifo.c_str(), "Unable to open include file \"" + fifo + "\": not a regular file\n"},
        {root_.Path().c_str(), "Unable to open include file \"" + root_.Path() + "\": not a regular file\n"},
        {longest.c_str(), Alive + Alive + Alive + "OK\r\n"},
        {tooLong.c_str(), Alive + "Include file \"" + tooLong + "\" line 2 is longer than 16384 bytes, not run\n"},
        {endless.c_str(), "Include file \"" + endless + "\" line 1 is longer than 16384 bytes, not run\n"},
        {empty.c_str(), "OK\r\n"},
    };
    for (const Exchange& exchange : table)
        EXPECT_EQ(Reply(std::string("include ") + exchange.command), exchange.reply) << exchange.command;

    // A sender on another socket is still answered after all the includes.
    EXPECT_EQ(OtherSenderReply("ping"), Alive);
    // VmHWM is the peak resident size in kB; the includes may raise it by less than 20 * 1024 kB
    // over the baseline.
    EXPECT_LT(ProcessMemoryKb(server_->Pid(), "VmHWM"), residentBefore + 20 * 1024);
}

// A listing's file and the log file are regular files or new ones: a FIFO
// without a reader, a device and a folder are refused with the reason within
// a second and stay as they were, and another operator is answered after
// each. A regular file is emptied and written, a new one made, and the log
// file is appended to.
TEST_F(BlackBoxConsoleTest, OutputFilesThatAreNoRegularFilesAreRefusedAtOnceWhileOtherSendersAreAnswered) {
    Start();
    const std::string fifo = root_.File("output.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = root_.Path() + "/folder";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Each listing command takes a file name as its last word and writes the listing there.
    const char* const listings[] = {"device list json file",         "session list json file",
                                    "profile device list json file", "profile network list json file",
                                    "appnet list json file",         "adr list json file",
                                    "packet list json file",         "packet queue json file"};
    // Checks the exact reply, that it came within a second, and that another sender is answered
    // right after.
    const auto answeredWithinASecond = [this](const std::string& command, const std::string& reply) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Reply(command), reply) << command;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << command;
        EXPECT_EQ(OtherSenderReply("ping"), Alive) << command;
    };
    // A FIFO with no reader, a device and a folder, each tried with all eight listings and with
    // log file.
    for (const std::string& path : {fifo, std::string("/dev/null"), folder}) {
        for (const char* listing : listings)
            answeredWithinASecond(std::string(listing) + " " + path,
                                  "{\"message\":\"Unable to write file '" + path +
                                      "': not a regular file\",\"status\":\"fail\"}\n");
        answeredWithinASecond("log file " + path, "Unable to open log file \"" + path + "\": not a regular file\n");
    }
    // Refused files stay as they were: the FIFO is still a FIFO, and nothing was made inside the
    // folder.
    struct stat status {};
    ASSERT_EQ(stat(fifo.c_str(), &status), 0);
    EXPECT_TRUE(S_ISFIFO(status.st_mode));
    EXPECT_TRUE(FolderEntries(folder).empty());

    // An existing regular file longer than the listing is truncated, so only the empty ADR list
    // remains.
    const std::string longer = root_.Write("listing.json", std::string(1000, 'x'));
    EXPECT_EQ(Reply("adr list json file " + longer), "{\"status\":\"success\"}\n");
    EXPECT_EQ(ReadText(longer), "[]\r\n");
    // A name that does not exist yet is created.
    EXPECT_EQ(Reply("appnet list json file " + folder + "/new.json"), "{\"status\":\"success\"}\n");
    EXPECT_EQ(ReadText(folder + "/new.json"), "[]\r\n");

    // Logging moves to the file named last (and standard output).
    EXPECT_EQ(Reply("log file /nonexistent/nimbra.log"), "Unable to open log file \"/nonexistent/nimbra.log\"\n");
    // The log file keeps its earlier content, and the log of later commands, including each line
    // received, is appended to it.
    const std::string log = root_.Write("other.log", "kept\n");
    EXPECT_EQ(Reply("log file " + log), "OK\r\n");
    EXPECT_EQ(Reply("ping"), Alive);
    EXPECT_EQ(ReadText(log).rfind("kept\n", 0), 0u);
    EXPECT_NE(ReadText(log).find("line: 'ping'"), std::string::npos);
}

// Help needs at least five datagrams, none over 1024 bytes. Their concatenation is the whole text,
// with bold escape sequences around command names.
TEST_F(BlackBoxConsoleTest, HelpComesInDatagramsOfAtMost1024Bytes) {
    Start();
    const std::vector<std::string> datagrams = Datagrams("help");
    ASSERT_GE(datagrams.size(), 5u);
    std::string text;
    for (const std::string& datagram : datagrams) {
        EXPECT_LE(datagram.size(), 1024u);
        text += datagram;
    }
    EXPECT_EQ(text.rfind("VDR Lora Server Command Help\n\nCommands:\n\x1b[1mstats\x1b[0m - list current stats\n", 0),
              0u);
    EXPECT_NE(text.find("\x1b[1m  keygen\x1b[0m - generate a unique end-device key using zero-touch settings\n"
                        "\x1b[0m      format: device keygen <DEV-EUI> [APP-EUI]\n"),
              std::string::npos);
    const std::string ending =
        "\x1b[1mquit\x1b[0m - command network server process to stop\n\n- add 'json' modifier to request output in "
        "json\n\n";
    // The text ends with the quit entry and the hint about the json modifier.
    EXPECT_EQ(text.substr(text.size() - ending.size()), ending);
    // The fifth piece is a datagram of its own.
    EXPECT_EQ(datagrams.back().rfind("\x1b[1morrin\x1b[0m - orrin commands\n", 0), 0u);
}

// A word after stats still gets a JSON object, and each named counter must be a member of it.
// After stats reset, rx_pkts reads 0.
TEST_F(BlackBoxConsoleTest, StatsShowEveryCounterAndReset) {
    Start();
    const Json::Value stats = JsonReply("stats anything");
    for (const char* key :
         {"rx_mic_fails", "rx_crc_errors", "rx_joins", "rx_join_dups", "tx_pkts", "rx_pkts", "rx_dups", "pkts_1st_wnd",
          "pkts_2nd_wnd", "pkts_ping_slot", "pkts_dropped", "pkts_missed", "pkts_unanswered", "tx_joins_1st_wnd", "tx_joins_2nd_wnd",
          "tx_joins_dropped", "tx_1st_wnd", "tx_2nd_wnd", "tx_ping_slot", "tx_ack_pkts", "tx_ack_dups",
          "tx_ack_missed", "rx_joins_ok", "rx_joins_nok", "rx_joins_nok_gw", "rx_joins_nok_nonce",
          "rx_joins_nok_mic", "rx_joins_nok_unk", "rx_joins_too_late", "join_response_avg", "join_response_90",
          "join_response_70", "join_response_30", "join_response_10"})
        EXPECT_TRUE(stats.isMember(key)) << key;
    EXPECT_EQ(Reply("stats reset"), "OK\r\n");
    EXPECT_EQ(JsonReply("stats")["rx_pkts"].asUInt(), 0u);
}

// The 2500-byte padding member makes the shown config span at least three datagrams. Every one but
// the last is exactly 1024 bytes, so the text is cut by size and only the concatenation parses.
TEST_F(BlackBoxConsoleTest, ConfigComesInPiecesWithItsSecretsMasked) {
    config_["network"]["baseKey"] = "2b3f4c92420bce57e3989dce43c2c7c5";
    config_["padding"] = std::string(2500, 'x');
    Start();
    const std::vector<std::string> pieces = Datagrams("config");
    ASSERT_GE(pieces.size(), 3u);
    std::string text;
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size()) {
            EXPECT_EQ(pieces[i].size(), 1024u);
        }
        text += pieces[i];
    }
    Json::Value shown;
    // The joined pieces parse as one JSON document whose plain members match the config the server
    // was given.
    ASSERT_TRUE(ParseJsonText(text, shown)) << text;
    EXPECT_EQ(shown["padding"], config_["padding"]);
    EXPECT_EQ(shown["network"]["eui"], config_["network"]["eui"]);
    // Both key members show eight asterisks, and neither key's hex text appears anywhere in the
    // output.
    EXPECT_EQ(shown["network"]["key"], "********");
    EXPECT_EQ(shown["network"]["baseKey"], "********");
    for (const char* secret : {"009e604a6e419cd6a010ed980eea3d8a", "2b3f4c92420bce57e3989dce43c2c7c5"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// Reads the second receive window of the channel plan from the fixture's config: its datarate,
// frequency, maximum payload, duration and duty cycle.
TEST_F(BlackBoxConsoleTest, ConfigPlanRx2ShowsTheSecondWindow) {
    Start();
    const Json::Value plan = JsonReply("config plan rx2");
    EXPECT_EQ(plan["datarate"].asUInt(), 0u);
    EXPECT_EQ(plan["frequency"].asUInt(), 869525000u);
    EXPECT_EQ(plan["max_payload"].asInt(), 51);
    EXPECT_EQ(plan["duration"].asInt(), 2793);
    EXPECT_DOUBLE_EQ(plan["duty_cycle"].asDouble(), 0.1);
}

TEST_F(BlackBoxConsoleTest, OrrinRestartAnswersWhetherTheInitScriptStarted) {
    Start();
    EXPECT_EQ(Reply("orrin restart"), "ERROR\r\n");  // no init script in the platform folder

    // Scripts that start but restart nothing end at once with a failure.
    const char* const failing[] = {"#!/usr/bin/env nimbra-absent-shell\n", "#!/bin/sh /absent/rc.common\n",
                                   "#!/bin/sh\nexit 3\n"};
    // Each script is made executable, so the failure comes from running it: a missing interpreter,
    // a missing script argument, or exit status 3.
    for (const char* content : failing) {
        const std::string script = root_.Write("etc/init.d/nimbra", content);
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
        EXPECT_EQ(Reply("orrin restart"), "ERROR\r\n") << content;
    }

    // A script that restarts (it waits for the test, which then plays the
    // new server that waits to take over): the server answers OK and stops.
    // A second restart its sender asks for meanwhile is held until that
    // answer and runs while the server stops: it starts nothing.
    const std::string marker = root_.File("restarted");
    // The script polls every 0.05 s for the go file, at most 600 times (about 30 s), then appends
    // its first argument to the marker file.
    const std::string script = root_.Write(
        "etc/init.d/nimbra", "#!/bin/sh\ni=0; while [ ! -e '" + root_.File("go") +
                                 "' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\necho \"$1\" >> '" + marker +
                                 "'\n");
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // Sends the first restart without reading any reply.
    SendRaw("orrin restart");
    // Creates the go file only after the server log shows 'held until' at least twice, so the
    // script cannot finish before then.
    std::thread release([this] {
        const auto held = [this] {
            const std::string log = Log();
            size_t count = 0;
            for (size_t at = log.find("held until"); at != std::string::npos; at = log.find("held until", at + 1))
                ++count;
            return count;
        };
        WaitUntil([&] { return held() >= 2; }, std::chrono::seconds(30), std::chrono::milliseconds(50));
        root_.Write("go", "");
    });
    RunDirectoryLock successor;
    // Plays the new server: once the script has written the marker, it tries AcquireOnceFree on
    // the run folder's lock, retrying while another holds it, for up to 30 s.
    std::future<RunDirectoryLock::Outcome> takenOver = std::async(std::launch::async, [this, &successor, marker] {
        RunDirectoryLock::Outcome outcome = RunDirectoryLock::Outcome::HeldByAnother;
        WaitUntil(
            [&] {
                if (!ReadText(marker).empty())
                    outcome = successor.AcquireOnceFree(root_.Path() + "/var", 60000, -1, nullptr);
                return outcome != RunDirectoryLock::Outcome::HeldByAnother;
            },
            std::chrono::seconds(30));
        return outcome;
    });
    // The replies come in order: OK for the first restart, then ERROR for the second, which runs
    // while the server stops.
    EXPECT_EQ(Datagrams("orrin restart"), (std::vector<std::string>{"OK\r\n", "ERROR\r\n"}));
    release.join();
    int status = -1;
    // The server exits by itself with status 0 after answering OK.
    ASSERT_TRUE(server_->WaitForExit(30000, status)) << Log();
    EXPECT_EQ(status, 0);
    // The successor took the run folder's lock.
    EXPECT_EQ(takenOver.get(), RunDirectoryLock::Outcome::Taken);
    std::string restarts;
    // Waits up to 5 s for the marker; a single 'restart' line shows the script ran once, with
    // restart as its argument.
    WaitUntil([&] { return !(restarts = ReadText(marker)).empty(); }, std::chrono::seconds(5),
              std::chrono::milliseconds(50));
    EXPECT_EQ(restarts, "restart\n");
}

// The machine's addresses that are not loopback (and, for IPv6, not
// link-local, which needs an interface to be reached), at `port`.
std::vector<SocketAddress> OtherMachineAddresses(uint16_t port) {
    // Copies addresses by value out of the getifaddrs list; on failure the result is empty and the
    // caller tries no address.
    std::vector<SocketAddress> addresses;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return addresses;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Some interfaces carry no address, so such an entry is skipped before its family is read.
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // Every IPv4 address whose top byte is 127 is loopback, not only the usual one.
            if ((ntohl(address.sin_addr.s_addr) >> 24) == 127) continue;
            address.sin_port = htons(port);
            addresses.emplace_back(address);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 address = *reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&address.sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&address.sin6_addr)) continue;
            address.sin6_port = htons(port);
            addresses.emplace_back(address);
        }
    }
    // Freed only after each kept address was copied into the vector.
    freeifaddrs(interfaces);
    return addresses;
}

// The command port takes commands on the loopback addresses of both
// families and answers each sender, however the senders interleave; at the
// machine's other addresses it takes none (the system refuses the datagram).
TEST_F(BlackBoxConsoleTest, CommandPortAnswersLoopbackSendersOfEveryFamilyAndNoOtherAddress) {
    Start();
    // One sender per family; a family with no loopback on this machine is dropped and not tested.
    std::vector<std::unique_ptr<OperatorSocket>> senders;
    for (ClientFamily family : {ClientFamily::Ipv4, ClientFamily::Ipv6, ClientFamily::DualStack}) {
        senders.push_back(std::make_unique<OperatorSocket>(family, commandPort_));
        if (!senders.back()->Valid()) senders.pop_back();  // no IPv6 loopback here
    }
    // All pings go out before any reply is read, three rounds across the senders, so the server
    // sees them interleaved.
    for (int round = 0; round < 3; ++round)
        for (const auto& sender : senders) sender->Send("ping");
    std::vector<uint8_t> buffer(65536);
    for (const auto& sender : senders) {
        std::vector<std::string> replies;
        // Waits up to 20 s for each of the first three replies, then 300 ms more for any extra, so
        // a fourth reply fails the check. A negative Receive result is skipped.
        for (auto last = std::chrono::steady_clock::now();
             std::chrono::steady_clock::now() - last < std::chrono::milliseconds(replies.size() < 3 ? 20000 : 300);) {
            const int32_t length = sender->Receive(buffer);
            if (length < 0) continue;
            replies.emplace_back(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(length));
            last = std::chrono::steady_clock::now();
        }
        EXPECT_EQ(replies, std::vector<std::string>(3, Alive));
    }

    // A connected UDP socket reports a port-unreachable answer as ECONNREFUSED on a later receive,
    // so a refused ping shows up as that error rather than as silence.
    for (const SocketAddress& address : OtherMachineAddresses(commandPort_)) {
        SCOPED_TRACE(address.Text());
        const int fd = socket(address.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(connect(fd, address.Raw(), address.RawLength()), 0);
        ASSERT_EQ(send(fd, "ping", 4, 0), 4);
        pollfd waiting{fd, POLLIN, 0};
        // poll's result is ignored; the receive after it does not block, and its result is what
        // gets checked.
        poll(&waiting, 1, 1000);
        char reply[64];
        const ssize_t length = recv(fd, reply, sizeof reply, MSG_DONTWAIT);
        // Any reply that did arrive is printed with the failure.
        EXPECT_LT(length, 0) << std::string(reply, static_cast<size_t>(std::max<ssize_t>(length, 0)));
        EXPECT_EQ(errno, ECONNREFUSED);
        close(fd);
    }
}

TEST_F(BlackBoxConsoleTest, QuitOnTheCommandPortStopsTheServer) {
    Start();
    // Sends quit without reading a reply; the server must then exit with status 0 within 20 s.
    SendRaw("quit");
    int status = -1;
    ASSERT_TRUE(server_->WaitForExit(20000, status)) << Log();
    EXPECT_EQ(status, 0);
}

TEST_F(BlackBoxConsoleTest, QuitOnStandardInputEndsOnlyTheConsole) {
    // Set before the config is written, so the process started below reads it.
    config_["log"]["console"] = true;
    const std::string path = root_.Write("nimbra.conf", config_.toStyledString());
    const std::string input = root_.Write("input.txt", "ping\nquit\nping\n");
    // Started directly, with the file as standard input: ping, quit, ping.
    NimbraProcess server({"-c", path, "--var-run", root_.Path() + "/var"}, root_.Path(), {}, input);
    ASSERT_TRUE(server.WaitUntilServing(static_cast<uint16_t>(config_["udp"]["upstreamPort"].asUInt())))
        << server.Output();
    ASSERT_TRUE(server.WaitForOutput(Alive, 10000)) << server.Output();
    int status = -1;
    // Still running 1.5 s after reading quit, so quit on standard input does not stop the server.
    EXPECT_FALSE(server.WaitForExit(1500, status));
    // SIGTERM stops the server, with status 0.
    server.Signal(SIGTERM);
    ASSERT_TRUE(server.WaitForExit(20000, status));
    EXPECT_EQ(status, 0);
    const std::string output = server.Output();
    // The first and last positions of Alive coincide, so only the ping before quit was answered.
    EXPECT_EQ(output.find(Alive), output.rfind(Alive)) << output;
}

}  // namespace
}  // namespace ConsoleTest
