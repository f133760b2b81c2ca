// Files replaced whole: through symbolic links, and with nothing left behind
// when the filling fails or throws.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "Support/TempDir.h"
#include "Utilities/FileReplace.h"

namespace {

size_t OpenDescriptors() { return FolderEntries("/proc/self/fd").size(); }

int32_t WriteText(const std::string& path, const std::string& text) {
    return ReplaceFile(path, 0640, [&text](int32_t descriptor) { return WriteAll(descriptor, text.data(), text.size()); });
}

bool IsLink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// The link and every link on its way stay as they are; the file at the end
// of the chain gets the new text, created when it did not exist.
TEST(FileReplaceTest, SymbolicLinkStaysAndTheFileItLeadsToIsReplaced) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link (in "conf"), its target text
        const char* file;                                          // where the text lands, under the folder
        bool fileExists;
    };
    const Case cases[] = {
        {"relative", {{"global_conf.json", "../real/global_conf.json"}}, "real/global_conf.json", true},
        {"absolute", {{"global_conf.json", "@/real/global_conf.json"}}, "real/global_conf.json", true},
        {"chain", {{"global_conf.json", "hop"}, {"hop", "../real/global_conf.json"}}, "real/global_conf.json", true},
        {"dangling", {{"global_conf.json", "../real/new.json"}}, "real/new.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        folder.Write("conf/.keep", "");
        if (c.fileExists) folder.Write(c.file, "old text");
        folder.Write("real/.keep", "");
        for (const auto& [link, target] : c.links) {
            const std::string resolved = target[0] == '@' ? folder.Path() + target.substr(1) : target;
            ASSERT_EQ(symlink(resolved.c_str(), folder.File("conf/" + link).c_str()), 0);
        }
        ASSERT_EQ(WriteText(folder.File("conf/global_conf.json"), "new text"), 0);
        EXPECT_EQ(ReadText(folder.File(c.file)), "new text");
        for (const auto& entry : c.links) EXPECT_TRUE(IsLink(folder.File("conf/" + entry.first))) << entry.first;
        std::vector<std::string> real = {".keep", std::string(c.file).substr(5)};
        std::sort(real.begin(), real.end());
        EXPECT_EQ(FolderEntries(folder.File("real")), real);
        EXPECT_EQ(FolderEntries(folder.File("conf")).size(), c.links.size() + 1);
    }
}

TEST(FileReplaceTest, LinkThatLeadsToItselfIsAnErrorAndChangesNothing) {
    TempDir folder;
    const std::string path = folder.File("loop");
    ASSERT_EQ(symlink("loop", path.c_str()), 0);
    EXPECT_EQ(WriteText(path, "text"), ELOOP);
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"loop"});
}

// A filling that fails or throws, or a placement that declines, leaves the
// old file and no temporary file, and no descriptor stays open.
TEST(FileReplaceTest, FailedOrThrowingFillKeepsTheOldFileAndLeavesNothingBehind) {
    TempDir folder;
    const std::string path = folder.Write("global_conf.json", "old text");
    const size_t descriptors = OpenDescriptors();
    EXPECT_EQ(ReplaceFile(path, 0644, [](int32_t descriptor) { return WriteAll(descriptor, "half", 4) == 0 ? ENOSPC : 0; }),
              ENOSPC);
    std::string placed;
    EXPECT_EQ(ReplaceFile(
                  path, 0644, [](int32_t descriptor) { return WriteAll(descriptor, "whole", 5); },
                  [&placed](const std::string& written, const std::string&) {
                      placed = ReadText(written);
                      return ECANCELED;
                  }),
              ECANCELED);
    EXPECT_EQ(placed, "whole");
    EXPECT_THROW(ReplaceFile(path, 0644,
                             [](int32_t descriptor) -> int32_t {
                                 WriteAll(descriptor, "half", 4);
                                 throw std::runtime_error("no more text");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ReadText(path), "old text");
    EXPECT_EQ(FolderEntries(folder.Path()), std::vector<std::string>{"global_conf.json"});
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
