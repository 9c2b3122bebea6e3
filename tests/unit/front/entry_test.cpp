// The entry routine with whole command lines. A parsing fault here could
// send a line down the update path, which stops processes and signals PID 1:
// these run inside the recorder only.
#include "base/platform.h"
#include "front/applets.h"
#include "front/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

TEST(Entry, AppletChoiceAndEntry)
{
    testsupport::RequireRecorder();
    ASSERT_EQ(PLATFORM_Init(nullptr), 0);
    EXPECT_EQ(UPDATE_FindApplet("update"), &UPDATE_Main);
    EXPECT_EQ(UPDATE_FindApplet("Update"), nullptr);
    EXPECT_EQ(UPDATE_FindApplet("updat"), nullptr);
    EXPECT_EQ(UPDATE_FindApplet("all"), nullptr);

    struct Case {
        std::vector<std::string> args;
        int ret;
        bool usage;
    } cases[] = {
        {{"update"}, -1, true},
        {{"update", "-fix", "1"}, 0, false},
        {{"update", "-fix", "0"}, 0, false},
        {{"update", "-fix"}, -1, true},
        {{"update", "-help"}, 0, true},
        // "update" names the entry itself: the rest behaves as a whole command line
        {{"/tmp/busybox", "update", "-fix", "1"}, 0, false},
        {{"/tmp/busybox", "update"}, -1, true},
        // a word that names no applet is parsed like any other
        {{"update", "1", "-h"}, 0, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> storage = c.args;
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int ret = UPDATE_Main(static_cast<int>(storage.size()), argv.data());
        std::string out = testing::internal::GetCapturedStdout();
        SCOPED_TRACE(storage.size() > 1 ? storage[1] : storage[0]);
        EXPECT_EQ(ret, c.ret);
        EXPECT_EQ(out.find("Usage: update PROTOCOL") != std::string::npos, c.usage) << out;
        if (!c.usage) {
            EXPECT_EQ(out, "");
        }
    }
}

} // namespace
