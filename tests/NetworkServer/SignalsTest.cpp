/*
 * Checks how the syslog, file and console switches map to a logging print mode. Also checks that
 * shutdown signal handlers only set the shared StopFlag and record the signal, leaving the logging
 * to ServicePendingSignals on the main loop. StopFlag is a global, so the signal test clears it
 * before and after use.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "NetworkServer/LoggingSetup.h"
#include "NetworkServer/Signals.h"
#include "NetworkServer/StopFlag.h"
#include "Support/LogCapture.h"
#include "Vdr/Logger.h"

namespace {

TEST(LoggingSetupTest, PrintModeFollowsSyslogFileAndConsole) {
    struct Case {
        bool syslog, file, console;
        int32_t mode;
    };
    // With syslog on, only the console switch matters (5 or 3), since the file switch changes
    // nothing. Without syslog, file and console give 4, 2, 1 or 0.
    const Case cases[] = {
        {true, true, true, 5},   {true, false, true, 5},   {true, true, false, 3}, {true, false, false, 3},
        {false, true, true, 4},  {false, true, false, 2},  {false, false, true, 1}, {false, false, false, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoggingPrintMode(c.syslog, c.file, c.console), c.mode)
            << c.syslog << c.file << c.console;
}

TEST(SignalsTest, HandlersOnlyRecordAndTheMainLoopLogsEachSignal) {
    LogCapture log;
    StopFlag = false;
    OnShutdownSignal(SIGINT);
    OnShutdownSignal(SIGTERM);
    OnShutdownSignal(SIGTERM);
    EXPECT_TRUE(StopFlag);
    // Nothing is logged inside the handlers, however many signals arrive.
    EXPECT_EQ(log.Count("Shutdown signal received"), 0u);

    // Each recorded signal gives its own line: SIGINT (2) once and SIGTERM (15) twice, so repeats
    // are not merged.
    ServicePendingSignals();
    EXPECT_EQ(log.Count("Shutdown signal received 2"), 1u);
    EXPECT_EQ(log.Count("Shutdown signal received 15"), 2u);
    ServicePendingSignals();
    // The second call finds nothing pending, so the total stays at three.
    EXPECT_EQ(log.Count("Shutdown signal received"), 3u);
    // Cleared again so later tests in the same process start with the flag down.
    StopFlag = false;
}

}  // namespace
