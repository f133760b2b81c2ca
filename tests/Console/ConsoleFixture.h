#pragma once
// The nimbra binary serving on free loopback ports, its command port among
// them, with a database in the test's folder; and the operator's side of the
// console: commands sent as datagrams, replies collected from the datagrams
// that come back.

#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <map>
#include <string>

#include "Support/NimbraProcess.h"
#include "Support/TempDir.h"
#include "Utilities/UdpSocket.h"

namespace ConsoleTest {

class BlackBoxConsoleTest : public ::testing::Test {
protected:
    BlackBoxConsoleTest();
    ~BlackBoxConsoleTest() override;

    // Starts the server on `config_` (changed by the test before), with
    // `environment` added to its own, and waits until its command port is bound.
    void Start(const std::map<std::string, std::string>& environment = {});

    // The reply datagrams of `command`, in arrival order. Commands run one at
    // a time, so the reply ends where the reply of a marker command sent
    // after it begins.
    std::vector<std::string> Datagrams(const std::string& command);
    // The reply as one text.
    std::string Reply(const std::string& command);
    // The reply parsed as JSON (null when it is no JSON).
    Json::Value JsonReply(const std::string& command);

    // Sends raw bytes as one datagram to the command port.
    void SendRaw(const std::string& bytes);

    // The server's log file.
    std::string Log() const;

    static std::string SyntaxReport(const std::string& line, uint32_t word);

    TempDir root_;
    Json::Value config_{Json::objectValue};
    uint16_t commandPort_ = 0;
    std::unique_ptr<NimbraProcess> server_;
    UdpSocket client_;
    uint32_t nextMarker_ = 0;
};

}  // namespace ConsoleTest
