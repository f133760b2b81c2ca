#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Crypto/Md5.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Redundancy/RedundancyMessage.h"
#include "Redundancy/RedundancyRelay.h"
#include "Redundancy/Redundancy_Disabled.h"
#include "Redundancy/Redundancy_Primary.h"
#include "Redundancy/Redundancy_Secondary.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "Utilities/Configuration.h"
#include "Utilities/StartupValues.h"
#include "Utilities/UdpSocket.h"

namespace {

using Type = RedundancyMessageType;

sockaddr_in Address(const char* ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

// The other node of the pair, played by the test: one UDP socket on a
// loopback address of its own choice.
class FakePeer {
public:
    FakePeer(const char* ip, uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local = Address(ip, port);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw std::runtime_error("fake peer: bind failed");
    }
    ~FakePeer() { close(fd_); }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    void SendBytes(const std::vector<uint8_t>& bytes) {
        sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    void Send(const RedundancyMessage& message) { SendBytes(message.Encode()); }
    void Send(Type type, uint64_t value = 0) { Send(RedundancyMessage::Of(type, value)); }
    void Echo(uint64_t value) { SendBytes(EncodeEcho(value)); }

    // The next datagram within `timeoutMs`; its sender becomes where Send goes.
    std::optional<std::vector<uint8_t>> ReceiveBytes(uint32_t timeoutMs = 3000) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(timeoutMs)) <= 0) return std::nullopt;
        std::vector<uint8_t> bytes(RedundancyMessage::WireSize + 16);
        socklen_t length = sizeof to_;
        ssize_t received = recvfrom(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to_), &length);
        if (received < 0) return std::nullopt;
        bytes.resize(static_cast<size_t>(received));
        return bytes;
    }
    std::optional<RedundancyMessage> Receive(uint32_t timeoutMs = 3000) {
        std::optional<std::vector<uint8_t>> bytes = ReceiveBytes(timeoutMs);
        if (!bytes) return std::nullopt;
        return RedundancyMessage::Decode(bytes->data(), bytes->size());
    }
    // The type of the next message; nothing when none came.
    std::optional<Type> ReceiveType(uint32_t timeoutMs = 3000) {
        std::optional<RedundancyMessage> message = Receive(timeoutMs);
        if (!message) return std::nullopt;
        return message->type;
    }
    std::optional<uint64_t> ReceiveEcho(uint32_t timeoutMs = 3000) {
        std::optional<std::vector<uint8_t>> bytes = ReceiveBytes(timeoutMs);
        if (!bytes) return std::nullopt;
        return DecodeEcho(bytes->data(), bytes->size());
    }
    void SendTo(const sockaddr_in& to) { to_ = to; }
    // Where Send goes: the sender of the last datagram received.
    const sockaddr_in& Peer() const { return to_; }

private:
    int fd_ = -1;
    sockaddr_in to_{};
};

// A database of several frames: bytes that differ from frame to frame.
std::string DatabaseBytes(size_t size) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + i / 16384) & 0xFF);
    return bytes;
}

// Sends `bytes` as a database transfer in 16384-byte frames, header first,
// each waiting for its echo; frame `corruptFrame` (1-based; 0: none) goes
// with one bit flipped.
void SendDatabaseFrames(FakePeer& peer, const std::string& bytes, const std::string& announcedMd5,
                        uint64_t corruptFrame = 0) {
    const uint64_t frames = (bytes.size() + RedundancyMessage::DataSize - 1) / RedundancyMessage::DataSize;
    RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, frames);
    header.length = bytes.size();
    header.SetText(announcedMd5);
    peer.Send(header);
    peer.ReceiveEcho();
    for (uint64_t index = 1; index <= frames; ++index) {
        RedundancyMessage frame = RedundancyMessage::Of(Type::DbFrame, index);
        std::string part = bytes.substr((index - 1) * RedundancyMessage::DataSize, RedundancyMessage::DataSize);
        if (index == corruptFrame) part[100] = static_cast<char>(part[100] ^ 0x01);
        std::copy(part.begin(), part.end(), frame.data.begin());
        frame.length = part.size();
        peer.Send(frame);
        peer.ReceiveEcho();
    }
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Transfer files left in `folder`.
size_t TransferFilesIn(const std::string& folder) {
    size_t count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) count += std::string(entry->d_name).rfind(".nimbra-sync-", 0) == 0;
        closedir(dir);
    }
    return count;
}

// Whether `condition` holds within `timeoutMs` (by default 2 s: the role's
// loop acts on a message after it has answered it).
bool Eventually(const std::function<bool()>& condition, uint64_t timeoutMs = 10000) {
    for (uint64_t waited = 0; waited < timeoutMs; waited += 10) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A role's loop on a thread of its own, stopped and joined before the role
// object (declared before it) goes.
class RunningLoop {
public:
    explicit RunningLoop(Redundancy& role) : thread_([&role] { role.Run(); }) {}
    ~RunningLoop() {
        StopFlag = true;
        thread_.join();
        StopFlag = false;
    }
    RunningLoop(const RunningLoop&) = delete;
    RunningLoop& operator=(const RunningLoop&) = delete;

private:
    std::thread thread_;
};

// The configuration of a pair on loopback, the database beside a test
// folder, and database hooks that hand out `database` and keep what is
// installed.
class RedundancyTest : public ::testing::Test {
protected:
    void SetUp() override {
        StopFlag = false;
        port_ = FreeUdpPort();
        Json::Value& document = ConfigurationDocument();
        document = Json::Value(Json::objectValue);
        document["redundancy"]["enabled"] = true;
        document["redundancy"]["primaryAddress"] = "127.0.0.1";
        document["redundancy"]["secondaryAddress"] = "127.0.0.1";
        document["redundancy"]["port"] = port_;
        document["redundancy"]["defaultInterval"] = 0;
        document["redundancy"]["failoverInterval"] = 0;
        savedDatabasePath_ = DatabasePath;
        DatabasePath = folder_.Path() + "/nimbra.db";
        Subsystems().snapshotDatabase = [this](const std::string& path) {
            std::ofstream(path, std::ios::binary) << database_;
            return true;
        };
        Subsystems().installDatabase = [this](const std::string& file, bool) {
            installed_.push_back(ReadFile(file));
            return std::rename(file.c_str(), DatabasePath.c_str()) == 0;
        };
    }
    void TearDown() override {
        StopFlag = false;
        Subsystems().snapshotDatabase = nullptr;
        Subsystems().installDatabase = nullptr;
        DatabasePath = savedDatabasePath_;
        ConfigurationDocument() = Json::Value(Json::objectValue);
    }
    sockaddr_in PrimaryPort() const { return Address("127.0.0.1", port_); }

    TempDir folder_;
    uint16_t port_ = 0;
    std::string database_;
    std::vector<std::string> installed_;

private:
    std::string savedDatabasePath_;
};

TEST_F(RedundancyTest, StateTableOfEveryRoleAndTransition) {
    Redundancy_Primary primary;
    Redundancy_Secondary secondary;
    Redundancy_Disabled disabled;
    struct Case {
        Redundancy* role;
        void (Redundancy::*enter)();
        uint32_t state;
        bool active;
        bool standby;
        bool paired;
        const char* name;
    };
    const Case cases[] = {
        {&primary, &Redundancy::EnterInit, 1, true, false, false, "Init"},
        {&primary, &Redundancy::EnterDefault, 2, true, false, true, "Default"},
        {&primary, &Redundancy::EnterFailover, 3, false, false, false, "Failover"},
        {&primary, &Redundancy::EnterHold, 4, true, false, true, "Invalid"},
        {&primary, &Redundancy::EnterForcedFailover, 5, false, false, true, "Invalid"},
        {&secondary, &Redundancy::EnterInit, 6, false, true, false, "Init"},
        {&secondary, &Redundancy::EnterDefault, 7, false, true, true, "Default"},
        {&secondary, &Redundancy::EnterFailover, 8, true, false, false, "Failover"},
        {&secondary, &Redundancy::EnterHold, 9, false, true, true, "Invalid"},
        {&secondary, &Redundancy::EnterForcedFailover, 10, true, false, true, "Invalid"},
        {&disabled, &Redundancy::EnterFailover, 0, true, false, false, "Default"},
        {&disabled, &Redundancy::EnterForcedFailover, 0, true, false, false, "Default"},
    };
    for (const Case& c : cases) {
        (c.role->*c.enter)();
        SCOPED_TRACE(c.role->GetRole() + " state " + std::to_string(c.state));
        EXPECT_EQ(static_cast<uint32_t>(c.role->State()), c.state);
        EXPECT_EQ(c.role->IsActive(), c.active);
        EXPECT_EQ(c.role->IsStandby(), c.standby);
        EXPECT_EQ(c.role->IsPaired(), c.paired);
        EXPECT_EQ(c.role->GetStateName(), c.name);
    }
    EXPECT_FALSE(disabled.IsEnabled());
    EXPECT_FALSE(disabled.IsInit());
    EXPECT_EQ(disabled.GetRole(), "disabled");
    EXPECT_EQ(disabled.RequestFailover(true), "Redundancy is not enabled\r\n");
}

TEST_F(RedundancyTest, FreshRolesAndIntervalsThatAreNotWholeSecondsFallBack) {
    struct Case {
        Json::Value failover;
        Json::Value normal;
        uint32_t failoverMs;
        uint32_t defaultMs;
    };
    const Case cases[] = {
        {Json::Value(), Json::Value(), 15000, 80000},
        {"5", -3, 15000, 80000},
        {1.5, 2.0, 15000, 2000},
        {4, 7, 4000, 7000},
    };
    for (const Case& c : cases) {
        Json::Value& section = ConfigurationDocument()["redundancy"];
        section.removeMember("failoverInterval");
        section.removeMember("defaultInterval");
        if (!c.failover.isNull()) section["failoverInterval"] = c.failover;
        if (!c.normal.isNull()) section["defaultInterval"] = c.normal;
        Redundancy_Secondary secondary;
        EXPECT_TRUE(secondary.IsStandby());
        EXPECT_TRUE(secondary.IsInit());
        EXPECT_FALSE(secondary.HasMachineInfo());
        EXPECT_EQ(secondary.PollInterval(), c.failoverMs) << c.failover.toStyledString();
        secondary.EnterDefault();
        EXPECT_EQ(secondary.PollInterval(), c.defaultMs) << c.normal.toStyledString();
    }
    Redundancy_Primary primary;
    EXPECT_TRUE(primary.IsActive());
    EXPECT_TRUE(primary.IsInit());
}

TEST_F(RedundancyTest, MessagesAreWholeWithAKnownTypeAndALengthWithinTheirData) {
    RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, 3);
    header.length = 40000;
    header.SetText("0123456789abcdef0123456789abcdef");
    std::vector<uint8_t> bytes = header.Encode();
    ASSERT_EQ(bytes.size(), 16408u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 24),
              (std::vector<uint8_t>{10, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x40, 0x9C, 0, 0, 0, 0, 0, 0}));
    std::optional<RedundancyMessage> decoded = RedundancyMessage::Decode(bytes.data(), bytes.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->Text(), "0123456789abcdef0123456789abcdef");

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    const Case cases[] = {
        {"short", [](std::vector<uint8_t>& b) { b.resize(16407); }},
        {"long", [](std::vector<uint8_t>& b) { b.push_back(0); }},
        {"unknown type 5", [](std::vector<uint8_t>& b) { b[0] = 5; }},
        {"unknown type 16", [](std::vector<uint8_t>& b) { b[0] = 16; }},
        {"frame length beyond the data",
         [](std::vector<uint8_t>& b) {
             b[0] = 0;
             b[16] = 0x01;
             b[17] = 0x40;
         }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> changed = bytes;
        c.change(changed);
        EXPECT_FALSE(RedundancyMessage::Decode(changed.data(), changed.size()).has_value()) << c.what;
    }
}

TEST_F(RedundancyTest, PrimaryAnswersOnlyItsSecondary) {
    LogCapture log;
    MachineInfo = "6d1c0a7e-2f4b-4c8e-9a31-5be0f2d4c7a1SER123";
    Redundancy_Primary primary;
    RunningLoop loop(primary);

    FakePeer stranger("127.0.0.2");
    stranger.SendTo(PrimaryPort());
    stranger.Send(Type::MachineInfoRequest);
    stranger.Send(Type::DbSyncRequest);
    EXPECT_FALSE(stranger.ReceiveBytes(500).has_value());
    EXPECT_TRUE(log.Contains("dropped, not the configured peer"));
    EXPECT_TRUE(primary.IsInit());

    FakePeer secondary("127.0.0.1");
    secondary.SendTo(PrimaryPort());
    std::vector<uint8_t> unknownType = RedundancyMessage::Of(Type::MachineInfoRequest).Encode();
    unknownType[0] = 5;
    secondary.SendBytes(unknownType);
    EXPECT_FALSE(secondary.ReceiveBytes(300).has_value());
    EXPECT_TRUE(primary.IsInit());

    secondary.Send(Type::MachineInfoRequest);
    std::optional<RedundancyMessage> answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::MachineInfoAnswer);
    EXPECT_EQ(answer->value, 1u);
    EXPECT_EQ(answer->Text(), MachineInfo);
    EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryDefault; }));

    secondary.Send(Type::Heartbeat);
    answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::HeartbeatAck);
    EXPECT_TRUE(Eventually([&] { return primary.LastHeartbeat().valid != 0; }));
    MachineInfo.clear();
}

// Datagrams of senders that are not the secondary are dropped; the line names
// the sender and the configured address, once a minute per sender.
TEST_F(RedundancyTest, DroppedDatagramsAreLoggedOnceAMinutePerSender) {
    ManualClock clock;
    LogCapture log;
    Redundancy_Primary primary;
    RunningLoop loop(primary);
    FakePeer first("127.0.0.2");
    FakePeer second("127.0.0.3");
    auto heartbeatFrom = [&](FakePeer& stranger) {
        stranger.SendTo(PrimaryPort());
        stranger.Send(Type::Heartbeat);
        EXPECT_FALSE(stranger.ReceiveBytes(300).has_value());
    };
    const std::string line = " dropped, not the configured peer 127.0.0.1 (secondaryAddress)";
    heartbeatFrom(first);
    heartbeatFrom(first);
    heartbeatFrom(second);
    EXPECT_EQ(log.Count("from 127.0.0.2:"), 1u);
    EXPECT_EQ(log.Count("from 127.0.0.3:"), 1u);
    EXPECT_EQ(log.Count(line), 2u);

    clock.AdvanceMs(59999);
    heartbeatFrom(first);
    EXPECT_EQ(log.Count("from 127.0.0.2:"), 1u);
    clock.AdvanceMs(1);
    heartbeatFrom(first);
    EXPECT_EQ(log.Count("from 127.0.0.2:"), 2u);
    EXPECT_EQ(log.Count(line), 3u);
}

// The primary sends its database in frames; the echo of frame 2 is withheld
// once, so frame 2 comes again after the echo wait and is logged.
TEST_F(RedundancyTest, DatabaseGoesInEchoedFramesAndAFrameWithoutEchoIsSentAgain) {
    LogCapture log;
    database_ = DatabaseBytes(40000);
    Redundancy_Primary primary;
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    secondary.SendTo(PrimaryPort());
    secondary.Send(Type::DbSyncRequest);

    std::optional<RedundancyMessage> header = secondary.Receive();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->type, Type::DbHeader);
    EXPECT_EQ(header->value, 3u);
    EXPECT_EQ(header->length, 40000u);
    EXPECT_EQ(header->Text(), Md5Hex(database_));
    secondary.Echo(3);

    std::string received;
    bool withheld = false;
    for (uint64_t expected = 1; expected <= 3;) {
        std::optional<RedundancyMessage> frame = secondary.Receive(10000);
        ASSERT_TRUE(frame.has_value()) << "frame " << expected;
        ASSERT_EQ(frame->type, Type::DbFrame);
        ASSERT_EQ(frame->value, expected);
        if (expected == 2 && !withheld) {
            withheld = true;
            continue;
        }
        secondary.Echo(frame->value);
        received.append(reinterpret_cast<const char*>(frame->data.data()), static_cast<size_t>(frame->length));
        ++expected;
    }
    EXPECT_EQ(received, database_);
    EXPECT_TRUE(Eventually([&] { return log.Contains("Db sync complete"); }));
    EXPECT_EQ(log.Count("Frame 2 dropped 1 times"), 1u);
    EXPECT_EQ(log.Count("dropped"), 1u);
    EXPECT_TRUE(log.Contains("Db sync complete"));
    // The snapshot it sent is not left behind.
    EXPECT_TRUE(Eventually([&] { return TransferFilesIn(folder_.Path()) == 0; }));
}

// A secondary that gave up a pull sends requests again: the primary's send
// loop ends at the first of them, which it answers at once; a frame that
// reaches the loop later still gets its echo.
TEST_F(RedundancyTest, PrimaryEndsASendWhenTheSecondaryAsksAgainAndEchoesLateFrames) {
    LogCapture log;
    database_ = DatabaseBytes(40000);
    Redundancy_Primary primary;
    primary.EnterDefault();
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    secondary.SendTo(PrimaryPort());
    secondary.Send(Type::DbSyncRequest);
    std::optional<RedundancyMessage> header = secondary.Receive();
    ASSERT_TRUE(header.has_value());
    ASSERT_EQ(header->type, Type::DbHeader);
    secondary.Echo(header->value);
    std::optional<RedundancyMessage> frame = secondary.Receive();
    ASSERT_TRUE(frame.has_value());
    ASSERT_EQ(frame->value, 1u);

    // Frame 1 is never echoed: the secondary has given up and heartbeats.
    const auto sent = std::chrono::steady_clock::now();
    secondary.Send(Type::Heartbeat);
    std::optional<RedundancyMessage> answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::HeartbeatAck);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1000));
    EXPECT_TRUE(Eventually([&] { return log.Contains("Db sync abandoned"); }));
    EXPECT_FALSE(secondary.ReceiveBytes(2500).has_value()) << "the primary still sends frames";
    EXPECT_EQ(log.Count("Db sync complete"), 0u);

    secondary.Send(RedundancyMessage::Of(Type::DbFrame, 4));
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(4));
    EXPECT_FALSE(log.Contains("Invalid frame type"));
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryDefault);
    EXPECT_TRUE(Eventually([&] { return TransferFilesIn(folder_.Path()) == 0; }));
}

// Messages that come late (a frame or header of a pull that the secondary
// gave up, an answer to an earlier request) are never taken as the answer:
// frames and headers get their echo, and the pass acts on the answer that
// follows them.
TEST_F(RedundancyTest, LateMessagesAreNeverTakenAsTheAnswer) {
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    std::thread paired([&] {
        primary.Receive();
        primary.Send(Type::MachineInfoAnswer, 1);
    });
    secondary.Pass();
    paired.join();
    ASSERT_EQ(secondary.State(), RedundancyState::SecondaryDefault);

    struct Case {
        const char* request;
        void (Redundancy::*enter)();
        Type expected;
        // An answer to another request, and the answer to this one.
        Type otherAnswer;
        Type answer;
    };
    const Case cases[] = {
        {"heartbeat", &Redundancy::EnterDefault, Type::Heartbeat, Type::DbSyncNotRequired, Type::HeartbeatAck},
        {"failover notice", &Redundancy::EnterFailover, Type::FailoverNotice, Type::HeartbeatAck,
         Type::DbSyncNotRequired},
        {"keep failover", &Redundancy::EnterForcedFailover, Type::KeepFailover, Type::HeartbeatAck,
         Type::StopFailover},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        (secondary.*c.enter)();
        std::vector<uint64_t> echoes;
        std::thread server([&] {
            std::optional<RedundancyMessage> request = primary.Receive();
            ASSERT_TRUE(request.has_value());
            EXPECT_EQ(request->type, c.expected);
            primary.Send(Type::DbFrame, 5);
            primary.Send(Type::DbHeader, 9);
            primary.Send(Type::MachineInfoAnswer, 2);
            primary.Send(c.otherAnswer);
            primary.Send(c.answer);
            for (int i = 0; i < 2; ++i)
                if (std::optional<uint64_t> echo = primary.ReceiveEcho(1000)) echoes.push_back(*echo);
        });
        secondary.Pass();
        server.join();
        EXPECT_EQ(echoes, (std::vector<uint64_t>{5, 9}));
        EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    }

    // A pull: a late frame is no header, only the header that follows is.
    std::optional<uint64_t> echo;
    std::thread server([&] {
        if (!primary.Receive()) return;
        primary.Send(Type::DbFrame, 3);
        primary.Send(Type::HeartbeatAck);
        RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, 2);
        header.SetText("0123456789abcdef0123456789abcdef");
        primary.Send(header);
        echo = primary.ReceiveEcho(1000);
    });
    uint64_t frames = 0;
    std::string md5;
    EXPECT_TRUE(secondary.RequestDbSync(frames, md5));
    server.join();
    EXPECT_EQ(frames, 2u);
    EXPECT_EQ(md5, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(echo, std::optional<uint64_t>(3));
}

// A pull that goes unanswered is no failover while the primary answers
// heartbeats: the secondary stays on standby and asks again in its next pass.
TEST_F(RedundancyTest, UnansweredPullIsFollowedByAHeartbeatAndAskedAgain) {
    LogCapture log;
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    std::vector<Type> requests;
    std::atomic<bool> done{false};
    // Answers everything but the pulls.
    std::thread server([&] {
        while (!done) {
            std::optional<RedundancyMessage> request = primary.Receive(100);
            if (!request) continue;
            requests.push_back(request->type);
            if (request->type == Type::MachineInfoRequest) primary.Send(Type::MachineInfoAnswer, 1);
            if (request->type == Type::Heartbeat) primary.Send(Type::HeartbeatAck);
        }
    });
    for (int pass = 0; pass < 8; ++pass) {
        secondary.Pass();
        EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault) << "pass " << pass;
    }
    done = true;
    server.join();
    EXPECT_EQ(requests, (std::vector<Type>{Type::MachineInfoRequest, Type::Heartbeat, Type::Heartbeat,
                                           Type::Heartbeat, Type::Heartbeat, Type::Heartbeat, Type::DbSyncRequest,
                                           Type::Heartbeat, Type::DbSyncRequest, Type::Heartbeat}));
    EXPECT_EQ(log.Count("No response for db sync from primary, checking with a heartbeat"), 2u);
}

// The secondary pulls the primary's database (played by the test) and
// installs it only when it came whole with the announced checksum.
TEST_F(RedundancyTest, ReceivedDatabaseIsInstalledOnlyWithAMatchingChecksum) {
    const std::string sent = DatabaseBytes(40000);
    struct Case {
        const char* what;
        std::string announced;
        bool corruptFrame2;
        bool installed;
    };
    const Case cases[] = {
        {"whole", Md5Hex(sent), false, true},
        {"frame 2 corrupted", Md5Hex(sent), true, false},
        {"no checksum announced", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        installed_.clear();
        FakePeer primary("127.0.0.1", port_);
        Redundancy_Secondary secondary;
        std::thread server([&] {
            std::optional<RedundancyMessage> request = primary.Receive();
            if (!request || request->type != Type::DbSyncRequest) return;
            SendDatabaseFrames(primary, sent, c.announced, c.corruptFrame2 ? 2 : 0);
        });
        uint64_t frames = 0;
        std::string md5;
        ASSERT_TRUE(secondary.RequestDbSync(frames, md5));
        EXPECT_EQ(frames, 3u);
        const bool received = secondary.ReceiveDatabase(md5, frames);
        server.join();
        EXPECT_EQ(received, c.installed);
        if (received) {
            EXPECT_TRUE(secondary.InstallReceivedDatabase(false));
        }
        EXPECT_EQ(log.Contains("Db sync failed, checksum mismatch"), !c.installed);
        ASSERT_EQ(installed_.size(), c.installed ? 1u : 0u);
        if (c.installed) {
            EXPECT_EQ(installed_[0], sent);
        }
        EXPECT_EQ(TransferFilesIn(folder_.Path()), 0u);
    }
}

// A node keeps its own rows when it installs the peer's database after it
// may have answered joins itself: the primary taking over the secondary's
// database after a failover, and a secondary's pull after it served. A
// secondary that only stood by since its last pull takes the primary's as it is.
TEST_F(RedundancyTest, InstallsKeepThisNodesRowsOnlyAfterItMayHaveServed) {
    std::vector<bool> kept;
    Subsystems().installDatabase = [&kept](const std::string& file, bool keepOwnRows) {
        kept.push_back(keepOwnRows);
        return std::rename(file.c_str(), DatabasePath.c_str()) == 0;
    };
    const std::string sent = DatabaseBytes(20000);
    {
        Redundancy_Primary primary;
        RunningLoop loop(primary);
        FakePeer secondary("127.0.0.1");
        secondary.SendTo(PrimaryPort());
        secondary.Send(Type::FailoverNotice);
        std::optional<RedundancyMessage> request = secondary.Receive();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->type, Type::DbUpdateRequest);
        SendDatabaseFrames(secondary, sent, Md5Hex(sent));
        EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryDefault; }));
    }
    EXPECT_EQ(kept, std::vector<bool>{true});

    kept.clear();
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    // `count` passes, each request answered as a serving primary does; with
    // `silentFirst` the first one goes unanswered.
    auto passes = [&](int32_t count, bool silentFirst) {
        std::thread server([&] {
            bool silent = silentFirst;
            while (std::optional<RedundancyMessage> request = primary.Receive(silentFirst ? 3000 : 500)) {
                if (silent) {
                    silent = false;
                    continue;
                }
                if (request->type == Type::MachineInfoRequest) primary.Send(Type::MachineInfoAnswer, 2);
                if (request->type == Type::Heartbeat) primary.Send(Type::HeartbeatAck);
                if (request->type == Type::FailoverNotice) primary.Send(Type::DbSyncNotRequired);
                if (request->type == Type::DbSyncRequest) SendDatabaseFrames(primary, sent, Md5Hex(sent));
            }
        });
        for (int32_t pass = 0; pass < count; ++pass) secondary.Pass();
        server.join();
    };
    passes(6, false);  // machine information with the first of five heartbeats, the pull
    EXPECT_EQ(kept, std::vector<bool>{false});
    passes(1, true);  // an unanswered heartbeat: it serves
    EXPECT_TRUE(secondary.IsActive());
    passes(7, false);  // the failover notice, five heartbeats, the pull
    passes(6, false);  // five heartbeats, the pull
    EXPECT_EQ(kept, (std::vector<bool>{false, true, false}));
    MachineInfo.clear();
}

TEST_F(RedundancyTest, ReceivingADatabaseEndsWhenTheFramesStop) {
    LogCapture log;
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    std::thread server([&] {
        if (!primary.Receive()) return;
        RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, 2);
        header.length = 20000;
        header.SetText(Md5Hex(DatabaseBytes(20000)));
        primary.Send(header);
    });
    uint64_t frames = 0;
    std::string md5;
    ASSERT_TRUE(secondary.RequestDbSync(frames, md5));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(secondary.ReceiveDatabase(md5, frames));
    const auto waited = std::chrono::steady_clock::now() - started;
    server.join();
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(log.Contains("Db sync failed, no frame 1 from peer"));
    EXPECT_EQ(TransferFilesIn(folder_.Path()), 0u);
}

// "failover start" and "failover stop" through the role's own call: the
// primary answers the next heartbeat with ForceFailover and leaves the active
// set, and the next keep-failover poll after the stop with StopFailover.
TEST_F(RedundancyTest, ForcedFailoverStartsAtTheNextHeartbeatAndStopsAtTheNextPoll) {
    Redundancy_Primary primary;
    primary.EnterDefault();
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    secondary.SendTo(PrimaryPort());

    EXPECT_EQ(primary.RequestFailover(true), "Forcing failover\r\n");
    EXPECT_TRUE(primary.IsActive());
    secondary.Send(Type::Heartbeat);
    std::optional<RedundancyMessage> answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::ForceFailover);
    EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryForcedFailover; }));
    EXPECT_FALSE(primary.IsActive());
    EXPECT_FALSE(primary.IsForceFailoverRequested());

    secondary.Send(Type::KeepFailover);
    answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::KeepFailover);

    // The stop answers once the primary serves again.
    std::future<std::string> reply = std::async(std::launch::async, [&] { return primary.RequestFailover(false); });
    ASSERT_TRUE(Eventually([&] { return primary.IsStopFailoverRequested(); }));
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    secondary.Send(Type::KeepFailover);
    answer = secondary.Receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, Type::StopFailover);
    EXPECT_EQ(reply.get(), "Stopping failover\r\n");
    EXPECT_FALSE(primary.IsStopFailoverRequested());
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryDefault);
    EXPECT_TRUE(primary.IsActive());
}

// What a primary answers depends on whether it serves: a secondary on standby
// (heartbeat) makes a primary out of service serve again, unless a forced
// failover is in force, which hands the secondary the service again; a
// secondary that restarted (machine-information request) learns the state of
// a primary out of service and serves, after a failover to hand its database
// back; a secondary that serves on a forced failover is told to stop by a
// primary that serves.
TEST_F(RedundancyTest, PrimaryOutOfServiceServesAgainWhenTheSecondaryIsOnStandby) {
    struct Case {
        void (Redundancy::*enter)();
        Type message;
        Type answer;
        RedundancyState after;
    };
    const Case cases[] = {
        {&Redundancy::EnterFailover, Type::Heartbeat, Type::HeartbeatAck, RedundancyState::PrimaryDefault},
        {&Redundancy::EnterFailover, Type::MachineInfoRequest, Type::MachineInfoAnswer,
         RedundancyState::PrimaryFailover},
        {&Redundancy::EnterFailover, Type::KeepFailover, Type::KeepFailover, RedundancyState::PrimaryFailover},
        {&Redundancy::EnterForcedFailover, Type::Heartbeat, Type::ForceFailover,
         RedundancyState::PrimaryForcedFailover},
        {&Redundancy::EnterForcedFailover, Type::MachineInfoRequest, Type::MachineInfoAnswer,
         RedundancyState::PrimaryForcedFailover},
        {&Redundancy::EnterDefault, Type::KeepFailover, Type::StopFailover, RedundancyState::PrimaryDefault},
        {&Redundancy::EnterInit, Type::KeepFailover, Type::StopFailover, RedundancyState::PrimaryDefault},
    };
    for (const Case& c : cases) {
        Redundancy_Primary primary;
        (primary.*c.enter)();
        SCOPED_TRACE("state " + std::to_string(static_cast<uint32_t>(primary.State())) + ", message " +
                     std::to_string(static_cast<uint32_t>(c.message)));
        RunningLoop loop(primary);
        FakePeer secondary("127.0.0.1");
        secondary.SendTo(PrimaryPort());
        secondary.Send(c.message);
        std::optional<RedundancyMessage> answer = secondary.Receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->type, c.answer);
        // The state in a machine-information answer is the one after the request.
        if (c.answer == Type::MachineInfoAnswer) {
            EXPECT_EQ(answer->value, static_cast<uint64_t>(c.after));
        }
        EXPECT_TRUE(Eventually([&] { return primary.State() == c.after; }));
    }
}

// A secondary that serves polls every failover interval; when its polls stop
// for the silence limit (the secondary is gone) the primary serves again, as
// after a start. A secondary that comes back in reach still serving is told
// to stop.
TEST_F(RedundancyTest, PrimaryOutOfServiceServesAgainWhenTheSecondaryFallsSilent) {
    LogCapture log;
    Redundancy_Primary primary;
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    secondary.SendTo(PrimaryPort());
    ASSERT_EQ(primary.RequestFailover(true), "Forcing failover\r\n");
    secondary.Send(Type::Heartbeat);
    ASSERT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::ForceFailover));

    // Polls closer than the limit keep the failover.
    const auto polled = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - polled < std::chrono::milliseconds(primary.SilenceLimitMs() + 1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(primary.SilenceLimitMs() / 4));
        secondary.Send(Type::KeepFailover);
        ASSERT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::KeepFailover));
        ASSERT_EQ(primary.State(), RedundancyState::PrimaryForcedFailover);
    }
    EXPECT_FALSE(log.Contains("No message from secondary"));

    EXPECT_TRUE(Eventually([&] { return primary.IsActive(); }, primary.SilenceLimitMs() + 2000));
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryInit);
    EXPECT_TRUE(log.Contains("No message from secondary for "));

    secondary.Send(Type::KeepFailover);
    EXPECT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::StopFailover));
    EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryDefault; }));
}

// "failover stop" answers once the primary serves, whatever the secondary
// does meanwhile; an error when the primary's loop does not bring it back
// (the request is then withdrawn), and on a secondary, which never acts on
// the requests.
TEST_F(RedundancyTest, FailoverStopBringsThePrimaryBackWhateverTheSecondaryDoes) {
    struct Case {
        const char* what;
        bool loopRuns;
        // What the secondary sends once the stop is asked; nothing when empty.
        std::optional<Type> message;
        std::optional<Type> answer;
        const char* reply;
        bool active;
    };
    const Case cases[] = {
        {"secondary polls", true, Type::KeepFailover, Type::StopFailover, "Stopping failover\r\n", true},
        {"secondary on standby", true, Type::Heartbeat, Type::HeartbeatAck, "Stopping failover\r\n", true},
        {"secondary silent", true, std::nullopt, std::nullopt, "Stopping failover\r\n", true},
        {"loop not running", false, std::nullopt, std::nullopt, "ERROR\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Redundancy_Primary primary;
        primary.EnterForcedFailover();
        std::optional<RunningLoop> loop;
        if (c.loopRuns) loop.emplace(primary);
        FakePeer secondary("127.0.0.1");
        secondary.SendTo(PrimaryPort());
        std::future<std::string> reply =
            std::async(std::launch::async, [&] { return primary.RequestFailover(false); });
        ASSERT_TRUE(Eventually([&] { return primary.IsStopFailoverRequested(); }));
        if (c.message) secondary.Send(*c.message);
        if (c.answer) {
            std::optional<RedundancyMessage> answer = secondary.Receive();
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->type, *c.answer);
        }
        EXPECT_EQ(reply.get(), c.reply);
        EXPECT_EQ(primary.IsActive(), c.active);
        EXPECT_FALSE(primary.IsStopFailoverRequested());
    }

    Redundancy_Secondary secondary;
    secondary.EnterForcedFailover();
    EXPECT_EQ(secondary.RequestFailover(false), "ERROR\r\n");
    EXPECT_EQ(secondary.RequestFailover(true), "ERROR\r\n");
    EXPECT_FALSE(secondary.IsStopFailoverRequested());
    EXPECT_FALSE(secondary.IsForceFailoverRequested());
}

// The secondary's passes against a primary played by the test.
TEST_F(RedundancyTest, SecondaryFollowsThePrimarysAnswers) {
    LogCapture log;
    FakePeer primary("127.0.0.1", port_);
    FakePeer stranger("127.0.0.2");
    Redundancy_Secondary secondary;
    auto answerNext = [&](std::function<void(const RedundancyMessage&)> reply) {
        return std::thread([&primary, reply] {
            if (std::optional<RedundancyMessage> request = primary.Receive()) reply(*request);
        });
    };

    // Machine information from a primary in Init: paired at once.
    std::thread server = answerNext([&](const RedundancyMessage& request) {
        EXPECT_EQ(request.type, Type::MachineInfoRequest);
        RedundancyMessage answer = RedundancyMessage::Of(Type::MachineInfoAnswer, 1);
        answer.SetText("primary-machine");
        primary.Send(answer);
    });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    EXPECT_TRUE(secondary.HasMachineInfo());
    EXPECT_EQ(MachineInfoText(), "primary-machine");

    // A heartbeat acknowledged by a stranger does not count: failover.
    server = answerNext([&](const RedundancyMessage& request) {
        EXPECT_EQ(request.type, Type::Heartbeat);
        stranger.SendTo(primary.Peer());
        stranger.Send(Type::HeartbeatAck);
    });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryFailover);
    EXPECT_TRUE(secondary.IsActive());

    // In failover it tells the primary, which needs no database.
    server = answerNext([&](const RedundancyMessage& request) {
        EXPECT_EQ(request.type, Type::FailoverNotice);
        primary.Send(Type::DbSyncNotRequired);
    });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    EXPECT_TRUE(log.Contains("Db sync not required"));

    // A heartbeat answered with ForceFailover: the secondary serves.
    server = answerNext([&](const RedundancyMessage&) { primary.Send(Type::ForceFailover); });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryForcedFailover);
    EXPECT_TRUE(secondary.IsActive());

    server = answerNext([&](const RedundancyMessage& request) {
        EXPECT_EQ(request.type, Type::KeepFailover);
        primary.Send(Type::StopFailover);
    });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    MachineInfo.clear();
}

// A secondary that starts while the primary is out of service (left so while
// the secondary was down) serves in its first pass, in the same kind of
// failover; a primary that serves gets the heartbeat of the same pass.
TEST_F(RedundancyTest, StartingSecondaryServesWhenThePrimaryIsOutOfService) {
    struct Case {
        RedundancyState primaryState;
        RedundancyState after;
        std::vector<Type> requests;
    };
    const Case cases[] = {
        {RedundancyState::PrimaryForcedFailover, RedundancyState::SecondaryForcedFailover,
         {Type::MachineInfoRequest}},
        {RedundancyState::PrimaryFailover, RedundancyState::SecondaryFailover, {Type::MachineInfoRequest}},
        {RedundancyState::PrimaryDefault, RedundancyState::SecondaryInit, {Type::MachineInfoRequest, Type::Heartbeat}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<uint32_t>(c.primaryState));
        FakePeer primary("127.0.0.1", port_);
        Redundancy_Secondary secondary;
        std::vector<Type> requests;
        std::thread server([&] {
            while (std::optional<RedundancyMessage> request = primary.Receive(500)) {
                requests.push_back(request->type);
                if (request->type == Type::MachineInfoRequest)
                    primary.Send(Type::MachineInfoAnswer, static_cast<uint64_t>(c.primaryState));
                else
                    primary.Send(Type::HeartbeatAck);
            }
        });
        secondary.Pass();
        server.join();
        EXPECT_EQ(secondary.State(), c.after);
        EXPECT_EQ(requests, c.requests);
    }
    MachineInfo.clear();
}

TEST_F(RedundancyTest, SecondaryWithoutAPrimaryTakesOverAfterItsFirstPass) {
    LogCapture log;
    Redundancy_Secondary secondary;
    secondary.Pass();
    EXPECT_TRUE(log.Contains("Initialization failed, assuming primary role"));
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryFailover);
    EXPECT_TRUE(secondary.IsActive());
}

// A standby node relays a forwarder's datagram to the peer's port of the same
// kind and the peer's answer back; a later datagram of the peer goes to the
// forwarder relayed for last, unless it is a forwarder's own kind of datagram
// (PUSH_DATA, PULL_DATA, TX_ACK): the peer relays too, and nobody serves it.
TEST_F(RedundancyTest, StandbyRelaysBetweenForwarderAndPeer) {
    const uint16_t peerUpstream = FreeUdpPort();
    ConfigurationDocument()["udp"]["upstreamPort"] = peerUpstream;
    Redundancy_Secondary secondary;
    UdpSocket own;
    ASSERT_TRUE(own.Open(FreeUdpPort(), 0, "127.0.0.2"));
    sockaddr_in ownAddress = Address("127.0.0.2", 0);
    {
        socklen_t length = sizeof ownAddress;
        getsockname(own.Descriptor(), reinterpret_cast<sockaddr*>(&ownAddress), &length);
    }
    FakePeer peer("127.0.0.1", peerUpstream);
    FakePeer forwarder("127.0.0.3");
    forwarder.SendTo(ownAddress);

    auto relayNext = [&] {
        std::vector<uint8_t> buffer(16384);
        sockaddr_in sender{};
        for (int i = 0; i < 30; ++i) {
            int32_t length = own.Receive(&sender, buffer.data(), buffer.size());
            if (length > 0) {
                RelayForwarderDatagram(secondary, own, buffer.data(), static_cast<size_t>(length), sender, true);
                return;
            }
        }
    };
    const std::vector<uint8_t> push{2, 0x12, 0x34, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    forwarder.SendBytes(push);
    std::thread relay(relayNext);
    std::optional<std::vector<uint8_t>> atPeer = peer.ReceiveBytes();
    ASSERT_TRUE(atPeer.has_value());
    EXPECT_EQ(*atPeer, push);
    peer.SendBytes({2, 0x12, 0x34, 1});
    relay.join();
    EXPECT_EQ(forwarder.ReceiveBytes(), (std::optional<std::vector<uint8_t>>{{2, 0x12, 0x34, 1}}));

    struct Case {
        uint8_t identifier;
        bool returned;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.identifier));
        const std::vector<uint8_t> datagram{2, 0, 7, c.identifier, '{', '}'};
        peer.SendBytes(datagram);
        relayNext();
        if (c.returned)
            EXPECT_EQ(forwarder.ReceiveBytes(), std::optional<std::vector<uint8_t>>(datagram));
        else
            EXPECT_FALSE(forwarder.ReceiveBytes(300).has_value());
    }
    EXPECT_TRUE(secondary.IsStandby());
}

}  // namespace
