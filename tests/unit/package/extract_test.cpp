/*
 * Unpacks byte ranges out of a package file, asks whether paths lie in RAM and takes the directory
 * from package paths, then holds return codes, output bytes and log text against exact
 * expectations. The unpacking tests share a random package that their fixture writes anew before
 * each test, and Slice() cuts the expected bytes from the same memory. Where a test loops over
 * failing cases it clears the log first, so a message left by the previous case cannot satisfy the
 * next check.
 */
#include "package/extract.h"
#include "package_fixture.h"

#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/vfs.h>

namespace {

class UnpackTest : public PackageTest {
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        pkg_ = RandomBytes(3 * UPDATE_CRC_BUFFER_SIZE + 777, 9);
        pkgPath_ = Path("Program.bin");
        WriteBytes(pkgPath_, pkg_);
    }
    // Clamps the end to the package, which holds 787209 bytes: offset 5000 with length 0xFFFFFFF0
    // gives the 782209 bytes up to the end. The start is not clamped, so off must not exceed the
    // package size; off equal to it gives an empty result.
    Bytes Slice(size_t off, size_t len) const
    {
        return Bytes(pkg_.begin() + off, pkg_.begin() + std::min(off + len, pkg_.size()));
    }
    Bytes pkg_;
    std::string pkgPath_;
};

TEST_F(UnpackTest, CopiesExactlyTheSubImageOrUpToThePackageEnd)
{
    struct Case {
        uint32_t offset;
        uint32_t length;
    } cases[] = {
        {4096, 100},                                     // the next sub-image's bytes stay behind
        {4097, static_cast<uint32_t>(UPDATE_CRC_BUFFER_SIZE) + 3}, // across buffer ends
        {5000, 0xFFFFFFF0u},                             // beyond the end: up to the end
        {static_cast<uint32_t>(3 * UPDATE_CRC_BUFFER_SIZE + 777), 50}, // starts at the end
        {100, 0},
    };
    std::string out = Path("sub.bin");
    for (const Case& c : cases) {
        // The cases share one output path, so bytes left by a longer earlier case would show. The
        // fourth case must leave an empty file although the third wrote 782209 bytes.
        ASSERT_EQ(UPDATE_UnpackSubImage(pkgPath_.c_str(), c.offset, c.length, out.c_str()), 0) << c.offset;
        EXPECT_EQ(ReadBytes(out), Slice(c.offset, c.length)) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(Log(), "");
}

TEST_F(UnpackTest, OutputIsCreatedOrReplacedWithoutGroupOrOtherWrite)
{
    std::string fresh = Path("fresh.bin");
    std::string old = Path("old.bin");
    // Longer than the 1000 bytes unpacked below, so an untruncated tail would make the comparison
    // fail.
    WriteBytes(old, Bytes(500000, 1));
    ASSERT_EQ(chmod(old.c_str(), 0777), 0);
    // With no mask the mode seen is the one the code sets itself; a usual mask of 022 would hide a
    // missing restriction on the fresh file.
    mode_t mask = umask(0);
    for (const std::string& out : {fresh, old}) {
        ASSERT_EQ(UPDATE_UnpackSubImage(pkgPath_.c_str(), 4096, 1000, out.c_str()), 0);
        struct stat st {};
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << out;
        EXPECT_EQ(ReadBytes(out), Slice(4096, 1000)) << out; // truncated, not overwritten in place
    }
    umask(mask);
}

TEST_F(UnpackTest, FailuresNameWhatFailed)
{
    struct Case {
        std::string package;
        std::string output;
        std::string message;
    } cases[] = {
        {Path("none.bin"), Path("o1"), "Get Binfile: " + Path("none.bin") + " failed"},
        {pkgPath_, Path("no/such/dir"), "open pszUnpackFileName file:" + Path("no/such/dir") + ". fail"},
        {dir_, Path("o2"), "read bin file fail"}, // a directory opens but does not read
    };
    for (const Case& c : cases) {
        ClearLog();
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_UnpackSubImage(c.package.c_str(), 0, 1000, c.output.c_str()), -1) << c.message;
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_NE(Log().find("]" + c.message + "\n"), std::string::npos) << c.message;
        // The console must carry the bare message and nothing else, while in the log it follows a
        // "]".
        EXPECT_EQ(console, c.message + "\n");
    }
}

TEST_F(UnpackTest, WriteFailureIsReported)
{
    // A file-size limit makes the output refuse its bytes.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    // Only the soft limit drops, so it can be raised again afterwards without privileges.
    small.rlim_cur = 4096;
    // Without this the signal would end the process; ignored, the write past the limit fails with
    // EFBIG instead.
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int rc = UPDATE_UnpackSubImage(pkgPath_.c_str(), 0, 100000, Path("big.bin").c_str());
    // The limit applies to the whole process, so it is lifted before the checks, whose own output
    // might hit it.
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(Log().find("]write new file fail\n"), std::string::npos);
}

class RamFsTest : public PackageTest {
protected:
    RamFsTest() : PackageTest("/dev/shm") {}
};

TEST_F(RamFsTest, RamFileSystemsAndThePathOfTheRamCopy)
{
    std::string inRam = Path("Program.bin");
    WriteBytes(inRam, Bytes(10, 0));
    // The build tree lies on a disk file system here.
    testsupport::TempDir diskDir(UPDATE_BINARY_DIR);
    ASSERT_FALSE(diskDir.path().empty());
    std::string onDisk = diskDir.Path("Program.bin");
    WriteBytes(onDisk, Bytes(10, 0));
    struct statfs fs {};
    ASSERT_EQ(statfs(onDisk.c_str(), &fs), 0);
    // f_type may be a signed type: as a negative 32-bit value, 0x858458f6 would widen to
    // 0xffffffff858458f6 and match neither constant without the mask.
    unsigned long diskType = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    if (diskType == UPDATE_TMPFS_MAGIC || diskType == UPDATE_RAMFS_MAGIC) GTEST_SKIP() << "build tree in RAM";

    EXPECT_EQ(UPDATE_IsInRamFs(inRam.c_str()), 1);
    EXPECT_EQ(UPDATE_NeedRelocate(inRam.c_str()), 0);
    EXPECT_EQ(Log(), "");

    EXPECT_EQ(UPDATE_IsInRamFs(onDisk.c_str()), 0);
    EXPECT_EQ(UPDATE_NeedRelocate(onDisk.c_str()), 1);
    char line[512];
    snprintf(line, sizeof line, "]update file %s in fs 0x%lx (neither 0x1021994 nor 0x858458f6).\n", onDisk.c_str(),
             diskType);
    EXPECT_NE(Log().find(line), std::string::npos) << Log();

    ClearLog();
    std::string missing = Path("gone/Program.bin");
    EXPECT_EQ(UPDATE_IsInRamFs(missing.c_str()), 0);
    EXPECT_EQ(UPDATE_NeedRelocate(missing.c_str()), 1); // unknown counts as outside RAM
    EXPECT_NE(Log().find("]update check fs of file " + missing + " error No such file or directory.\n"),
              std::string::npos);

    // Never relocated, whatever /tmp is; nothing is even asked.
    ClearLog();
    EXPECT_EQ(UPDATE_NeedRelocate("/tmp/Program.bin"), 0);
    EXPECT_EQ(Log(), "");
}

class PackageDirTest : public PackageTest {};

TEST_F(PackageDirTest, DirectoryOfTheLastComponent)
{
    // With its slash this directory takes 512 characters, one more than a 512-byte buffer holds
    // beside the NUL. The later case drops one "d", so 511 characters and the NUL fit exactly.
    std::string longDir(511, 'd');
    struct Case {
        std::string path;
        size_t size;
        int rc;
        std::string dir;
        std::string message;
    } cases[] = {
        {"/mnt/usb/Program.bin", 512, 0, "/mnt/usb/", ""},
        {"Program.bin", 512, 0, ".", ""},
        // The directory of the last component, whatever the directories are called.
        {"a/Program.bin/b/Program.bin", 512, 0, "a/Program.bin/b/", ""},
        {"/tmp/Program.bin.d/Program.bin", 512, 0, "/tmp/Program.bin.d/", ""},
        {longDir + "/Program.bin", 512, -1, "",
         "update invalid bin file " + longDir + "/Program.bin (unexpected size 512, max 511)."},
        {longDir.substr(1) + "/Program.bin", 512, 0, longDir.substr(1) + "/", ""},
        {"/mnt/usb/dProgram.bin", 512, -1, "", "update invalid bin file /mnt/usb/dProgram.bin (no Program.bin)."},
        {"/mnt/Program.bin.d", 512, -1, "", "update invalid bin file /mnt/Program.bin.d (no Program.bin)."},
        {"/mnt/usb/All.bin", 512, -1, "", "update invalid bin file /mnt/usb/All.bin (no Program.bin)."},
        {"/x/Program.bin", 1, -1, "", ""},
        {"/x/Program.bin", 0, -1, "", ""},
        {"/x/Program.bin", 4, 0, "/x/", ""},
        {"/xy/Program.bin", 4, -1, "", "update invalid bin file /xy/Program.bin (unexpected size 4, max 3)."},
    };
    for (const Case& c : cases) {
        ClearLog();
        // One byte more than the function is told about. For size 4, "/x/" and its NUL fill bytes
        // 0 to 3 and the "#" at byte 4 must survive; for size 0 the buffer still has a byte to
        // check.
        std::vector<char> buf(c.size + 1, '#');
        EXPECT_EQ(UPDATE_GetPackageDir(c.path.c_str(), buf.data(), c.size), c.rc) << c.path;
        if (c.rc == 0) {
            EXPECT_EQ(std::string(buf.data()), c.dir);
        }
        EXPECT_EQ(buf[c.size], '#') << "wrote past the buffer: " << c.path;
        std::string log = Log();
        if (c.message.empty()) {
            EXPECT_EQ(log, "") << c.path;
        } else {
            EXPECT_NE(log.find("]" + c.message + "\n"), std::string::npos) << log;
        }
    }
}

} // namespace
