// The readers of the running system on their fixed device paths; runs inside
// the simulated recorder, whose /proc entries are plain files a test may rewrite.
#include "package/running.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/support.h"

namespace {

// Returns nothing because ASSERT_TRUE can be used only in a void function. A failed write
// therefore ends Put alone, and the calling test runs on. The recorder check stands before the
// write because the paths are absolute system paths.
void Put(const char* path, const std::string& text)
{
    testsupport::RequireRecorder();
    ASSERT_TRUE(testsupport::WriteFile(path, text)) << path;
}

TEST(RunningDevice, BoardTypeAndUbootRevAreTheFirstLine)
{
    // An empty file and an empty first line differ: "" fails with -1 and "Unknown", while
    // "\nlater\n" succeeds with an empty text. A line that is too long is cut without an error, so
    // 300 letters come back as 127.
    struct Case {
        std::string file; // "<none>": the file is missing
        int ret;
        std::string text;
    } cases[] = {
        {"NVR-B1\nsecond line\n", 0, "NVR-B1"},
        {"no line feed", 0, "no line feed"},
        {"\nlater\n", 0, ""},
        {std::string(300, 'b') + "\n", 0, std::string(127, 'b')},
        {"", -1, "Unknown"},
        {"<none>", -1, "Unknown"},
    };
    struct Reader {
        const char* path;
        int (*read)(char*);
    } readers[] = {{"/proc/board_type", UPDATE_GetBoardType}, {"/proc/uboot_rev", UPDATE_GetUbootRev}};
    for (const Reader& r : readers) {
        for (const Case& c : cases) {
            if (c.file == "<none>") {
                // The result is not checked, since the file may already be gone. This case is last
                // in the table, so both files are missing when the test ends, and other tests must
                // write what they read.
                remove(r.path);
            } else {
                Put(r.path, c.file);
            }
            // The filler proves that the reader writes the buffer in every case: "pre" must give
            // way to "Unknown" on failure and to "" for an empty line.
            char out[UPDATE_BOARD_TEXT_SIZE] = "pre";
            EXPECT_EQ(r.read(out), c.ret) << r.path << " " << c.file.substr(0, 20);
            EXPECT_EQ(std::string(out), c.text) << r.path << " " << c.file.substr(0, 20);
        }
    }
}

TEST(RunningDevice, RootFileSystemFromTheKernelCommandLine)
{
    // The three columns are return values, where 0 means yes and -1 means no. A type that none of
    // the three readers looks for, such as ubifs, gives -1 in all of them, just as a missing file
    // does.
    struct Case {
        const char* cmdline; // nullptr: the file is missing
        int yaffs2, jffs2, squashfs;
    } cases[] = {
        {"console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2\n", 0, -1, -1},
        {"root=/dev/mtdblock5 rootfstype=jffs2\n", -1, 0, -1},
        {"root=/dev/mtdblock5 rootfstype=squashfs ro\n", -1, -1, 0},
        {"ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs\n", -1, -1, -1},
        {"console=ttyS0\nrootfstype=jffs2\n", -1, -1, -1}, // only the first line counts
        {nullptr, -1, -1, -1},
    };
    for (const Case& c : cases) {
        if (c.cmdline == nullptr) {
            remove("/proc/cmdline");
        } else {
            Put("/proc/cmdline", c.cmdline);
        }
        const char* name = c.cmdline != nullptr ? c.cmdline : "(missing)";
        EXPECT_EQ(UPDATE_IsRootfsYaffs2(), c.yaffs2) << name;
        EXPECT_EQ(UPDATE_IsRootfsJffs2(), c.jffs2) << name;
        EXPECT_EQ(UPDATE_IsRootfsSquashfs(), c.squashfs) << name;
    }
}

TEST(RunningDevice, ShowVersionModes)
{
    Put("/.version", "PUB:B1016P02\nINN:INNER-1\nBUILD:2024-02-29 08:09:10\n");
    Put("/proc/board_type", "BOARD-1\n");
    Put("/proc/uboot_rev", "UB-9\n");
    struct Case {
        int mode;
        const char* out;
    } cases[] = {
        {20, "Current version: B1016P02\nInerversion: INNER-1\nBoard type: BOARD-1\nUboot version: UB-9\n"
             "Build date: 2024-02-29 08:09:10\n"},
        {0, "Inerversion: INNER-1\n"},
        {30, ""},
    };
    for (const Case& c : cases) {
        // GoogleTest allows one capture of stdout at a time, so each must be fetched before the
        // next begins.
        testing::internal::CaptureStdout();
        UPDATE_ShowVersion(c.mode);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.mode;
    }

    // a board file that cannot be read leaves its line at "Unknown", silently
    remove("/proc/uboot_rev");
    // Without an INN line the inner version reads "Unknown", but without a BUILD line the date is
    // left blank. The board type is still the one written at the start of the test.
    Put("/.version", "PUB:B1016P02\n");
    testing::internal::CaptureStdout();
    UPDATE_ShowVersion(20);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Current version: B1016P02\nInerversion: Unknown\nBoard type: BOARD-1\nUboot version: Unknown\n"
              "Build date:  \n");
}

} // namespace
