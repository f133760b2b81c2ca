#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "NetworkServer/HousekeepingThreads.h"
#include "NetworkServer/RunDirectoryLock.h"
#include "NetworkServer/StopFlag.h"
#include "NetworkServer/SubsystemHooks.h"
#include "Support/LogCapture.h"
#include "Support/ManualClock.h"
#include "Support/TempDir.h"
#include "Support/WaitUntil.h"
#include "Utilities/Configuration.h"
#include "Utilities/NodeRole.h"
#include "Utilities/ProcessEnd.h"
#include "Utilities/StartupValues.h"
#include "Utilities/Time.h"
#include "Vdr/PlatformPaths.h"

namespace {

bool Active() { return true; }

void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The same values in text and in number form: the text is read as the decimal
// number it shows; negative, not a number and too large for the millisecond
// count give the default, each with a warning that says what is wrong.
struct SettingCase {
    const char* text;
    Json::Value number;  // null: the text has no number form
    uint64_t backupMs;
    const char* backupWarning;  // null: none
    uint64_t trimMs;
    int32_t trimRows;
    const char* trimWarning;  // of the trim interval and the trim rows alike; null: none
};

const char* const BelowMinimum = "Backup interval below minimum of 10 minutes, setting to default 1 hour";
const char* const NotWhole = "is not a whole number, ";
const char* const Negative = "is negative, ";
const char* const TooLarge = "is above the maximum of ";

const SettingCase SettingCases[] = {
    {"-1", Json::Value(-1), 3600000, Negative, 600000, 100, Negative},
    {"abc", Json::Value(), 3600000, NotWhole, 600000, 100, NotWhole},
    {"18446744073709552", Json::Value(Json::UInt64(18446744073709552ULL)), 3600000, TooLarge, 600000, 100,
     TooLarge},
    {"599", Json::Value(599), 3600000, BelowMinimum, 599000, 599, nullptr},
    {"600", Json::Value(600), 600000, nullptr, 600000, 600, nullptr},
    {"3600", Json::Value(3600), 3600000, nullptr, 3600000, 3600, nullptr},
    {" 900 ", Json::Value(900.0), 900000, nullptr, 900000, 900, nullptr},
    {"900.5", Json::Value(900.5), 3600000, NotWhole, 600000, 100, NotWhole},
    {"", Json::Value(true), 3600000, NotWhole, 600000, 100, NotWhole},
    {"4294967296", Json::Value(Json::UInt64(4294967296ULL)), 3600000, TooLarge, 600000, 100, TooLarge},
};

void ExpectSettings(const Json::Value& configured, const SettingCase& c) {
    ConfigurationDocument() = Json::Value(Json::objectValue);
    for (const char* key : {"backupInterval", "trimInterval", "trimRows"}) ConfigurationDocument()[key] = configured;
    LogCapture log;
    BackupSettings settings = ReadBackupSettings();
    EXPECT_EQ(settings.backupIntervalMs, c.backupMs) << configured;
    std::vector<std::string> backupWarnings;
    size_t trimWarnings = 0;
    for (const std::string& line : log.LinesAt(20)) {
        if (line.rfind("Backup interval", 0) == 0) backupWarnings.push_back(line);
        if (c.trimWarning != nullptr && line.find(c.trimWarning) != std::string::npos &&
            (line.rfind("Trim interval ", 0) == 0 || line.rfind("Trim rows ", 0) == 0))
            ++trimWarnings;
    }
    ASSERT_EQ(backupWarnings.size(), c.backupWarning ? 1u : 0u) << configured;
    if (c.backupWarning) {
        EXPECT_NE(backupWarnings[0].find(c.backupWarning), std::string::npos) << backupWarnings[0];
        EXPECT_NE(backupWarnings[0].find("setting to default 1 hour"), std::string::npos) << backupWarnings[0];
    }
    EXPECT_EQ(trimWarnings, c.trimWarning ? 2u : 0u) << configured;
    EXPECT_EQ(log.LinesAt(20).size(), (c.backupWarning ? 1u : 0u) + (c.trimWarning ? 2u : 0u)) << configured;
    EXPECT_EQ(ConfigurationDocument()["backupInterval"].asUInt64(), c.backupMs) << configured;
    EXPECT_EQ(settings.trimIntervalMs, c.trimMs) << configured;
    EXPECT_EQ(settings.trimRows, c.trimRows) << configured;
}

TEST(BackupSettingsTest, TextAndNumberFormsGiveTheSameSettings) {
    for (const SettingCase& c : SettingCases) {
        ExpectSettings(Json::Value(c.text), c);
        if (!c.number.isNull()) ExpectSettings(c.number, c);
    }
    ConfigurationDocument() = Json::Value(Json::objectValue);
}

TEST(BackupSettingsTest, AbsentKeysGiveTheDefaultsWithoutAWarning) {
    ConfigurationDocument() = Json::Value(Json::objectValue);
    LogCapture log;
    BackupSettings settings = ReadBackupSettings();
    EXPECT_EQ(settings.backupIntervalMs, 3600000u);
    EXPECT_EQ(settings.trimIntervalMs, 600000u);
    EXPECT_EQ(settings.trimRows, 100);
    EXPECT_FALSE(log.Contains("Backup interval below minimum"));
    EXPECT_TRUE(log.Contains("Database backup interval every 3600000 ms"));
}

// The thread on a manual clock, with hooks that count what it does.
class DbBackupThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ConfigurationDocument() = Json::Value(Json::objectValue);
        ConfigurationDocument()["trimRows"] = 50;
        NodeRole::InstallActiveQuery(&Active);
        Subsystems().trimPackets = [this](int32_t count) { rows = count; ++trims; };
        Subsystems().capPackets = [this](int32_t count) { capRows = count; ++caps; };
        Subsystems().backupDatabase = [this](bool allAtOnce) { EXPECT_FALSE(allAtOnce); ++backups; return 0; };
        StopFlag = false;
    }
    void TearDown() override {
        Stop();
        Subsystems() = SubsystemHooks();
        NodeRole::InstallActiveQuery(nullptr);
        ConfigurationDocument() = Json::Value(Json::objectValue);
    }
    void Start(uint64_t trimIntervalS, uint64_t backupIntervalS) {
        trims = 0;
        backups = 0;
        ConfigurationDocument()["trimInterval"] = Json::UInt64(trimIntervalS);
        ConfigurationDocument()["backupInterval"] = Json::UInt64(backupIntervalS);
        thread_ = std::thread([] { DbBackupThread(nullptr); });
        // The first trim comes at once.
        EXPECT_TRUE(WaitUntil([this] { return trims >= 1; }, PassWithin));
    }
    void Stop() {
        StopFlag = true;
        if (thread_.joinable()) thread_.join();
        StopFlag = false;
    }
    // Moves the clock and waits for a pass of the thread that read it: every
    // pass ends in a trim or a cap, and the first may have read the clock
    // before it moved.
    void Advance(uint64_t ms) {
        const int passes = trims + caps;
        clock.AdvanceMs(ms);
        EXPECT_TRUE(WaitUntil([&] { return trims + caps >= passes + 2; }, 2 * PassWithin));
    }

    // A pass of the thread takes a second of its sleep; a wait this long for
    // one is a fault.
    static constexpr std::chrono::seconds PassWithin{10};

    ManualClock clock;
    LogCapture log;
    std::atomic<int> trims{0};
    std::atomic<int> backups{0};
    std::atomic<int> rows{0};
    std::atomic<int> caps{0};
    std::atomic<int> capRows{0};

private:
    std::thread thread_;
};

TEST_F(DbBackupThreadTest, TrimsEveryTrimIntervalAndBacksUpOnceTheBackupIntervalHasPassed) {
    Start(2, 600);
    EXPECT_EQ(trims, 1);
    EXPECT_EQ(rows, 50);
    EXPECT_EQ(caps, 0);
    // The seconds within the trim interval delete the rows above trimRows.
    EXPECT_TRUE(WaitUntil([this] { return caps >= 1; }, PassWithin));
    EXPECT_EQ(trims, 1);
    EXPECT_EQ(capRows, 50);
    Advance(2000);
    EXPECT_EQ(trims, 2);
    EXPECT_EQ(backups, 0);
    Advance(598000);
    EXPECT_EQ(backups, 1);
    EXPECT_EQ(trims, 3);
    EXPECT_TRUE(log.Contains("Database backup ok."));
}

// The backups keep their own interval however long the trim interval is.
TEST_F(DbBackupThreadTest, BacksUpEveryBackupIntervalWhateverTheTrimInterval) {
    for (uint64_t trimIntervalS : {400u, 86400u}) {
        SCOPED_TRACE(trimIntervalS);
        Start(trimIntervalS, 600);
        Advance(599000);
        EXPECT_EQ(backups, 0);
        Advance(1000);
        EXPECT_EQ(backups, 1);
        Advance(600000);
        EXPECT_EQ(backups, 2);
        EXPECT_EQ(trims, trimIntervalS == 400 ? 3 : 1);
        Stop();
    }
}

// The monitor against stub tools: a netstat on PATH that prints the
// upstream backlog the test sets, and an init script that records restarts
// (and fails when the test says so). The server holds a run directory, and
// a new server the test starts on it waits to take over.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedRoot_ = PlatformPaths::Root();
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        PlatformPaths::SetRoot(tree_.Path());
        std::string netstat = tree_.Write("bin/netstat", "#!/bin/sh\ncat \"" + tree_.File("backlog") + "\"\n");
        chmod(netstat.c_str(), 0755);
        InitScript(0);
        setenv("PATH", (tree_.Path() + "/bin:" + savedPath_).c_str(), 1);
        StopFlag = false;
        mkdir(RunDirectory().c_str(), 0700);
        ASSERT_EQ(ServerRunDirectory().Acquire(RunDirectory()), RunDirectoryLock::Outcome::Taken);
    }
    void TearDown() override {
        ServerRunDirectory().Release();
        if (successor_.valid()) {
            checkOver_ = true;
            EXPECT_EQ(successor_.get(), RunDirectoryLock::Outcome::Taken);
        }
        setenv("PATH", savedPath_.c_str(), 1);
        PlatformPaths::SetRoot(savedRoot_);
        StopFlag = false;
    }
    std::string RunDirectory() { return tree_.Path() + "/var"; }
    // The init script records its argument and ends with `status`.
    void InitScript(int status) {
        std::string init = tree_.Write("etc/init.d/nimbra", "#!/bin/sh\necho \"$1\" >> \"" + tree_.File("restarts") +
                                                                "\"\nexit " + std::to_string(status) + "\n");
        chmod(init.c_str(), 0755);
    }
    // A new server on the run directory, as a restart's script starts one:
    // once `started` holds, it tries until the server says it is stopping,
    // then waits to take over, until the server has ended (Taken) or says it
    // serves again (HeldByAnother). It tries until the monitor's check that
    // CheckBesideSuccessor runs is over, however long the check takes to
    // begin the restart (a busy or emulated machine): the server's wait for
    // it reads the test's clock, which stands, so a new server that gave up
    // early would leave the restart waiting for ever. Its wait has no bound
    // of its own either: a test that moved that clock past a bound while the
    // new server looks would end the wait unseen.
    void StartSuccessor(std::function<bool()> started = [] { return true; }) {
        checkOver_ = false;
        successor_ = std::async(std::launch::async, [this, started] {
            bool waited = false;
            const auto waiting = [&waited](RunDirectoryLock::WaitedHolder) { waited = true; };
            for (;;) {
                const bool last = checkOver_;
                if (started() || last) {
                    const RunDirectoryLock::Outcome outcome =
                        successorLock_.AcquireOnceFree(RunDirectory(), UINT32_MAX, -1, waiting);
                    if (outcome != RunDirectoryLock::Outcome::HeldByAnother || waited || last) return outcome;
                }
                Pause(10);
            }
        });
    }
    // The monitor's check, with the new server StartSuccessor started trying
    // until it is over.
    MonitorOutcome CheckBesideSuccessor(MonitorState& state, const std::string& command) {
        const MonitorOutcome outcome = MonitorCheck(state, command);
        checkOver_ = true;
        return outcome;
    }
    // This server ends and the new one takes the run directory over.
    void ServerEnds() {
        ServerRunDirectory().Release();
        EXPECT_EQ(successor_.get(), RunDirectoryLock::Outcome::Taken);
    }
    // netstat -aupn columns: protocol, receive queue, send queue, local address, ...
    void Backlog(const std::string& bytes) {
        tree_.Write("backlog", "udp " + bytes + " 0 0.0.0.0:1780 0.0.0.0:* 321/nimbra\nudp 0 0 0.0.0.0:1782 0.0.0.0:* 321/nimbra\n");
    }
    // The restarts recorded, once the script has recorded one.
    std::string Restarts() {
        std::string text;
        WaitUntil(
            [&] {
                std::ifstream in(tree_.File("restarts"));
                text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                return !text.empty();
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        return text;
    }
    TempDir tree_;
    std::string savedRoot_;
    std::string savedPath_;
    // A test's clock, when it installs one: the fixture owns it, as the new
    // server StartSuccessor runs reads it until TearDown has waited for it.
    std::optional<ManualClock> clock_;
    RunDirectoryLock successorLock_;
    std::future<RunDirectoryLock::Outcome> successor_;
    std::atomic<bool> checkOver_{false};
};

TEST_F(MonitorTest, CommandWatchesTheUpstreamPort) {
    EXPECT_EQ(MonitorCommand(1780), "netstat -aupn | awk '{print $2,$4}' | grep -e \":1780$\"");
}

// A restart for a growing backlog hands over to the new server the script
// starts: the server stops once that one waits to take over.
TEST_F(MonitorTest, GrowingBacklogAbove160000BytesRestartsTheServer) {
    clock_.emplace();
    LastForwarderActivityMs = 1000000;
    MonitorState state;
    std::string command = MonitorCommand(1780);
    Backlog("170000");
    EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);
    Backlog("150000");
    EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);  // shrinking
    Backlog("170000");
    EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);  // previous was below the limit
    LogCapture log;
    Backlog("170001");
    StartSuccessor();
    EXPECT_EQ(CheckBesideSuccessor(state, command), MonitorOutcome::RestartedForBacklog);
    EXPECT_TRUE(log.Contains("Upstream UDP backup detected, restarting network server..."));
    EXPECT_TRUE(log.Contains("Restart: a new nimbra waits to take over, stopping"));
    EXPECT_EQ(Restarts(), "restart\n");
    EXPECT_TRUE(StopFlag);
    ServerEnds();
}

TEST_F(MonitorTest, SilentForwardersAreReportedEachMinuteAndRestartAfterTen) {
    ManualClock& clock = clock_.emplace(10000000);
    MonitorState state;
    std::string command = MonitorCommand(1780);
    Backlog("0");
    LastForwarderActivityMs = 10000000;
    LogCapture log;
    EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);
    EXPECT_EQ(log.Count("Packet forwarder not seen"), 0u);
    clock.AdvanceMs(60000);
    MonitorCheck(state, command);
    EXPECT_TRUE(log.Contains("Packet forwarder not seen in 1 minute"));
    clock.AdvanceMs(120000);
    MonitorCheck(state, command);
    EXPECT_TRUE(log.Contains("Packet forwarder not seen in 3 minutes"));
    clock.AdvanceMs(420000);
    StartSuccessor();
    EXPECT_EQ(CheckBesideSuccessor(state, command), MonitorOutcome::RestartedForSilence);
    EXPECT_TRUE(log.Contains("Packet forwarder not seen in 10 minutes, restarting all lora services"));
    EXPECT_TRUE(StopFlag);
    EXPECT_EQ(Restarts(), "restart\n");
    ServerEnds();
}

// A restart whose script fails leaves the server serving (the run directory
// says so again) once no new server came in the seconds after the script
// ended, and is not tried again: a script that restarted nothing once would
// not the next time.
//
// On the system's clock: the check waits the restart's real bound for a new
// server (5 s after the script's end), and the script, which fails before it
// does anything, ends within the restart's bound of "at once" however busy
// the machine.
TEST_F(MonitorTest, RestartThatFailsLeavesTheServerServingAndIsNotRepeated) {
    LastForwarderActivityMs = MonotonicMs();
    InitScript(3);
    MonitorState state;
    std::string command = MonitorCommand(1780);
    LogCapture log;
    for (const char* bytes : {"170000", "170001", "170002"}) {
        Backlog(bytes);
        EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);
    }
    EXPECT_EQ(Restarts(), "restart\n");
    EXPECT_EQ(log.Count("its restart ended at once with status 3; no new nimbra took over, serving on"), 1u);
    EXPECT_EQ(log.Count("Error issuing restart"), 1u);
    EXPECT_FALSE(StopFlag);
    RunDirectoryLock other;
    EXPECT_EQ(other.AcquireOnceFree(RunDirectory(), 60000, -1, nullptr), RunDirectoryLock::Outcome::HeldByAnother);
}

// A silence restart whose save before the stop fails (a full disk) is
// refused: the script, whose stop waits (as one that ends in SIGKILL does),
// ends at once with what it started, so that it can neither kill the server
// nor start one that loads less; the server serves on. The restart is tried
// again once ten more minutes have passed in silence, and hands over once the
// save succeeds.
TEST_F(MonitorTest, RefusedRestartEndsItsScriptAndIsTriedAgainTenMinutesLater) {
    SubsystemHooks& hooks = Subsystems();
    const SubsystemHooks saved = hooks;
    bool saves = false;
    hooks.saveDatabaseForSuccessor = [&saves](bool) { return saves ? 0 : 13; };
    hooks.databaseSaveProblem = [] { return std::string("database or disk is full"); };
    const std::string child = tree_.File("child");
    const std::string script = tree_.Write(
        "etc/init.d/nimbra", "#!/bin/sh\necho \"$1\" >> '" + tree_.File("restarts") + "'\nsleep 60 &\necho $! > '" +
                                 child + ".new'\necho $$ >> '" + child + ".new'\nmv '" + child + ".new' '" + child +
                                 "'\nwait\n");
    chmod(script.c_str(), 0755);
    // The new server waits to take over once the script has started its child.
    StartSuccessor([child] { return std::ifstream(child).good(); });
    ManualClock& clock = clock_.emplace(10000000);
    MonitorState state;
    const std::string command = MonitorCommand(1780);
    Backlog("0");
    LastForwarderActivityMs = 10000000 - 600000;
    LogCapture log;
    EXPECT_EQ(CheckBesideSuccessor(state, command), MonitorOutcome::Continue);
    EXPECT_TRUE(log.Contains("Restart refused: the database could not be saved before the hand-over (database or "
                             "disk is full), a new nimbra would load less than this one holds, serving on"));
    EXPECT_TRUE(log.Contains("] was ended, with what it started, so that it neither stops this nimbra nor starts "
                             "one that loads less"));
    EXPECT_FALSE(StopFlag);
    // The new server the refused restart's script started is turned away.
    EXPECT_EQ(successor_.get(), RunDirectoryLock::Outcome::HeldByAnother);
    std::ifstream pids(child);
    int32_t sleeping = 0;
    int32_t shell = 0;
    ASSERT_TRUE(pids >> sleeping >> shell);
    EXPECT_TRUE(ProcessHasEnded(shell));
    EXPECT_TRUE(WaitUntil([=] { return ProcessHasEnded(sleeping); }, std::chrono::seconds(30), std::chrono::milliseconds(50)))
        << "what the script started runs on";

    // Within ten minutes of the refusal, no restart.
    std::remove(child.c_str());
    clock.AdvanceMs(9 * 60000);
    EXPECT_EQ(MonitorCheck(state, command), MonitorOutcome::Continue);
    EXPECT_EQ(log.Count("restarting all lora services"), 1u);
    EXPECT_TRUE(log.Contains("Packet forwarder not seen in 19 minutes"));

    saves = true;
    InitScript(0);
    clock.AdvanceMs(60000);
    StartSuccessor();
    EXPECT_EQ(CheckBesideSuccessor(state, command), MonitorOutcome::RestartedForSilence);
    EXPECT_EQ(log.Count("restarting all lora services"), 2u);
    EXPECT_TRUE(StopFlag);
    ServerEnds();
    hooks = saved;
}

}  // namespace

namespace {

TEST(BeaconThreadTest, ReservesThePastAndTheNextBeaconOnEveryGateway) {
    // GPS time 37.5 s after a beacon time of a 128 s interval.
    const uint64_t gpsSeconds = 128ULL * 10000000ULL + 37;
    ManualClock clock(5000000, (gpsSeconds + 315964782ULL) * 1000000ULL + 500000);
    ConfigurationDocument() = Json::Value(Json::objectValue);
    ConfigurationDocument()["lora"]["beaconInterval"] = 128;
    Subsystems().gatewayEuis = [] { return std::vector<uint64_t>{0x1111, 0x2222}; };
    Subsystems().beaconTimeOnAirMs = [](uint32_t) { return 152; };
    // Gateway 0x1111 has a counter reference: 1 s on its counter at server time 5,000,000 ms.
    Subsystems().gatewayTimeAt = [](uint64_t eui, uint64_t ms) -> uint64_t {
        return eui == 0x1111 ? 1000000 + 1000 * (ms - 4000000) : 0;
    };
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    LogCapture log;
    StopFlag = false;
    std::thread thread([] { BeaconThread(nullptr); });
    // An upper bound: the first pass books at once, however busy the machine.
    for (int waited = 0; waited < 10000 && !(ScheduledTransmissions().Snapshot().size() >= 4 &&
                                             log.Contains("BEACON| Waiting 90500 ms for next beacon"));
         waited += 20)
        Pause(20);
    StopFlag = true;
    thread.join();
    StopFlag = false;

    std::vector<ScheduledTransmission> entries = ScheduledTransmissions().Snapshot();
    ASSERT_EQ(entries.size(), 4u);
    for (const ScheduledTransmission& entry : entries) {
        EXPECT_EQ(entry.devAddr, ScheduledTransmissionList::BeaconDevAddr);
        EXPECT_EQ(entry.timeOnAirMs, 152);
        EXPECT_EQ(entry.window, 0);
    }
    EXPECT_EQ(entries[0].dueTimeMs, 5000000u - 37500u);
    EXPECT_EQ(entries[3].dueTimeMs, 5000000u + 90500u);
    // Each reservation carries its gateway's counter time of the beacon, where known.
    for (const ScheduledTransmission& entry : entries) {
        EXPECT_EQ(entry.gatewayTime, entry.gatewayEui == 0x1111 ? 1000000 + 1000 * (entry.dueTimeMs - 4000000) : 0u);
    }
    EXPECT_TRUE(log.Contains("BEACON| Waiting 90500 ms for next beacon"));
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    Subsystems() = SubsystemHooks();
    ConfigurationDocument() = Json::Value(Json::objectValue);
}

// A gateway first heard after the next beacon was booked on the others gets
// it booked too, at its counter time: at once when a frame comes through it
// (an answer to that frame is planned right after), else within a second of
// being listed. A booking made before its counter was known is made again
// with the counter time once a frame brings it.
TEST(BeaconThreadTest, GatewayHeardAfterTheBookingGetsTheNextBeaconToo) {
    struct Case {
        const char* name;
        bool listed;          // 0x2222 is listed from the start
        bool counterAtStart;  // its counter time is known from the start
        bool listedLater;     // listed only after the booking (no frame)
        size_t bookings;      // its bookings of the next beacon at the end
    };
    const Case cases[] = {
        {"listed after the booking, no frame", false, true, true, 1},
        {"frame through a gateway not listed yet", false, true, false, 1},
        {"listed before its counter was known, then a frame", true, false, false, 2},
    };
    static std::atomic<bool> listed{false};
    static std::atomic<bool> counterKnown{false};
    const uint64_t nextBeaconMs = 5000000u + 90500u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t gpsSeconds = 128ULL * 10000000ULL + 37;
        ManualClock clock(5000000, (gpsSeconds + 315964782ULL) * 1000000ULL + 500000);
        ConfigurationDocument() = Json::Value(Json::objectValue);
        ConfigurationDocument()["lora"]["beaconInterval"] = 128;
        listed = c.listed;
        counterKnown = c.counterAtStart;
        Subsystems().gatewayEuis = [] {
            return listed ? std::vector<uint64_t>{0x1111, 0x2222} : std::vector<uint64_t>{0x1111};
        };
        Subsystems().gatewayTimeAt = [](uint64_t eui, uint64_t ms) -> uint64_t {
            return eui == 0x1111 || counterKnown ? 1000000 + 1000 * (ms - 4000000) : 0;
        };
        Subsystems().beaconTimeOnAirMs = [](uint32_t) { return 152; };
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        auto bookingsOf = [nextBeaconMs](uint64_t eui) {
            std::vector<uint64_t> gatewayTimes;
            for (const ScheduledTransmission& entry : ScheduledTransmissions().Snapshot())
                if (entry.gatewayEui == eui && entry.dueTimeMs == nextBeaconMs) gatewayTimes.push_back(entry.gatewayTime);
            return gatewayTimes;
        };
        StopFlag = false;
        std::thread thread([] { BeaconThread(nullptr); });
        for (int waited = 0; waited < 10000 && bookingsOf(0x1111).empty(); waited += 10) Pause(10);
        if (c.listedLater) {
            listed = true;
            for (int waited = 0; waited < 10000 && bookingsOf(0x2222).empty(); waited += 50) Pause(50);
        } else {
            counterKnown = true;
            BookNextBeacon(0x2222);
            // Booked before the frame is handled, not by the thread's next look.
            EXPECT_EQ(bookingsOf(0x2222).size(), c.bookings);
            BookNextBeacon(0x2222);
        }
        Pause(1500);
        StopFlag = true;
        thread.join();
        StopFlag = false;

        EXPECT_EQ(bookingsOf(0x1111).size(), 1u);
        const std::vector<uint64_t> bookings = bookingsOf(0x2222);
        ASSERT_EQ(bookings.size(), c.bookings);
        EXPECT_EQ(std::count(bookings.begin(), bookings.end(), 1000000 + 1000 * (nextBeaconMs - 4000000)), 1);
        // The thread has ended: a frame books nothing more.
        BookNextBeacon(0x3333);
        EXPECT_TRUE(bookingsOf(0x3333).empty());
        while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
        }
        Subsystems() = SubsystemHooks();
        ConfigurationDocument() = Json::Value(Json::objectValue);
    }
}

// A frame through a gateway whose counter time is unknown (not listed, so
// no answer goes through it) books nothing: any sender's EUI would otherwise
// take a place on the list and in every later frame's look-up.
TEST(BeaconThreadTest, FrameThroughAGatewayWithoutCounterTimeBooksNothing) {
    const uint64_t gpsSeconds = 128ULL * 10000000ULL + 37;
    ManualClock clock(5000000, (gpsSeconds + 315964782ULL) * 1000000ULL + 500000);
    ConfigurationDocument() = Json::Value(Json::objectValue);
    ConfigurationDocument()["lora"]["beaconInterval"] = 128;
    Subsystems().gatewayEuis = [] { return std::vector<uint64_t>{0x1111}; };
    Subsystems().gatewayTimeAt = [](uint64_t eui, uint64_t ms) -> uint64_t {
        return eui == 0x1111 ? 1000000 + 1000 * (ms - 4000000) : 0;
    };
    Subsystems().beaconTimeOnAirMs = [](uint32_t) { return 152; };
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    auto bookingsOf = [](uint64_t eui) {
        const std::vector<ScheduledTransmission> entries = ScheduledTransmissions().Snapshot();
        return std::count_if(entries.begin(), entries.end(),
                             [eui](const ScheduledTransmission& entry) { return entry.gatewayEui == eui; });
    };
    StopFlag = false;
    std::thread thread([] { BeaconThread(nullptr); });
    for (int waited = 0; waited < 10000 && bookingsOf(0x1111) < 2; waited += 10) Pause(10);
    EXPECT_EQ(bookingsOf(0x1111), 2);
    BookNextBeacon(0x5555);
    EXPECT_EQ(bookingsOf(0x5555), 0);
    StopFlag = true;
    thread.join();
    StopFlag = false;
    while (ScheduledTransmissions().RemoveExpiredHead(UINT64_MAX)) {
    }
    Subsystems() = SubsystemHooks();
    ConfigurationDocument() = Json::Value(Json::objectValue);
}

TEST(BeaconThreadTest, IntervalZeroDisablesTheBeacon) {
    ConfigurationDocument() = Json::Value(Json::objectValue);
    ConfigurationDocument()["lora"]["beaconInterval"] = 0;
    LogCapture log;
    BeaconThread(nullptr);
    EXPECT_TRUE(log.Contains("Beacon is disabled"));
    EXPECT_EQ(ScheduledTransmissions().Size(), 0u);
    ConfigurationDocument() = Json::Value(Json::objectValue);
}

}  // namespace
