// The partition writer on the platform-3 recorder (NOR flash, jffs2 root).
#include "writer_fixture.h"

#include <chrono>

namespace {

using NorWriter = WriterTest;

// The one test that waits for the real pauses between tries.
TEST_F(NorWriter, WriteFailingEveryTimeIsTriedTenTimes)
{
    FakeBusybox(1);
    std::string pkg = Package(64, Bytes(100, 5));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd4", pkg.c_str(), PLATFORM_FLASH_NOR, 64, 100, 0x270000), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);

    const std::string command = "flashcp -g 64 -l 100 -o 2555904 " + pkg + " /dev/mtd0";
    std::string calls;
    for (int i = 0; i < 10; ++i) calls += command + "\n";
    EXPECT_EQ(BusyboxCalls(), calls);

    std::vector<std::string> expected = {"Begin write flash, mtd:/dev/mtd4", "/tmp/busybox " + command};
    for (int i = 0; i < 10; ++i) expected.push_back("NOR flash write failed[" + std::to_string(i) + "] error [1]");
    expected.push_back("NOR flash write final failed.");
    EXPECT_EQ(Messages(), expected);
}

// The configuration partition is only erased, and the erase is retried like
// a write; a later try that succeeds ends the retries with success.
TEST_F(NorWriter, ConfigurationIsOnlyErasedAndRetriedLikeAWrite)
{
    std::ofstream("/tmp/busybox") << "#!/bin/sh\necho \"$*\" >> " << dir_ << "/busybox.calls\n"
                                  << "[ $(wc -l < " << dir_ << "/busybox.calls) -ge 3 ]\n";
    ASSERT_EQ(chmod("/tmp/busybox", 0755), 0);
    std::string pkg = Package(0, Bytes(100, 5));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NOR, 0, 100, 0xa0000, 1ms), 0);
    EXPECT_EQ(BusyboxCalls(), "flash_eraseall /dev/mtd3\nflash_eraseall /dev/mtd3\nflash_eraseall /dev/mtd3\n");
    const std::vector<std::string> expected = {
        "Begin write flash, mtd:/dev/mtd3",
        "/tmp/busybox flash_eraseall /dev/mtd3",
        "NOR flash write failed[0] error [1]",
        "NOR flash write failed[1] error [1]",
        "Write flash over.",
    };
    EXPECT_EQ(Messages(), expected);
}

} // namespace
