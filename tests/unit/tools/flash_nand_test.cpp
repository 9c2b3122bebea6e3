// flash_eraseall on the simulated NAND flash of the platform-8 recorder
// (erase blocks of 128 KiB, pages of 2 KiB).
#include "tools/tools.h"

#include "applet_run.h"

namespace {

constexpr size_t kBlock = 0x20000;
const char kDevice[] = "/dev/mtd4"; // 32 blocks

using testsupport::CountOf;

using NandFlash = AppletTest;

TEST_F(NandFlash, EraseallSkipsBadBlocksWithANotice)
{
    const std::string junk = Bytes(4 * kBlock, 9);
    ASSERT_EQ(RunApplet(TOOL_Flashcp, {"flashcp", Make("junk", junk), kDevice}).status, 0);
    ASSERT_TRUE(testsupport::WriteFile(StateFile("badblocks"), "mtd4 0x20000\nmtd4 0x60000\n"));

    AppletResult r = RunApplet(TOOL_FlashEraseall, {"flash_eraseall", kDevice});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(CountOf(r.out, "update: \nSkipping bad block at 0x"), 2u);
    EXPECT_NE(r.out.find("\rErasing 128 Kibyte @ 0 -  0% complete.update: \nSkipping bad block at 0x00020000\n"
                         "\rErasing 128 Kibyte @ 40000 -  6% complete."),
              std::string::npos);
    EXPECT_NE(r.out.find("update: \nSkipping bad block at 0x00060000\n\rErasing 128 Kibyte @ 80000 - 12% complete."),
              std::string::npos);
    // One line per good block, and the closing one.
    EXPECT_EQ(CountOf(r.out, "\rErasing 128 Kibyte @ "), 31u);
    const std::string last = "\rErasing 128 Kibyte @ 400000 - 100% complete.\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);

    // Good blocks erased, bad ones left as they were.
    EXPECT_TRUE(SameBytes(ReadDevice(kDevice, 0, kBlock), Erased(kBlock)));
    EXPECT_TRUE(SameBytes(ReadDevice(kDevice, kBlock, kBlock), junk.substr(kBlock, kBlock)));
    EXPECT_TRUE(SameBytes(ReadDevice(kDevice, 2 * kBlock, kBlock), Erased(kBlock)));
    EXPECT_TRUE(SameBytes(ReadDevice(kDevice, 3 * kBlock, kBlock), junk.substr(3 * kBlock, kBlock)));
}

} // namespace
