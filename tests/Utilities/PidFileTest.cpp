// Pid files as init scripts and start-stop-daemon write them: read only as
// far as they name a pid, replaced whole.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "Support/TempDir.h"
#include "Utilities/PidFile.h"

namespace {

// PidNamedIn returns the pid in the file's first word, after leading blanks. It returns 0 when
// that word is not wholly a positive decimal up to 4194304, when there is no word, or when the
// path cannot be read as a file.
TEST(PidFileTest, NamesAPidOnlyWhenItsFirstWordIsOne) {
    struct Case {
        const char* text;
        pid_t pid;
    };
    const Case cases[] = {
        {"4242\n", 4242},
        {"4242", 4242},
        {"  \t4242\n", 4242},
        {"4242 4243\n", 4242},
        {"4242\nsomething else\n", 4242},
        {"4194304\n", 4194304},
        {"4194305\n", 0},
        {"99999999999999999999999999999999999999\n", 0},
        {"", 0},
        {"\n", 0},
        {"0\n", 0},
        {"-4242\n", 0},
        {"4242x\n", 0},
        {"x4242\n", 0},
        {"nimbra\n", 0},
    };
    // One file is rewritten for each case, so each read sees only that case's text.
    TempDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PidNamedIn(folder.Write("nimbra.pid", c.text)), c.pid);
    }
    EXPECT_EQ(PidNamedIn(folder.File("missing.pid")), 0);
    EXPECT_EQ(PidNamedIn(folder.Path()), 0);
}

TEST(PidFileTest, WrittenWholeBesideTheOldOneAndRenamedOverIt) {
    TempDir folder;
    const std::string path = folder.Write("nimbra.pid", "4242\n");
    // WritePidFile returns 0 on success, leaving the pid and a newline with mode 0644 and no other
    // entry in the folder.
    ASSERT_EQ(WritePidFile(path, 777), 0);
    EXPECT_EQ(ReadText(path), "777\n");
    EXPECT_EQ(PidNamedIn(path), 777);
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"nimbra.pid"});
}

}  // namespace
