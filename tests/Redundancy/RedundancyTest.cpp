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
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Crypto/Md5.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Gateway/JsonReceive.h"
#include "Redundancy/RedundancyMessage.h"
#include "Redundancy/RedundancyRelay.h"
#include "Redundancy/RedundancyTransfer.h"
#include "Redundancy/Redundancy_Disabled.h"
#include "Redundancy/Redundancy_Primary.h"
#include "Redundancy/Redundancy_Secondary.h"
#include "Support/FreePort.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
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
    // The next whole message within `timeoutMs`, passing over echoes.
    std::optional<RedundancyMessage> ReceiveMessage(uint32_t timeoutMs = 3000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            std::optional<std::vector<uint8_t>> bytes = ReceiveBytes(static_cast<uint32_t>(left.count()));
            if (!bytes) return std::nullopt;
            if (std::optional<RedundancyMessage> message = RedundancyMessage::Decode(bytes->data(), bytes->size()))
                return message;
        }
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

// One pass of `secondary` while the primary played by the test answers each
// request with what `answer` gives (nothing: no answer), until the requests stop.
void PassAnswered(Redundancy& secondary, FakePeer& primary,
                  const std::function<std::optional<RedundancyMessage>(const RedundancyMessage&)>& answer) {
    std::atomic<bool> passed{false};
    std::thread server([&] {
        while (!passed)
            if (std::optional<RedundancyMessage> request = primary.ReceiveMessage(50))
                if (std::optional<RedundancyMessage> reply = answer(*request)) primary.Send(*reply);
    });
    secondary.Pass();
    passed = true;
    server.join();
}

// Paired: machine information from a primary in Init; from then on the
// secondary heartbeats.
void PairSecondary(Redundancy& secondary, FakePeer& primary) {
    PassAnswered(secondary, primary, [](const RedundancyMessage&) {
        return RedundancyMessage::Of(Type::MachineInfoAnswer, 1);
    });
}

// The primary's side of a hand-back played by the test, once its request
// went out: the header and each frame echoed, as a primary of this version
// with its marks (`marks`) or of the last version without. Returns the header.
std::optional<RedundancyMessage> TakeHandBackAsPeer(FakePeer& primary, bool marks) {
    std::optional<RedundancyMessage> header = primary.ReceiveMessage();
    if (!header || header->type != Type::DbHeader) return std::nullopt;
    primary.Echo(header->value);
    if (marks) primary.Echo(RedundancyTransfer::Mark(header->Text(), false));
    for (uint64_t index = 1; index <= header->value; ++index) {
        std::optional<RedundancyMessage> frame = primary.ReceiveMessage();
        if (!frame) return std::nullopt;
        primary.Echo(frame->value);
    }
    if (marks) primary.Echo(RedundancyTransfer::Mark(header->Text(), true));
    return header;
}

// Paired and five heartbeats acknowledged: the next pass pulls the database.
void ReachPull(Redundancy& secondary, FakePeer& primary) {
    PairSecondary(secondary, primary);
    for (int heartbeat = 0; heartbeat < 5; ++heartbeat)
        PassAnswered(secondary, primary, [](const RedundancyMessage&) {
            return RedundancyMessage::Of(Type::HeartbeatAck);
        });
}

// The primary's answer to a pull played by the test: a header announcing
// `announced` and `bytes` in frames, each sent once its predecessor's echo
// came. Returns the echoes: those up to the header's mark, then one a frame.
std::vector<uint64_t> SendDatabaseAsPeer(FakePeer& primary, const std::string& bytes, const std::string& announced,
                                         bool corruptFrame2) {
    const uint64_t frames = (bytes.size() + 16383) / 16384;
    RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, frames);
    header.length = bytes.size();
    header.SetText(announced);
    primary.Send(header);
    std::vector<uint64_t> echoes;
    while (std::optional<uint64_t> echo = primary.ReceiveEcho()) {
        echoes.push_back(*echo);
        if ((*echo >> 63) != 0) break;
    }
    for (uint64_t index = 1; index <= frames; ++index) {
        RedundancyMessage frame = RedundancyMessage::Of(Type::DbFrame, index);
        std::string part = bytes.substr((index - 1) * 16384, 16384);
        if (corruptFrame2 && index == 2) part[100] = static_cast<char>(part[100] ^ 0x01);
        std::copy(part.begin(), part.end(), frame.data.begin());
        frame.length = part.size();
        primary.Send(frame);
        if (std::optional<uint64_t> echo = primary.ReceiveEcho(5000)) echoes.push_back(*echo);
    }
    return echoes;
}

// The secondary played by the test, from the secondary's address: its
// failover notice to the primary's loop is answered with the primary's
// request for its database.
void AskedForTheDatabase(FakePeer& secondary, const sockaddr_in& primaryPort) {
    secondary.SendTo(primaryPort);
    secondary.Send(Type::FailoverNotice);
    ASSERT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::DbUpdateRequest));
}

// The secondary's hand-back of `bytes`, played by the test: its header,
// which the primary takes (the echo of the frame count and the header's
// mark), and the frames that are to follow.
std::vector<RedundancyMessage> HandBackHeader(FakePeer& secondary, const std::string& bytes) {
    const uint64_t count = (bytes.size() + RedundancyMessage::DataSize - 1) / RedundancyMessage::DataSize;
    RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, count);
    header.length = bytes.size();
    header.SetText(Md5Hex(bytes));
    secondary.Send(header);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(count));
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(RedundancyTransfer::Mark(Md5Hex(bytes), false)));
    std::vector<RedundancyMessage> frames;
    for (uint64_t index = 1; index <= count; ++index) {
        frames.push_back(RedundancyMessage::Of(Type::DbFrame, index));
        const std::string part = bytes.substr((index - 1) * RedundancyMessage::DataSize, RedundancyMessage::DataSize);
        std::copy(part.begin(), part.end(), frames.back().data.begin());
        frames.back().length = part.size();
    }
    return frames;
}

// Whether `condition` holds within `timeoutMs` (by default 10 s: the role's
// loop acts on a message after it has answered it).
bool Eventually(const std::function<bool()>& condition, uint64_t timeoutMs = 10000) {
    return WaitUntil(condition, std::chrono::milliseconds(timeoutMs));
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
    // A secondary that served leaves a marker beside the database; the next
    // case starts as a secondary that never served.
    void ForgetOwedRows() const { unlink((DatabasePath + ".handback").c_str()); }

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
// once, so frame 2 comes again after the echo wait and is logged. The stored
// mark after the last frame's echo confirms the transfer.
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
    secondary.Echo(RedundancyTransfer::Mark(header->Text(), false));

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
    // The last frame is confirmed by the stored mark of its checksum.
    secondary.Echo(RedundancyTransfer::Mark(header->Text(), true));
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
// reaches the loop later is refused (echo 0), so that its sender never takes
// it for stored.
TEST_F(RedundancyTest, PrimaryEndsASendWhenTheSecondaryAsksAgainAndRefusesLateFrames) {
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
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(0));
    EXPECT_FALSE(log.Contains("Invalid frame type"));
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryDefault);
    EXPECT_TRUE(Eventually([&] { return TransferFilesIn(folder_.Path()) == 0; }));
}

// Messages that come late (a frame or header of a transfer that the
// secondary gave up, an answer to an earlier request) are never taken as the
// answer: frames and headers are refused (echo 0), so that their sender never
// takes them for stored, and the pass acts on the answer that follows them.
TEST_F(RedundancyTest, LateMessagesAreNeverTakenAsTheAnswer) {
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    PairSecondary(secondary, primary);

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
            std::optional<RedundancyMessage> request = primary.ReceiveMessage();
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
        EXPECT_EQ(echoes, (std::vector<uint64_t>{0, 0}));
        EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    }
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
            std::optional<RedundancyMessage> request = primary.ReceiveMessage(100);
            if (!request) continue;
            requests.push_back(request->type);
            if (request->type == Type::MachineInfoRequest) primary.Send(Type::MachineInfoAnswer, 1);
            if (request->type == Type::Heartbeat) primary.Send(Type::HeartbeatAck);
        }
    });
    for (int pass = 0; pass < 8; ++pass) {
        secondary.Pass();
        EXPECT_TRUE(secondary.IsStandby()) << "pass " << pass;
    }
    done = true;
    server.join();
    EXPECT_EQ(requests, (std::vector<Type>{Type::MachineInfoRequest, Type::Heartbeat, Type::Heartbeat,
                                           Type::Heartbeat, Type::Heartbeat, Type::Heartbeat, Type::DbSyncRequest,
                                           Type::Heartbeat, Type::DbSyncRequest, Type::Heartbeat}));
    EXPECT_EQ(log.Count("No response for db sync from primary, checking with a heartbeat"), 2u);
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
}

// The secondary pulls the primary's database (played by the test) and
// installs it only when it came whole with the announced checksum; the last
// frame is confirmed, with the stored mark, only once it is installed. A
// late frame before the header is refused and a late answer passed over.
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
        ReachPull(secondary, primary);
        std::vector<uint64_t> echoes;
        std::thread server([&] {
            std::optional<RedundancyMessage> request = primary.ReceiveMessage();
            if (!request || request->type != Type::DbSyncRequest) return;
            primary.Send(Type::DbFrame, 3);
            primary.Send(Type::HeartbeatAck);
            echoes = SendDatabaseAsPeer(primary, sent, c.announced, c.corruptFrame2);
            // A pull that failed is followed by a heartbeat in the same pass.
            if (!c.installed && primary.ReceiveMessage()) primary.Send(Type::HeartbeatAck);
        });
        secondary.Pass();
        server.join();
        EXPECT_EQ(log.Contains("Db sync failed, checksum mismatch"), !c.installed);
        EXPECT_TRUE(secondary.IsStandby());
        ASSERT_EQ(installed_.size(), c.installed ? 1u : 0u);
        const uint64_t last = c.installed ? RedundancyTransfer::Mark(c.announced, true) : 0;
        EXPECT_EQ(echoes, (std::vector<uint64_t>{0, 3, RedundancyTransfer::Mark(c.announced, false), 1, 2,
                                                 c.installed ? 3u : last}))
            << "late frame refused, header and its mark, frames 1 and 2, then the last frame";
        if (c.installed) {
            EXPECT_EQ(installed_[0], sent);
            EXPECT_EQ(primary.ReceiveEcho(1000), std::optional<uint64_t>(last));
        }
        EXPECT_EQ(TransferFilesIn(folder_.Path()), 0u);
    }
}

TEST_F(RedundancyTest, ReceivingADatabaseEndsWhenTheFramesStop) {
    LogCapture log;
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    ReachPull(secondary, primary);
    std::thread server([&] {
        if (!primary.ReceiveMessage()) return;
        RedundancyMessage header = RedundancyMessage::Of(Type::DbHeader, 2);
        header.length = 20000;
        header.SetText(Md5Hex(DatabaseBytes(20000)));
        primary.Send(header);
    });
    const auto started = std::chrono::steady_clock::now();
    secondary.Pass();
    const auto waited = std::chrono::steady_clock::now() - started;
    server.join();
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_TRUE(log.Contains("Db sync failed, no frame 1 from peer"));
    EXPECT_TRUE(installed_.empty());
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

// A secondary that serves a forced failover polls every failover interval;
// when its polls stop for the silence limit (it may be gone) the primary
// serves again, as after a start. The forced failover holds: the secondary's
// next poll hands it the service again, until "failover stop".
TEST_F(RedundancyTest, ForcedFailoverHoldsWhenThePrimaryServedWhileTheSecondaryWasSilent) {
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
    // The state moves before the step's log line is written.
    EXPECT_TRUE(Eventually([&] { return log.Contains("No message from secondary for "); }));

    secondary.Send(Type::KeepFailover);
    EXPECT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::KeepFailover));
    EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryForcedFailover; }));

    std::future<std::string> reply = std::async(std::launch::async, [&] { return primary.RequestFailover(false); });
    ASSERT_TRUE(Eventually([&] { return primary.IsStopFailoverRequested(); }));
    secondary.Send(Type::KeepFailover);
    EXPECT_EQ(secondary.ReceiveType(), std::optional<Type>(Type::StopFailover));
    EXPECT_EQ(reply.get(), "Stopping failover\r\n");
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryDefault);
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
            if (std::optional<RedundancyMessage> request = primary.ReceiveMessage()) reply(*request);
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

    // In failover it tells the primary, which (of the last version) needs no database.
    server = answerNext([&](const RedundancyMessage& request) {
        EXPECT_EQ(request.type, Type::FailoverNotice);
        primary.Send(Type::DbSyncNotRequired);
    });
    secondary.Pass();
    server.join();
    EXPECT_EQ(secondary.State(), RedundancyState::SecondaryDefault);
    EXPECT_TRUE(log.Contains("Db sync not required"));

    // A heartbeat answered with ForceFailover: the secondary serves and polls
    // at once (the primary leaves it unanswered here).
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
        ForgetOwedRows();
        FakePeer primary("127.0.0.1", port_);
        Redundancy_Secondary secondary;
        std::vector<Type> requests;
        std::thread server([&] {
            while (std::optional<RedundancyMessage> request = primary.ReceiveMessage(500)) {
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

// A standby secondary with its own upstream socket (127.0.0.2), the peer's
// upstream port (127.0.0.1) and a forwarder (127.0.0.3) that sends to it.
// RelayNext reads the socket's next datagram and relays it, as the upstream
// loop does.
struct StandbyRelay {
    explicit StandbyRelay(uint16_t peerUpstream) : peer("127.0.0.1", peerUpstream), forwarder("127.0.0.3") {
        if (!own.Open(FreeUdpPort(), 0, "127.0.0.2")) throw std::runtime_error("own socket: open failed");
        sockaddr_in ownAddress = Address("127.0.0.2", 0);
        socklen_t length = sizeof ownAddress;
        getsockname(own.Descriptor(), reinterpret_cast<sockaddr*>(&ownAddress), &length);
        forwarder.SendTo(ownAddress);
    }
    void RelayNext() {
        std::vector<uint8_t> buffer(16384);
        sockaddr_in sender{};
        for (int i = 0; i < 30; ++i) {
            uint64_t arrivalMs = 0;
            int32_t length = own.Receive(&sender, buffer.data(), buffer.size(), &arrivalMs);
            if (length > 0) {
                RelayForwarderDatagram(secondary, own, buffer.data(), static_cast<size_t>(length), sender, true,
                                       arrivalMs);
                return;
            }
        }
    }
    // Waits (at most 5 s) until the kernel stamps the datagrams this socket
    // receives when they arrive: the first socket of the machine that asks
    // for stamps turns them on through a deferred kernel work item, late on
    // a busy machine, and a datagram that arrived before has only the time
    // it is read. Probes with a datagram of its own, read 100 ms after it
    // was sent.
    bool AwaitArrivalStamps() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        std::vector<uint8_t> buffer(64);
        while (std::chrono::steady_clock::now() < end) {
            forwarder.SendBytes({0});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            sockaddr_in sender{};
            uint64_t arrivalMs = 0;
            if (own.Receive(&sender, buffer.data(), buffer.size(), &arrivalMs) == 1 &&
                MonotonicMs() - arrivalMs >= 50)
                return true;
        }
        return false;
    }
    // Relays the forwarder's `push` (on a thread of its own, as the peer's
    // answer is read within the relay): true when the peer got it and the
    // forwarder the peer's answer.
    bool RelaysAndReturns(const std::vector<uint8_t>& push) {
        forwarder.SendBytes(push);
        std::thread relay([this] { RelayNext(); });
        std::optional<std::vector<uint8_t>> atPeer = peer.ReceiveBytes();
        const std::vector<uint8_t> answer{push[0], push[1], push[2], 1};
        if (atPeer) peer.SendBytes(answer);
        relay.join();
        return atPeer == push && forwarder.ReceiveBytes() == std::optional<std::vector<uint8_t>>(answer);
    }

    Redundancy_Secondary secondary;
    UdpSocket own;
    FakePeer peer;
    FakePeer forwarder;
};

// A standby node relays a forwarder's datagram to the peer's port of the same
// kind and the peer's answer back; a later datagram of the peer goes to the
// forwarder relayed for last, unless it is a forwarder's own kind of datagram
// (PUSH_DATA, PULL_DATA, TX_ACK): the peer relays too, and nobody serves it.
TEST_F(RedundancyTest, StandbyRelaysBetweenForwarderAndPeer) {
    const uint16_t peerUpstream = FreeUdpPort();
    ConfigurationDocument()["udp"]["upstreamPort"] = peerUpstream;
    StandbyRelay standby(peerUpstream);
    EXPECT_TRUE(standby.RelaysAndReturns({2, 0x12, 0x34, 0, 1, 2, 3, 4, 5, 6, 7, 8}));

    struct Case {
        uint8_t identifier;
        bool returned;
    };
    const Case cases[] = {{0, false}, {1, true}, {2, false}, {3, true}, {4, true}, {5, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.identifier));
        const std::vector<uint8_t> datagram{2, 0, 7, c.identifier, '{', '}'};
        standby.peer.SendBytes(datagram);
        standby.RelayNext();
        if (c.returned)
            EXPECT_EQ(standby.forwarder.ReceiveBytes(), std::optional<std::vector<uint8_t>>(datagram));
        else
            EXPECT_FALSE(standby.forwarder.ReceiveBytes(300).has_value());
    }
    EXPECT_TRUE(standby.secondary.IsStandby());
}

// A forwarder's PUSH_DATA with `body`.
std::vector<uint8_t> PushData(const std::string& body) {
    std::vector<uint8_t> datagram{2, 0x12, 0x34, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    datagram.insert(datagram.end(), body.begin(), body.end());
    return datagram;
}

// A forwarder's datagram that waited in a stalled standby node's socket
// longer than the network lead time is relayed with what can still be acted
// on: the join requests whose windows have passed are left out (the peer
// would answer them as new), data uplinks and everything else go, and the
// body tells how long it waited. Within the lead time a datagram goes as it
// came.
TEST_F(RedundancyTest, LateDatagramGoesWithoutTheJoinRequestsPastTheirWindowsAndSaysHowLongItWaited) {
    const std::string join = R"({"tmst":1000,"stat":1,"data":"AAEAAAAAAKpwd2ZVRDMiEQAWAWJ4e8U="})";
    const std::string uplink = R"({"tmst":2000,"stat":1,"data":"QAQDAgGAAQABppRkJhXWw7WC"})";
    const std::string stat = R"("stat":{"rxnb":1})";
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        uint64_t waitedMs;
        std::optional<std::string> relayed;  // the body relayed; "=" as it came
    };
    const Case cases[] = {
        {"a join request within the lead time", PushData("{\"rxpk\":[" + join + "]}"), NetworkLeadTimeMs, "="},
        {"a join request and an uplink 0.8 s late", PushData("{\"rxpk\":[" + join + "," + uplink + "]}"), 800,
         "{\"rxpk\":[" + join + "," + uplink + "],\"relay_wait_ms\":800}"},
        {"a join request and an uplink 6 s late", PushData("{\"rxpk\":[" + join + "," + uplink + "]}"), 6000,
         "{\"rxpk\":[" + uplink + "],\"relay_wait_ms\":6000}"},
        {"a join request read as its second window is handed over", PushData("{\"rxpk\":[" + join + "]}"), 5500,
         std::nullopt},
        {"a join request and a status 6 s late", PushData("{\"rxpk\":[" + join + "]," + stat + "}"), 6000,
         "{" + stat + ",\"relay_wait_ms\":6000}"},
        {"an uplink that names a wait itself", PushData("{\"rxpk\":[" + uplink + "],\"relay_wait_ms\":1}"), 2000,
         "{\"rxpk\":[" + uplink + "],\"relay_wait_ms\":2000}"},
        {"a PULL_DATA 6 s late", {2, 0x12, 0x34, 2, 1, 2, 3, 4, 5, 6, 7, 8}, 6000, "="},
        {"a body that is no JSON 6 s late", PushData("{\"rxpk\":["), 6000, "="},
    };
    const uint64_t arrivalMs = 100000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::vector<uint8_t>> relayed =
            RelayedDatagram(c.datagram.data(), c.datagram.size(), arrivalMs, arrivalMs + c.waitedMs);
        ASSERT_EQ(relayed.has_value(), c.relayed.has_value());
        if (!relayed) continue;
        if (*c.relayed == "=") {
            EXPECT_EQ(*relayed, c.datagram);
            continue;
        }
        ASSERT_GE(relayed->size(), 12u);
        EXPECT_TRUE(std::equal(relayed->begin(), relayed->begin() + 12, c.datagram.begin()));
        EXPECT_EQ(std::string(relayed->begin() + 12, relayed->end()), *c.relayed);
    }
}

// Only the standby tells how long a datagram waited: the wait a forwarder
// writes itself is taken out of what the standby relays, in time or late,
// and a late body that names it twice carries the standby's wait alone.
// Bodies without it go byte for byte. The peer reads each result: its
// forwarder's last sign of life is the datagram's arrival less the
// standby's wait, and never less the forwarder's.
TEST_F(RedundancyTest, ForwardersOwnWaitIsNeverRelayed) {
    const std::string stat = R"("stat":{"rxnb":1})";
    struct Case {
        const char* name;
        std::string body;
        uint64_t waitedMs;
        std::string relayed;  // "=": as it came
        uint64_t peerTakesWaitMs;
    };
    const Case cases[] = {
        {"in time, no wait named", "{" + stat + "}", 100, "=", 0},
        {"in time, a wait named", "{" + stat + ",\"relay_wait_ms\":4000}", 100, "{" + stat + "}", 0},
        {"in time, a wait named twice", "{\"relay_wait_ms\":4000," + stat + ",\"relay_wait_ms\":7}", 100,
         "{" + stat + "}", 0},
        {"in time, a wait named through an escape", "{" + stat + ",\"relay\\u005fwait_ms\":4000}", 100,
         "{" + stat + "}", 0},
        {"in time, a wait out of range", "{" + stat + ",\"relay_wait_ms\":99999999999999}", 100, "{" + stat + "}",
         0},
        {"late, a wait named", "{" + stat + ",\"relay_wait_ms\":4000}", 800,
         "{" + stat + ",\"relay_wait_ms\":800}", 800},
        {"late, a wait named twice", "{\"relay_wait_ms\":4000," + stat + ",\"relay_wait_ms\":7}", 800,
         "{" + stat + ",\"relay_wait_ms\":800}", 800},
        {"late, only a wait named", "{\"relay_wait_ms\":4000}", 800, "", 0},
    };
    static uint32_t standbyAddress = htonl(INADDR_LOOPBACK);
    NodeRole::InstallPeerQuery([](uint32_t address) { return address == standbyAddress; });
    sockaddr_in standby{};
    standby.sin_family = AF_INET;
    standby.sin_addr.s_addr = standbyAddress;
    const uint64_t arrivalMs = 100000;
    LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> datagram = PushData(c.body);
        const std::optional<std::vector<uint8_t>> relayed =
            RelayedDatagram(datagram.data(), datagram.size(), arrivalMs, arrivalMs + c.waitedMs);
        ASSERT_EQ(relayed.has_value(), !c.relayed.empty());
        if (!relayed) continue;
        if (c.relayed == "=") {
            EXPECT_EQ(*relayed, datagram);
        } else {
            ASSERT_GE(relayed->size(), 12u);
            EXPECT_TRUE(std::equal(relayed->begin(), relayed->begin() + 12, datagram.begin()));
            EXPECT_EQ(std::string(relayed->begin() + 12, relayed->end()), c.relayed);
        }
        const uint64_t peerArrivalMs = 200000;
        LastForwarderActivityMs = 0;
        JSON::Receive::ParsePushData(std::string(relayed->begin() + 12, relayed->end()), standby, 0x0080000000000001ULL,
                                     peerArrivalMs);
        EXPECT_EQ(LastForwarderActivityMs.load(), peerArrivalMs - c.peerTakesWaitMs);
    }
    NodeRole::InstallPeerQuery(nullptr);
}

// Through the socket: a PUSH_DATA that waited in the stalled standby node's
// socket longer than the network lead time reaches the peer, saying how long.
TEST_F(RedundancyTest, StandbyRelaysADataUplinkItReadsLate) {
    const uint16_t peerUpstream = FreeUdpPort();
    ConfigurationDocument()["udp"]["upstreamPort"] = peerUpstream;
    StandbyRelay standby(peerUpstream);
    ASSERT_TRUE(standby.AwaitArrivalStamps());
    const std::string body = R"({"rxpk":[{"tmst":2000,"stat":1,"data":"QAQDAgGAAQABppRkJhXWw7WC"}]})";
    std::vector<uint8_t> push{2, 0x56, 0x78, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    push.insert(push.end(), body.begin(), body.end());
    standby.forwarder.SendBytes(push);
    std::this_thread::sleep_for(std::chrono::milliseconds(NetworkLeadTimeMs + 500));
    std::thread relay([&standby] { standby.RelayNext(); });
    const std::optional<std::vector<uint8_t>> atPeer = standby.peer.ReceiveBytes();
    relay.join();
    ASSERT_TRUE(atPeer.has_value());
    const std::string relayed(atPeer->begin() + 12, atPeer->end());
    EXPECT_EQ(relayed.rfind(body.substr(0, body.size() - 1) + ",\"relay_wait_ms\":", 0), 0u) << relayed;
    EXPECT_TRUE(standby.RelaysAndReturns({2, 0x56, 0x79, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(standby.secondary.IsStandby());
}

// A returning primary's database request that the secondary answers late
// (it copies its database first): the primary serves on, takes the header
// whenever it comes, and confirms the last frame only once the database is
// installed, with the stored mark; a repeat of that frame is confirmed again,
// any other late frame refused.
TEST_F(RedundancyTest, PrimaryTakesALateHandBackAndConfirmsItOnlyOnceStored) {
    LogCapture log;
    std::atomic<uint32_t> installs{0};
    Subsystems().installDatabase = [this, &installs](const std::string& file, bool) {
        installed_.push_back(ReadFile(file));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ++installs;
        return std::rename(file.c_str(), DatabasePath.c_str()) == 0;
    };
    Redundancy_Primary primary;
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    AskedForTheDatabase(secondary, PrimaryPort());
    ASSERT_TRUE(Eventually([&] { return log.Contains("No response from secondary"); }, 4000));
    EXPECT_TRUE(primary.IsActive());

    const std::string bytes = DatabaseBytes(20000);
    const std::vector<RedundancyMessage> frames = HandBackHeader(secondary, bytes);
    ASSERT_EQ(frames.size(), 2u);
    secondary.Send(frames[0]);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(1));
    secondary.Send(frames[1]);
    const uint64_t stored = RedundancyTransfer::Mark(Md5Hex(bytes), true);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(2));
    EXPECT_EQ(installs.load(), 1u) << "confirmed before the install ended";
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(stored));
    ASSERT_EQ(installed_.size(), 1u);
    EXPECT_EQ(installed_[0], bytes);

    secondary.Send(frames[1]);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(2));
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(stored));
    secondary.Send(frames[0]);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(0));
    EXPECT_EQ(primary.State(), RedundancyState::PrimaryDefault);
}

// A hand-back the primary cannot install (the merge failed) is refused: the
// last frame is echoed 0, so the secondary goes on owing its rows; the
// received file is removed and the primary serves on with its own database.
TEST_F(RedundancyTest, PrimaryRefusesAHandBackItCouldNotInstall) {
    std::mutex mutex;
    std::string receivedFile;
    Subsystems().installDatabase = [&](const std::string& file, bool) {
        std::lock_guard<std::mutex> guard(mutex);
        receivedFile = file;
        return false;
    };
    Redundancy_Primary primary;
    RunningLoop loop(primary);
    FakePeer secondary("127.0.0.1");
    AskedForTheDatabase(secondary, PrimaryPort());

    const std::vector<RedundancyMessage> frames = HandBackHeader(secondary, DatabaseBytes(1000));
    ASSERT_EQ(frames.size(), 1u);
    secondary.Send(frames[0]);
    EXPECT_EQ(secondary.ReceiveEcho(), std::optional<uint64_t>(0));

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_FALSE(receivedFile.empty());
    EXPECT_NE(access(receivedFile.c_str(), F_OK), 0) << receivedFile << " left behind";
    EXPECT_TRUE(primary.IsActive());
}

// The secondary stops serving before it copies its database for the primary,
// so that the copy holds everything it answered; it owes its rows until the
// primary confirms them stored with the stored mark. A header the primary
// refuses leaves it serving.
TEST_F(RedundancyTest, SecondaryHandsItsDatabaseBackOnceItStoppedServing) {
    database_ = DatabaseBytes(20000);
    struct Case {
        const char* what;
        // The primary's echo of the header (the frame count, or 0).
        bool headerTaken;
        // Whether the primary marks its echoes (this version) or not (the last).
        bool marks;
        RedundancyState after;
        Type nextRequest;
    };
    const Case cases[] = {
        {"stored", true, true, RedundancyState::SecondaryDefault, Type::Heartbeat},
        {"received by a primary of the last version, not confirmed", true, false,
         RedundancyState::SecondaryDefault, Type::FailoverNotice},
        {"header refused", false, true, RedundancyState::SecondaryFailover, Type::FailoverNotice},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetOwedRows();
        FakePeer primary("127.0.0.1", port_);
        Redundancy_Secondary secondary;
        std::optional<bool> activeWhileCopying;
        Subsystems().snapshotDatabase = [&](const std::string& path) {
            activeWhileCopying = secondary.IsActive();
            std::ofstream(path, std::ios::binary) << database_;
            return true;
        };
        PairSecondary(secondary, primary);
        secondary.EnterFailover();
        std::thread server([&] {
            std::optional<RedundancyMessage> notice = primary.ReceiveMessage();
            if (!notice || notice->type != Type::FailoverNotice) return;
            primary.Send(Type::DbUpdateRequest);
            if (c.headerTaken) {
                TakeHandBackAsPeer(primary, c.marks);
            } else if (primary.ReceiveMessage()) {
                primary.Echo(0);
            }
        });
        secondary.Pass();
        server.join();
        EXPECT_EQ(activeWhileCopying, std::optional<bool>(false));
        EXPECT_EQ(secondary.State(), c.after);

        std::optional<Type> next;
        std::thread watcher([&] {
            std::optional<RedundancyMessage> request = primary.ReceiveMessage();
            if (request) next = request->type;
        });
        secondary.Pass();
        watcher.join();
        EXPECT_EQ(next, std::optional<Type>(c.nextRequest));
    }
}

// A node keeps its own rows when it installs the peer's database while it
// may hold rows the peer lacks: the primary taking over the secondary's
// database, and a secondary's pull after it served, until the primary has
// taken its rows (a primary of the last version declines them). A secondary
// that only stood by since then takes the primary's as it is, so that rows
// deleted there stay deleted.
TEST_F(RedundancyTest, InstallsKeepThisNodesRowsOnlyWhileThePeerMayLackThem) {
    database_ = DatabaseBytes(20000);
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
        AskedForTheDatabase(secondary, PrimaryPort());
        SendDatabaseAsPeer(secondary, sent, Md5Hex(sent), false);
        EXPECT_TRUE(Eventually([&] { return primary.State() == RedundancyState::PrimaryDefault; }));
    }
    EXPECT_EQ(kept, std::vector<bool>{true});

    kept.clear();
    FakePeer primary("127.0.0.1", port_);
    Redundancy_Secondary secondary;
    const auto pullAfterHeartbeats = [&] {
        for (int heartbeat = 0; heartbeat < 5; ++heartbeat)
            PassAnswered(secondary, primary, [](const RedundancyMessage&) {
                return RedundancyMessage::Of(Type::HeartbeatAck);
            });
        std::thread server([&] {
            if (primary.ReceiveMessage()) SendDatabaseAsPeer(primary, sent, Md5Hex(sent), false);
        });
        secondary.Pass();
        server.join();
    };
    PairSecondary(secondary, primary);
    pullAfterHeartbeats();
    EXPECT_EQ(kept, std::vector<bool>{false});

    // An unanswered heartbeat: it serves; a primary of the last version
    // declines its rows, which it keeps at every pull from then on.
    secondary.Pass();
    ASSERT_TRUE(secondary.IsActive());
    PassAnswered(secondary, primary, [](const RedundancyMessage&) {
        return RedundancyMessage::Of(Type::DbSyncNotRequired);
    });
    pullAfterHeartbeats();
    pullAfterHeartbeats();
    EXPECT_EQ(kept, (std::vector<bool>{false, true, true}));

    // It serves again and hands its rows to a primary of this version, which
    // confirms them stored: the pulls take the primary's database as it is.
    secondary.EnterFailover();
    std::thread server([&] {
        if (!primary.ReceiveMessage()) return;
        primary.Send(Type::DbUpdateRequest);
        TakeHandBackAsPeer(primary, true);
    });
    secondary.Pass();
    server.join();
    pullAfterHeartbeats();
    EXPECT_EQ(kept, (std::vector<bool>{false, true, true, false}));
    MachineInfo.clear();
}

// A secondary that served remembers it beside its database until the primary
// has stored its rows: after a restart it hands them over in its first pass
// after the machine information.
TEST_F(RedundancyTest, OwedRowsOutliveARestartOfTheSecondary) {
    database_ = DatabaseBytes(20000);
    const std::string marker = DatabasePath + ".handback";
    FakePeer primary("127.0.0.1", port_);
    {
        Redundancy_Secondary secondary;
        EXPECT_NE(access(marker.c_str(), F_OK), 0);
        secondary.EnterFailover();
        EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    }
    Redundancy_Secondary restarted;
    std::vector<Type> requests;
    std::thread server([&] {
        while (std::optional<RedundancyMessage> request = primary.ReceiveMessage(500)) {
            requests.push_back(request->type);
            if (request->type == Type::MachineInfoRequest) primary.Send(Type::MachineInfoAnswer, 2);
            if (request->type != Type::FailoverNotice) continue;
            primary.Send(Type::DbUpdateRequest);
            TakeHandBackAsPeer(primary, true);
        }
    });
    restarted.Pass();
    server.join();
    EXPECT_EQ(requests, (std::vector<Type>{Type::MachineInfoRequest, Type::FailoverNotice}));
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
    EXPECT_TRUE(restarted.IsStandby());
    MachineInfo.clear();
}

}  // namespace
