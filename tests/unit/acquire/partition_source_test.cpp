// The partition reader against what the writer's own tool (the recorder's
// nandwrite -p) lays down on the simulated NAND: with bad blocks where the
// image lies, the reader must give the image's bytes in order.
#include "acquire/partition_source.h"

#include <cstdlib>

#include "support/support.h"

namespace {

using testsupport::RandomBytes;
using testsupport::StateFile;
using testsupport::WriteFile;

constexpr uint64_t kBlock = 0x20000;

// Everything the source gives, read in pieces of an odd size.
std::string ReadAll(UpdatePartitionSource& source)
{
    std::string out;
    unsigned char buf[70001];
    for (;;) {
        ssize_t n = source.Read(buf, sizeof buf);
        if (n <= 0) {
            EXPECT_EQ(n, 0) << source.why();
            return out;
        }
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
}

struct Case {
    const char* device;
    uint64_t deviceSize;
    const char* badBlocks; // lines of the recorder's badblocks file
    size_t imageSize;
    uint64_t badInside; // bad blocks the image passes over
};

TEST(PartitionSource, GivesTheImageTheNandWriterLaidOverBadBlocks)
{
    testsupport::RequireRecorder();
    const Case cases[] = {
        {"/dev/mtd1", 0xc0000, "", 200003, 0},
        // The first block bad, and two more inside the image.
        {"/dev/mtd4", 0x400000, "mtd4 0x0\nmtd4 0x60000\nmtd4 0x80000\n", 1048909, 3},
        // Bad blocks only behind the image: passed over at the end.
        {"/dev/mtd6", 0x200000, "mtd6 0x1e0000\n", 300001, 0},
    };
    std::string bad;
    for (const Case& c : cases) bad += c.badBlocks;
    ASSERT_TRUE(WriteFile(StateFile("badblocks"), bad));
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::string image = RandomBytes(c.imageSize, seed++);
        const std::string file = std::string("/tmp/image") + std::to_string(seed);
        ASSERT_TRUE(WriteFile(file, image));
        const std::string cmd = std::string("/usr/sbin/nandwrite -p ") + c.device + " -g 0 -l " +
                                std::to_string(c.imageSize) + " -m " + file + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);

        // Exactly the image when the limit is its length.
        UpdatePartitionSource exact;
        std::string why;
        ASSERT_TRUE(exact.Open(c.device, c.imageSize, &why)) << why;
        EXPECT_TRUE(ReadAll(exact) == image);
        EXPECT_EQ(exact.badBlocks(), c.badInside);

        // Without a limit: the image, the page fill and the erased rest, up
        // to the device's end less its bad blocks.
        UpdatePartitionSource whole;
        ASSERT_TRUE(whole.Open(c.device, UINT64_MAX, &why)) << why;
        const std::string all = ReadAll(whole);
        const uint64_t badTotal = testsupport::CountOf(c.badBlocks, "\n");
        EXPECT_EQ(all.size(), c.deviceSize - badTotal * kBlock);
        EXPECT_TRUE(all.compare(0, image.size(), image) == 0);
        EXPECT_EQ(all.find_first_not_of('\xff', image.size()), std::string::npos);
        EXPECT_EQ(whole.badBlocks(), badTotal);
    }
}

TEST(PartitionSource, PlainFileIsReadStraightAndAMissingDeviceIsRefused)
{
    testsupport::RequireRecorder();
    const std::string data = RandomBytes(100000, 7);
    ASSERT_TRUE(WriteFile("/tmp/volume", data));
    UpdatePartitionSource file;
    std::string why;
    ASSERT_TRUE(file.Open("/tmp/volume", 60000, &why)) << why;
    EXPECT_TRUE(ReadAll(file) == data.substr(0, 60000));

    UpdatePartitionSource none;
    EXPECT_FALSE(none.Open("/dev/mtd9", 10, &why));
    EXPECT_NE(why.find("/dev/mtd9"), std::string::npos) << why;
}

} // namespace
