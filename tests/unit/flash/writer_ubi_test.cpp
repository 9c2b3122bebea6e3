// The partition writer on a platform-8 recorder whose kernel command line
// names none of yaffs2, jffs2 and squashfs (a UBI-style system).
#include "writer_fixture.h"

#include <dirent.h>

namespace {

using UbiWriter = WriterTest;

std::vector<std::string> Entries(const char* path)
{
    std::vector<std::string> names;
    DIR* d = opendir(path);
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

TEST_F(UbiWriter, ConfigurationEmptiesTheRuntimeTreeWithoutFlashPrograms)
{
    FakeBusybox(0);
    ASSERT_EQ(system("mkdir -p /var/runtime/log/sub && echo a > /var/runtime/cfg.dat && "
                     "echo b > /var/runtime/log/sub/x"),
              0);
    std::string pkg = Package(100, Bytes(300, 4));
    EXPECT_EQ(UPDATE_WriteFlash("/dev/mtd3", pkg.c_str(), PLATFORM_FLASH_NAND, 100, 300, 0, 1ms), 0);
    EXPECT_TRUE(Entries("/var/runtime").empty());
    struct stat st {};
    EXPECT_EQ(stat("/var/runtime", &st), 0); // the mount point stays
    EXPECT_EQ(BusyboxCalls(), "");
    const std::vector<std::string> expected = {"Begin write flash, mtd:/dev/mtd3", "rm -rf /var/runtime/*."};
    EXPECT_EQ(Messages(), expected);
}

} // namespace
