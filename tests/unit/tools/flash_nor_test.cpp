// flashcp and flash_eraseall on the simulated NOR flash of the platform-3
// recorder (erase blocks of 64 KiB). The partitions are read back with plain
// descriptor calls and compared byte for byte.
#include "tools/tools.h"

#include "applet_run.h"

namespace {

constexpr size_t kBlock = 0x10000;
const char kDevice[] = "/dev/mtd4";

class NorFlash : public AppletTest {
protected:
    static std::string ReadDevice(off_t offset, size_t n) { return ::ReadDevice(kDevice, offset, n); }
    // Fills the first blocks of the device with known, non-erased bytes.
    std::string Prefill(size_t blocks)
    {
        std::string junk = Bytes(blocks * kBlock, 99);
        AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", Make("junk", junk), kDevice});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SameBytes(ReadDevice(0, junk.size()), junk));
        return junk;
    }
};

TEST_F(NorFlash, WholeFileErasesItsPartialLastBlockWhole)
{
    std::string junk = Prefill(4);
    std::string image = Bytes(2 * kBlock + 1000, 1);
    AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", Make("image", image), kDevice});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
              "\rErasing block: 1/3 (33%) \rErasing block: 2/3 (66%) \rErasing block: 3/3 (100%) \n");
    EXPECT_TRUE(SameBytes(ReadDevice(0, image.size()), image));
    EXPECT_TRUE(SameBytes(ReadDevice(image.size(), 3 * kBlock - image.size()), Erased(3 * kBlock - image.size())));
    EXPECT_TRUE(SameBytes(ReadDevice(3 * kBlock, kBlock), junk.substr(3 * kBlock)));
}

TEST_F(NorFlash, RangeOptionsInEveryBase)
{
    const std::vector<std::vector<std::string>> options = {
        {"-g", "1000", "-l", "70000", "-o", "65536"},
        {"-g", "0x3e8", "-l", "0x11170", "-o", "0x10000"},
        {"-g", "01750", "-l", "0210560", "-o", "0200000"},
    };
    unsigned seed = 10;
    for (const auto& opts : options) {
        std::string source = Bytes(80000, ++seed);
        std::vector<std::string> args = {"flashcp"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(Make("source", source));
        args.push_back(kDevice);
        AppletResult r = RunApplet(TOOL_Flashcp, args);
        ASSERT_EQ(r.status, 0) << opts[1] << r.err;
        EXPECT_TRUE(SameBytes(ReadDevice(kBlock, 70000), source.substr(1000, 70000))) << opts[1];
        EXPECT_TRUE(SameBytes(ReadDevice(kBlock + 70000, 2 * kBlock - 70000), Erased(2 * kBlock - 70000)));
    }
}

// The last progress line of a pass shows the start of its last chunk.
TEST_F(NorFlash, ProgressLines)
{
    struct Case {
        size_t length;
        std::string out;
    };
    const Case cases[] = {
        {20 * 1024, "\rErasing block: 1/1 (100%) \n"
                    "\rWriting kb: 0/20 (0%) \rWriting kb: 8/20 (40%) \rWriting kb: 16/20 (80%) \n"
                    "\rVerifying kb: 0/20 (0%) \rVerifying kb: 8/20 (40%) \rVerifying kb: 16/20 (80%) \n"},
        {1000, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n"},
        // Empty source: nothing erased, written or verified, one newline per phase.
        {0, "\n\n\n"},
    };
    for (const Case& c : cases) {
        std::string image = Bytes(c.length, 7);
        AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", Make("image", image), kDevice});
        EXPECT_EQ(r.status, 0) << c.length;
        EXPECT_EQ(r.err, "") << c.length;
        EXPECT_EQ(r.out, c.out) << c.length;
        EXPECT_TRUE(SameBytes(ReadDevice(0, image.size()), image));
    }
}

TEST_F(NorFlash, EmptySourceLeavesTheFlashAlone)
{
    std::string junk = Prefill(1);
    AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", Make("empty", ""), kDevice});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(SameBytes(ReadDevice(0, kBlock), junk));
}

TEST_F(NorFlash, FlashcpFailures)
{
    const std::string source = Make("source", Bytes(5000, 3));
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"flashcp", "-o", "4096", source, kDevice},
         std::string("update: erase error at 0x1000 on ") + kDevice + " (error Invalid argument)\n"},
        // The length is the whole file's, counted from the file offset.
        {{"flashcp", "-g", "100", source, kDevice}, "update: short read\n"},
        {{"flashcp", "-l", "6000", source, kDevice}, "update: short read\n"},
        {{"flashcp", source, source}, "update: " + source + " is not a MTD flash device\n"},
    };
    for (const Case& c : cases) {
        AppletResult r = RunApplet(TOOL_Flashcp, c.args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
}

// Faults of the simulated flash: the second write call on /dev/mtd8 fails.
// No other test writes to that partition, so the count is known.
TEST_F(NorFlash, WriteFault)
{
    ASSERT_TRUE(testsupport::WriteFile(StateFile("fail-write"), "mtd8 2\n"));
    AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", Make("source", Bytes(20000, 4)), "/dev/mtd8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: write error at 0x2000 on /dev/mtd8, write returned -1 (error Input/output error)\n");
    EXPECT_EQ(r.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/19 (0%) \rWriting kb: 8/19 (42%) ");
}

// The verify pass reads the source again. Here the source is the flash
// itself, just behind the range being written: the write pass overwrites
// source bytes it has already copied, so the read-back no longer matches.
TEST_F(NorFlash, VerifyMismatch)
{
    // The kernel partition begins at 0x270000 on the chip; fill its second
    // block with known bytes.
    const std::string second = Bytes(kBlock, 5);
    ASSERT_EQ(RunApplet(TOOL_Flashcp, {"flashcp", "-o", "0x10000", Make("second", second), kDevice}).status, 0);
    AppletResult r = RunApplet(TOOL_Flashcp, {"flashcp", "-g", "0x278000", "-l", "0x10000", "/dev/mtd0", kDevice});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: verification mismatch at 0x0\n");
    // What the write pass copied: the erased half, then the known bytes.
    EXPECT_TRUE(SameBytes(ReadDevice(0, kBlock), Erased(kBlock / 2) + second.substr(0, kBlock / 2)));
}

TEST_F(NorFlash, EraseallErasesEveryBlockWithoutNotices)
{
    Prefill(3);
    AppletResult r = RunApplet(TOOL_FlashEraseall, {"flash_eraseall", kDevice});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 48 blocks of 64 KiB, then the closing line.
    EXPECT_EQ(r.out.substr(0, 38), "\rErasing 64 Kibyte @ 0 -  0% complete.");
    EXPECT_EQ(r.out.find("\rErasing 64 Kibyte @ 10000 -  2% complete."), 38u);
    const std::string last = "\rErasing 64 Kibyte @ 300000 - 100% complete.\n";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    EXPECT_EQ(r.out.find("Skipping"), std::string::npos);
    EXPECT_TRUE(SameBytes(ReadDevice(0, 0x300000), Erased(0x300000)));
}

} // namespace
