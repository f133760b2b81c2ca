#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "Support/TempDir.h"
#include "Vdr/System.h"

TEST(SystemTest, CmdCapturesOutputAndReportsFailure) {
    std::string output;
    EXPECT_EQ(VDR::System::cmd("printf 'a\\nb'", output), 0);
    EXPECT_EQ(output, "a\nb");
    EXPECT_NE(VDR::System::cmd("exit 3", output), 0);
}

// A tool's error output, and the shell's own for a tool it cannot find, stay
// out of the server's standard error, where the log may be written too.
TEST(SystemTest, CmdKeepsTheCommandsErrorOutputOutOfTheServers) {
    TempDir dir;
    const std::string path = dir.File("stderr");
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    const int saved = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);
    std::string kept, none;
    const int32_t meter = VDR::System::cmd("printf '  0  0 --:--:--\\r' >&2; echo kept", kept);
    const int32_t missing = VDR::System::cmd("no-such-platform-tool --version", none);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(file);
    EXPECT_EQ(meter, 0);
    EXPECT_EQ(kept, "kept\n");
    EXPECT_NE(missing, 0);
    EXPECT_EQ(ReadText(path), "");
}

TEST(SystemTest, ReadFileReadsWholeFileOrFails) {
    TempDir dir;
    std::string path = dir.Write("f.json", std::string("{\"a\":1}\n\0x", 10));
    std::string content;
    EXPECT_EQ(VDR::System::readFile(path, content), 0);
    EXPECT_EQ(content.size(), 10u);
    EXPECT_NE(VDR::System::readFile(dir.File("missing"), content), 0);
    EXPECT_TRUE(content.empty());
}
