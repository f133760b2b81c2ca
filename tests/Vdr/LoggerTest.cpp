/*
 * Checks the logger through LogCapture, which collects the formatted messages. It covers the exact
 * text at each level, filtering by print level, file output with level labels, and a
 * 3000-character message kept whole.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Support/LogCapture.h"
#include "Support/TempDir.h"
#include "Vdr/Logger.h"

using VDR::Logger;

TEST(LoggerTest, CaptureSeesExactMessagesAtTheirLevels) {
    LogCapture capture;
    LOG_ERROR("SQL error: [%s] %s", "SELECT 1", "no such table");
    LOG_TRACE("line: '%s' %d", "help", 4);
    EXPECT_EQ(capture.LinesAt(Logger::ERROR_LEVEL), std::vector<std::string>{"SQL error: [SELECT 1] no such table"});
    EXPECT_EQ(capture.LinesAt(Logger::TRACE_LEVEL), std::vector<std::string>{"line: 'help' 4"});
}

TEST(LoggerTest, PrintLevelFiltersAndOffSilencesEverything) {
    LogCapture capture;
    // At WARNING, ERROR is still printable and INFO is not, so only "shown" reaches the capture.
    Logger::setPrintLevel(Logger::WARNING_LEVEL);
    EXPECT_TRUE(Logger::isPrintable(Logger::ERROR_LEVEL));
    EXPECT_FALSE(Logger::isPrintable(Logger::INFO_LEVEL));
    LOG_INFO("hidden");
    LOG_WARNING("shown");
    // OFF blocks every level, FATAL included.
    Logger::setPrintLevel(Logger::OFF_LEVEL, false);
    EXPECT_FALSE(Logger::isPrintable(Logger::FATAL_LEVEL));
    LOG_ERROR("hidden too");
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"shown"});
}

TEST(LoggerTest, FileModeWritesLabelledLines) {
    TempDir dir;
    std::string path = dir.File("log.txt");
    // The print level and output mode are global, so both are restored after the file run for the
    // tests that follow.
    int32_t saved = Logger::printLevel();
    Logger::setPrintLevel(Logger::INFO_LEVEL);
    Logger::setup(Logger::PRINT_FILE, path);
    LOG_INFO("Program closed");
    LOG_DEBUG("not printed");
    Logger::setup(Logger::PRINT_STDOUT);
    Logger::setPrintLevel(saved);

    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    // In the file, each line carries a |INFO| label before the message.
    EXPECT_NE(content.str().find("|INFO|Program closed\n"), std::string::npos);
    EXPECT_EQ(content.str().find("not printed"), std::string::npos);
}

TEST(LoggerTest, LongMessagesAreNotCut) {
    LogCapture capture;
    std::string longText(3000, 'x');
    LOG_INFO("%s", longText.c_str());
    ASSERT_EQ(capture.Lines().size(), 1u);
    EXPECT_EQ(capture.Lines()[0], longText);
}
