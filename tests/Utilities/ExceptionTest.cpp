/*
 * Checks the two texts an Exception renders from its path, line, message and code: the startup
 * form, and the thread form behind a caller's prefix. The code is appended only when it is not -1,
 * so a code of 0 still shows, and a null message renders exactly like an empty one.
 */
#include <gtest/gtest.h>

#include <string>

#include "Utilities/Exception.h"

namespace {

// One row per message and code, with the startup text and the thread text expected for it.
struct RenderCase {
    const char* message;
    int32_t code;
    const char* startup;
    const char* thread;
};

}  // namespace

TEST(ExceptionTest, RendersForStartupAndThreadsWithCodeOnlyWhenNotMinusOne) {
    const RenderCase cases[] = {
        {"Unable to create beacon thread", 11, "File src/NetworkServer Line 412: Unable to create beacon thread   Error #11",
         "Beacon thread exception : src/NetworkServer:412: Unable to create beacon thread 11"},
        {"Unable to bind socket", -1, "File src/NetworkServer Line 412: Unable to bind socket",
         "Beacon thread exception : src/NetworkServer:412: Unable to bind socket"},
        {"Unable to bind socket", 0, "File src/NetworkServer Line 412: Unable to bind socket   Error #0",
         "Beacon thread exception : src/NetworkServer:412: Unable to bind socket 0"},
        {"", -1, "File src/NetworkServer Line 412: ", "Beacon thread exception : src/NetworkServer:412: "},
        {nullptr, -1, "File src/NetworkServer Line 412: ", "Beacon thread exception : src/NetworkServer:412: "},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(c.startup);
        Exception e(10, 412, "src/NetworkServer", c.message, c.code);
        EXPECT_EQ(e.StartupText(), c.startup);
        EXPECT_EQ(e.ThreadText("Beacon thread exception : "), c.thread);
    }
}
