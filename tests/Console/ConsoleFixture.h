#pragma once
// The nimbra binary serving on free loopback ports, its command port among
// them, with a database in the test's folder; and the operator's side of the
// console: commands sent as datagrams, replies collected from the datagrams
// that come back.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Support/MosquittoBroker.h"
#include "Support/MqttTestClient.h"
#include "Support/NimbraProcess.h"
#include "Support/TempDir.h"
#include "Utilities/SocketAddress.h"
#include "Utilities/UdpSocket.h"

namespace ConsoleTest {

// The operator's socket on the command port: IPv4 on 127.0.0.1, IPv6 on
// ::1, or a dual-stack IPv6 socket on "::" that talks to the port at
// ::ffff:127.0.0.1 (IPv4 on the wire). It keeps the system's default receive
// buffer unless enlarged.
enum class ClientFamily { Ipv4, Ipv6, DualStack };
const char* FamilyName(ClientFamily family);

class OperatorSocket {
public:
    OperatorSocket(ClientFamily family, uint16_t commandPort);
    ~OperatorSocket();
    OperatorSocket(const OperatorSocket&) = delete;
    OperatorSocket& operator=(const OperatorSocket&) = delete;

    // False where the system cannot make it (no IPv6 loopback).
    bool Valid() const { return fd_ >= 0; }
    void Send(const std::string& bytes) const;
    // One datagram into `buffer`, waiting at most 100 ms; -1 without one.
    // `arrivedMs`, when given, is told when the datagram reached this socket
    // (the system's stamp, monotonic ms; on the loopback that is when the
    // server sent it), however late the test's thread read it.
    int32_t Receive(std::vector<uint8_t>& buffer, uint64_t* arrivedMs = nullptr) const;
    // The room the datagrams waiting at this socket take, as the system
    // tells it (UdpReceiveQueue); 0 when it cannot.
    uint64_t QueuedRoom() const;
    bool SetReceiveBufferSize(uint32_t bytes) const;
    int32_t ReceiveBufferSize() const;
    void Close();

private:
    int fd_ = -1;
    SocketAddress commandPort_;
    // This socket as the server sees it (a dual-stack one at 127.0.0.1).
    SocketAddress seenAt_;
};

class BlackBoxConsoleTest : public ::testing::Test {
protected:
    BlackBoxConsoleTest();
    ~BlackBoxConsoleTest() override;

    // Starts the server on `config_` (changed by the test before), with
    // `environment` added to its own, and waits until its command port is
    // bound; the operator's socket is an IPv4 one.
    void Start(const std::map<std::string, std::string>& environment = {});
    // From now on the operator's socket is one of `family`; false where the
    // system cannot make it.
    bool UseClient(ClientFamily family);

    // The reply datagrams of `command`, in arrival order. Commands run one at
    // a time, so the reply ends where the reply of a marker command sent
    // after it begins. `received`, when given, is told the number of reply
    // datagrams so far after each one.
    std::vector<std::string> Datagrams(const std::string& command,
                                       const std::function<void(size_t received)>& received = {});
    // The reply as one text.
    std::string Reply(const std::string& command);
    // The reply parsed as JSON (null when it is no JSON).
    Json::Value JsonReply(const std::string& command);

    // Sends raw bytes as one datagram to the command port.
    void SendRaw(const std::string& bytes);
    // The first reply datagram of `command` sent from a socket of its own
    // (another operator); empty when none came within the reply time-out.
    std::string OtherSenderReply(const std::string& command);
    // The same with its times (monotonic ms): `sent` once the command waits
    // at the command port, `answered` when the reply reached the other
    // operator's socket (the system's stamp, as OperatorSocket::Receive).
    struct StampedReply {
        std::string text;
        uint64_t sentMs = 0;
        uint64_t answeredMs = 0;
    };
    StampedReply OtherSenderStampedReply(const std::string& command);

    // The server's log file.
    std::string Log() const;
    // Makes the database file with every table, empty; before Start.
    void CreateDatabase();
    // Stores devices 1..count in a new database, each with a session at
    // DevAddr 0x26000000 + its number and DevEUI 0e5a3c00 followed by its
    // number in eight hex digits; before Start.
    void StoreSessions(uint32_t count);

    static std::string SyntaxReport(const std::string& line, uint32_t word);
    // The reply of "ping".
    static const std::string Alive;

    TempDir root_;
    Json::Value config_{Json::objectValue};
    uint16_t commandPort_ = 0;
    std::unique_ptr<NimbraProcess> server_;
    std::unique_ptr<OperatorSocket> client_;
    uint32_t nextMarker_ = 0;
    // When the end marker of the last reply Datagrams took reached the
    // operator's socket (OperatorSocket::Receive): the server had answered
    // every command sent before it.
    uint64_t replyEndedMs_ = 0;
};

// The console's command port and the cloud connector's answers on MQTT
// "lora/orrin" of a broker of the test's own, on one server.
class BlackBoxConsoleAndCloudTest : public BlackBoxConsoleTest {
protected:
    BlackBoxConsoleAndCloudTest();

    // Start, then waits until the broker has granted the server's topics and
    // the server has bound its application port: until answers on both routes
    // reach it.
    void StartSubscribed(const std::map<std::string, std::string>& environment = {});
    // Publishes the answer {"path":`path`,"result":`result`} on "lora/orrin".
    void Answer(const std::string& path, const std::string& result);
    // Sends the same answer on the other route, the application port.
    void AnswerOnApplicationPort(const std::string& path, const std::string& result);
    // Sends one datagram "topic payload" to the application port.
    void SendToApplicationPort(const std::string& topic, const std::string& payload);
    // Waits until the server has taken `count` answers in all.
    bool AnswersTaken(size_t count);
    // The saved database file, after the console's backup.
    std::string Stored(const std::string& statement);

    static std::string DeviceProfileAdd(const std::string& idJson);

    MosquittoBroker broker_;
    MqttTestClient cloud_{broker_.Port(), {}};
};

}  // namespace ConsoleTest
