#include <gtest/gtest.h>

#include "Support/TempDir.h"
#include "Vdr/System.h"

TEST(SystemTest, CmdCapturesOutputAndReportsFailure) {
    std::string output;
    EXPECT_EQ(VDR::System::cmd("printf 'a\\nb'", output), 0);
    EXPECT_EQ(output, "a\nb");
    EXPECT_NE(VDR::System::cmd("exit 3", output), 0);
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
