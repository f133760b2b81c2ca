/*
 * Checks that a set root is prefixed to absolute paths and that an empty root returns them
 * unchanged; the saved root is restored afterwards.
 */
#include <gtest/gtest.h>

#include "Vdr/PlatformPaths.h"

TEST(PlatformPathsTest, RootPrefixesFixedPathsAndEmptyRootKeepsThem) {
    std::string saved = PlatformPaths::Root();
    PlatformPaths::SetRoot("/tmp/tree/");
    EXPECT_EQ(PlatformPaths::Resolve("/sys/devices/platform/vdr-io/hw-version"),
              "/tmp/tree/sys/devices/platform/vdr-io/hw-version");
    PlatformPaths::SetRoot("");
    EXPECT_EQ(PlatformPaths::Resolve("/etc/issue"), "/etc/issue");
    PlatformPaths::SetRoot(saved);
}
