// flash_eraseall on NAND flash whose driver does not answer the bad-block
// query: without it bad blocks cannot be skipped, so nothing is erased.
#include "tools/tools.h"

#include "applet_run.h"

namespace {

using NandWithoutBadBlockQuery = AppletTest;

TEST_F(NandWithoutBadBlockQuery, EraseallRefusesBeforeTheFirstBlock)
{
    const std::string junk = Bytes(0x20000, 9);
    ASSERT_EQ(RunApplet(TOOL_Flashcp, {"flashcp", Make("junk", junk), "/dev/mtd4"}).status, 0);
    AppletResult r = RunApplet(TOOL_FlashEraseall, {"flash_eraseall", "/dev/mtd4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: bad block check not available\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(SameBytes(ReadDevice("/dev/mtd4", 0, junk.size()), junk));
}

} // namespace
