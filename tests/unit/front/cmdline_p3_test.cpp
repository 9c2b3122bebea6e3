// The command line on the NOR board with slave partitions (supported mask 0x7ff).
#include "front/cmdline.h"
#include "base/platform.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each expected mask is the sum of the kinds named plus 0x040, which a request carries by default:
// slavekernel 0x200 and slaveprogram 0x400 give 0x640, while "all" 0x0a3 with u-boot 0x004 gives
// 0x0e7. The -loop case has no 0x040, and the -local that follows does not bring it back.
TEST(CmdLinePlatform3, SupportedMaskLimitsTheImageWords)
{
    const PlatformProfile* profile = nullptr;
    ASSERT_EQ(PLATFORM_Init(&profile), 0);
    ASSERT_EQ(profile->imageMask, 0x7ffu);

    struct Case {
        std::vector<const char*> words;
        uint16_t type;
    } cases[] = {
        {{"-local", "/mnt", "slaveuboot"}, 0x140},
        {{"-local", "/mnt", "slavekernel", "slaveprogram"}, 0x640},
        {{"-local", "/mnt", "all", "u-boot"}, 0x0e7},
        {{"-local", "/mnt", "tvconfig"}, 0x040}, // 0x800 is not supported here
        {{"-loop", "-local", "/mnt", "slaveprogram"}, 0x400},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"update"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        // The list ends in a null pointer as main's does, and the count passed on leaves it out.
        argv.push_back(nullptr);
        UpdateRequest r{};
        char unknown[UPDATE_UNKNOWN_WORDS_SIZE] = "";
        EXPECT_EQ(UPDATE_ParseCmdLine(static_cast<int>(argv.size() - 1), argv.data(), &r, unknown), 0);
        EXPECT_EQ(r.UpdateType, c.type) << c.words.back();
    }
}

TEST(CmdLinePlatform3, UsageListsTheSlaveKinds)
{
    ASSERT_EQ(PLATFORM_Init(nullptr), 0);
    testing::internal::CaptureStdout();
    UPDATE_ShowUsage();
    std::string out = testing::internal::GetCapturedStdout();
    // One unbroken search text pins the order too: a line slipped in between activex and the
    // OPTION heading would fail the test.
    EXPECT_NE(out.find("        activex         update activex and logo of device\n"
                       "        slaveuboot      update slave uboot of device\n"
                       "        slavekernel     update slave kernel of device\n"
                       "        slaveprogram    update slave program of device\n"
                       "OPTION:\n"),
              std::string::npos)
        << out;
}

} // namespace
