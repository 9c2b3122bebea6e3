// The updater's copy out of a package to its fixed path, and the location
// checks on the device's own RAM file systems; runs inside the recorder.
#include "package/extract.h"
#include "base/owners.h"
#include "package_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/vfs.h>

namespace {

class UpdaterOnDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        remove(UPDATE_LOG_PATH);
        remove(UPDATE_UPDATER_PATH);
        log_.emplace(UPDATE_LOG_PATH);
        ASSERT_TRUE(UPDATE_LogIsOpen());
    }
    void TearDown() override { log_.reset(); }
    std::string Log() const { return log_->Text(); }
    // From the package at its fixed path, opened as the proof opens it.
    static int UnpackUpdater(const SubImageEntry& row)
    {
        UniqueFd fd(open(UPDATE_PACKAGE_PATH, O_RDONLY | O_CLOEXEC));
        return UPDATE_UnpackUpdater(row, fd.get(), UPDATE_PACKAGE_PATH);
    }
    std::optional<testsupport::LogCapture> log_;
};

TEST_F(UpdaterOnDevice, UpdaterRowGoesToTmpBusybox)
{
    Bytes pkg = RandomBytes(UPDATE_HEADER_SIZE + 3 * UPDATE_CRC_BUFFER_SIZE, 4);
    WriteBytes(UPDATE_PACKAGE_PATH, pkg);
    // An old copy open to everyone is replaced, not kept writable.
    WriteBytes(UPDATE_UPDATER_PATH, Bytes(5, 1));
    ASSERT_EQ(chmod(UPDATE_UPDATER_PATH, 0777), 0);
    SubImageEntry row{};
    strcpy(row.name, "Update.bin");
    row.offset = 5000;
    row.length = static_cast<uint32_t>(UPDATE_CRC_BUFFER_SIZE + 10);

    testing::internal::CaptureStdout();
    ASSERT_EQ(UnpackUpdater(row), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(ReadBytes(UPDATE_UPDATER_PATH), Bytes(pkg.begin() + 5000, pkg.begin() + 5000 + row.length));
    struct stat st {};
    ASSERT_EQ(stat(UPDATE_UPDATER_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::string log = Log();
    EXPECT_NE(log.find("]replace update ......\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]read FileName:Update.bin, FileLength:262154, FileOffset: 5000, pszBinFile: /tmp/Program.bin\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

// A direct installation may have left /tmp/busybox as a link to another
// updater; the package's updater replaces the link, never its target.
TEST_F(UpdaterOnDevice, UpdaterLinkIsReplacedNotFollowed)
{
    Bytes pkg = RandomBytes(UPDATE_HEADER_SIZE + 8192, 5);
    WriteBytes(UPDATE_PACKAGE_PATH, pkg);
    const char* target = "/tmp/update-kept";
    WriteBytes(target, Bytes(7, 3));
    ASSERT_EQ(symlink(target, UPDATE_UPDATER_PATH), 0);
    SubImageEntry row{};
    strcpy(row.name, "Update.bin");
    row.offset = 4096;
    row.length = 4000;

    ASSERT_EQ(UnpackUpdater(row), 0);
    EXPECT_EQ(ReadBytes(target), Bytes(7, 3));
    struct stat st {};
    ASSERT_EQ(lstat(UPDATE_UPDATER_PATH, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadBytes(UPDATE_UPDATER_PATH), Bytes(pkg.begin() + 4096, pkg.begin() + 4096 + row.length));
    remove(target);
}

TEST_F(UpdaterOnDevice, UnreadablePackageIsReported)
{
    SubImageEntry row{};
    strcpy(row.name, "Update.bin");
    row.offset = 4096;
    row.length = 100;
    EXPECT_EQ(UPDATE_UnpackUpdater(row, -1, UPDATE_PACKAGE_PATH), -1);
    std::string log = Log();
    EXPECT_NE(log.find("]read bin file fail\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]unpack update to /tmp/busybox failed.\n"), std::string::npos) << log;
}

TEST_F(UpdaterOnDevice, PackagesInTheDeviceRamStayWhereTheyAre)
{
    WriteBytes(UPDATE_PACKAGE_PATH, Bytes(10, 0));
    WriteBytes("/var/tmp/Program.bin", Bytes(10, 0));
    EXPECT_EQ(UPDATE_IsInRamFs(UPDATE_PACKAGE_PATH), 1);
    EXPECT_EQ(UPDATE_NeedRelocate(UPDATE_PACKAGE_PATH), 0);
    EXPECT_EQ(UPDATE_NeedRelocate("/var/tmp/Program.bin"), 0);
    // The state directory lies on the machine's disk, like a USB stick would.
    const std::string state = testsupport::RecorderState();
    std::string onDisk = testsupport::StateFile("Program.bin");
    WriteBytes(onDisk, Bytes(10, 0));
    struct statfs fs {};
    ASSERT_EQ(statfs(onDisk.c_str(), &fs), 0);
    unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    bool inRam = type == UPDATE_TMPFS_MAGIC || type == UPDATE_RAMFS_MAGIC;
    EXPECT_EQ(UPDATE_NeedRelocate(onDisk.c_str()), inRam ? 0 : 1);
    char dir[512];
    ASSERT_EQ(UPDATE_GetPackageDir(onDisk.c_str(), dir, sizeof dir), 0);
    EXPECT_EQ(std::string(dir), state + "/");
    remove(onDisk.c_str());
}

} // namespace
