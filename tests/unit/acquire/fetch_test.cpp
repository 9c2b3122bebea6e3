// Fetching the package with the device's tftp and ftpget against real
// servers on the recorder's loopback, and reading a local one in place.
#include "acquire/fetch.h"
#include "base/log.h"
#include "base/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;

// 307217 bytes: in the 8192-byte blocks the tftp command asks for, that is 37 full blocks and a
// last one of 4113, so a transfer that loses or pads the short final block fails the pattern
// check.
constexpr size_t kPackageSize = 300 * 1024 + 17;

// The tests share the fixed device paths for log, package and signature, so two of them must not
// run at the same time on one file system. SetUp clears those paths; servers, shims and call
// records live in a fresh dir_.
class FetchTest : public ::testing::Test {
protected:
    // RequireRecorder comes first because the lines after it delete files at real device paths.
    // The old log is unlinked before UPDATE_OpenLog, so that what a test finds in the log was
    // written during that test.
    void SetUp() override
    {
        testsupport::RequireRecorder();
        mkdir("/var/log", 0755);
        unlink(UPDATE_LOG_PATH);
        unlink(UPDATE_PACKAGE_PATH);
        unlink(UPDATE_SIGNATURE_PATH);
        dir_ = testsupport::MakeTempDir();
        ASSERT_FALSE(dir_.empty());
        // Taken before a test can call ShadowProgram, which builds its PATH from this value and
        // relies on TearDown to put it back.
        savedPath_ = getenv("PATH");
        UPDATE_OpenLog();
    }
    // The server is stopped before the tree is removed, since its root directory and its output
    // file are inside dir_.
    void TearDown() override
    {
        UPDATE_CloseLog();
        setenv("PATH", savedPath_.c_str(), 1);
        server_.reset();
        testsupport::RemoveTree(dir_);
    }
    // Closes the log to read it and opens it again, so the code under test can go on logging after
    // the call.
    std::string Log()
    {
        UPDATE_CloseLog();
        std::string s = ReadFile(UPDATE_LOG_PATH);
        UPDATE_OpenLog();
        return s;
    }
    // A program of this name first on the PATH that records each call (time
    // and arguments) in dir_/calls.<name> and fails at once as a tool whose
    // server is down would, after its own wait.
    void ShadowProgram(const std::string& name)
    {
        std::string shims = dir_ + "/shims";
        // Fails if the directory exists, so one test can shadow one program. The assertion leaves
        // just this helper, which is why the caller wraps it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(mkdir(shims.c_str(), 0755), 0);
        std::string path = shims + "/" + name;
        testsupport::WriteFile(path, "#!/bin/sh\necho \"$(date +%s.%N) $*\" >> " + dir_ + "/calls." + name +
                                     "\necho \"" + name + ": timeout\" >&2\nexit 1\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
        // The shims go in front of the saved PATH and do not replace it: the script still has to
        // find date.
        setenv("PATH", (shims + ":" + savedPath_).c_str(), 1);
    }
    // One entry per recorded call, in call order. atof stops at the space after the time, so a
    // line like "12.5 -g -r x" gives 12.5 and the arguments are ignored.
    std::vector<double> CallTimes(const std::string& name)
    {
        std::vector<double> times;
        std::istringstream in(ReadFile(dir_ + "/calls." + name));
        for (std::string line; std::getline(in, line);) times.push_back(atof(line.c_str()));
        return times;
    }
    void StartTftpd(const std::string& root)
    {
        server_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{"sh", testsupport::ServersDir() + "/start_tftpd.sh", root}, dir_ + "/tftpd.log");
        // The tftp command names no port, so the server has to be on the standard one, 69. Without
        // the wait the first request could go out before the server listens.
        ASSERT_TRUE(testsupport::WaitForUdpPort(69, 10)) << ReadFile(dir_ + "/tftpd.log");
    }
    // Starts vsftpd with one account whose files are in home. Its work directory is under dir_,
    // and the helper returns once the standard FTP port 21 answers, since ftpget is given no port
    // either.
    void StartVsftpd(const std::string& user, const std::string& password, const std::string& home)
    {
        std::string work = dir_ + "/vsftpd";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        server_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{"sh", testsupport::ServersDir() + "/start_vsftpd.sh", work, user, password, home},
            dir_ + "/vsftpd.out");
        ASSERT_TRUE(testsupport::WaitForTcpPort(21, 10)) << ReadFile(dir_ + "/vsftpd.out");
    }
    std::string MakeRoot(const std::string& name)
    {
        std::string root = dir_ + "/" + name;
        // An EXPECT, because ASSERT returns without a value and cannot be used in a function that
        // returns a string.
        EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
        return root;
    }

    std::string dir_;
    std::string savedPath_;
    // Owns the running server. A test has one at a time, either tftp or FTP.
    std::unique_ptr<testsupport::Process> server_;
};

TEST_F(FetchTest, TftpWithoutPathAsksForProgramBinWithItsSignature)
{
    std::string root = MakeRoot("tftproot");
    testsupport::WritePatternFile(root + "/Program.bin", kPackageSize);
    testsupport::WriteFile(root + "/Program.bin.sig", "signature bytes");
    // Readable by everyone whatever the umask, so the server can send the file under another user.
    chmod((root + "/Program.bin.sig").c_str(), 0644);
    ASSERT_NO_FATAL_FAILURE(StartTftpd(root));

    // Zeroed, so PathFlag is 0 and the remote name is plain Program.bin.
    UpdateRequest req{};
    req.TransType = UPDATE_TRANS_TFTP;
    char remote[UPDATE_PACKAGE_NAME_SIZE];
    char local[UPDATE_PACKAGE_NAME_SIZE];
    UPDATE_GetPackageNames(&req, remote, local);

    testing::internal::CaptureStdout();
    int iRet = UPDATE_GetRemoteFile(UPDATE_TRANS_TFTP, "127.0.0.1", "admin", "", remote, "", 0);
    // The capture ends before the first assertion; a failure that left the test earlier would keep
    // stdout captured.
    std::string console = testing::internal::GetCapturedStdout();
    ASSERT_EQ(iRet, 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(local, kPackageSize));
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), "signature bytes");
    EXPECT_TRUE(Contains(console, "loading Program.bin....\n"));
    EXPECT_TRUE(Contains(console, "done!\n"));
    EXPECT_TRUE(Contains(Log(), "loading cmd: tftp -g -r Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192\n"));
}

TEST_F(FetchTest, TftpWithPathAsksForThePathAndLeavesNoStaleSignature)
{
    std::string root = MakeRoot("tftproot");
    // A decoy in the server's root: if the path were dropped from the request, the fetch would
    // succeed with this file and the pattern check below would fail.
    testsupport::WriteFile(root + "/Program.bin", "the wrong package");
    chmod((root + "/Program.bin").c_str(), 0644);
    ASSERT_EQ(system(("mkdir -p " + root + "/images/new").c_str()), 0);
    testsupport::WritePatternFile(root + "/images/new/Program.bin", kPackageSize);
    ASSERT_NO_FATAL_FAILURE(StartTftpd(root));
    testsupport::WriteFile(UPDATE_SIGNATURE_PATH, "left from an earlier package");

    UpdateRequest req{};
    req.TransType = UPDATE_TRANS_TFTP;
    req.PathFlag = 1;
    UPDATE_CopyText(req.path, "images/new");
    char remote[UPDATE_PACKAGE_NAME_SIZE];
    char local[UPDATE_PACKAGE_NAME_SIZE];
    UPDATE_GetPackageNames(&req, remote, local);
    char version[256] = {};
    char compat[1792] = {};
    ASSERT_EQ(UPDATE_GetPackageHead(UPDATE_TRANS_TFTP, "127.0.0.1", "admin", "", remote, "", version, compat, 0), 0);
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    // Compared by length, as the pattern is not text with a closing NUL. The second field begins
    // at offset 256 of the package, right after the 256 bytes of version.
    EXPECT_EQ(std::string(version, 8), testsupport::Pattern(0, 8));
    EXPECT_EQ(std::string(compat, 8), testsupport::Pattern(256, 8));
    // The server has no signature for it: none is left for the check to find.
    EXPECT_FALSE(Exists(UPDATE_SIGNATURE_PATH));
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "loading cmd: tftp -g -r images/new/Program.bin -l /tmp/Program.bin"));
    EXPECT_TRUE(Contains(log, "open file:/tmp/Program.bin\n"));
}

TEST_F(FetchTest, ServerDownGivesThreeRunsOneSecondApart)
{
    ASSERT_NO_FATAL_FAILURE(ShadowProgram("tftp"));
    char version[256] = {};
    char compat[1792] = {};
    testing::internal::CaptureStdout();
    // The last argument is 1 here and 0 in the other tests; the gaps between the runs are measured
    // below.
    int iRet = UPDATE_GetPackageHead(UPDATE_TRANS_TFTP, "127.0.0.1", "admin", "", "Program.bin", "", version, compat,
                                     1);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(iRet, -1);
    std::vector<double> times = CallTimes("tftp");
    ASSERT_EQ(times.size(), 3u);
    // Slightly under a second to allow for the time the shim needs to start and take its
    // timestamp. There is no upper limit, since a busy machine can stretch the gap.
    EXPECT_GE(times[1] - times[0], 0.95);
    EXPECT_GE(times[2] - times[1], 0.95);
    EXPECT_TRUE(Contains(console, "load bin file failed! please try again!\nGet remote bin file failed.\n"));
    std::string log = Log();
    // The tool's error output lands in the update log, once per run.
    size_t n = 0;
    for (size_t at = log.find("tftp: timeout"); at != std::string::npos; at = log.find("tftp: timeout", at + 1)) ++n;
    EXPECT_EQ(n, 3u);
}

TEST_F(FetchTest, FtpPasswordReachesVsftpdUnchangedAndIsNeverShown)
{
    // Spaces, both quotes, a semicolon and $(id): a shell would split or expand this, so the login
    // succeeds only if the password travels as one untouched argument.
    const std::string password = "pa ss'w\"d;x $(id)";
    std::string home = MakeRoot("ftphome");
    testsupport::WritePatternFile(home + "/Program.bin", kPackageSize);
    testsupport::WriteFile(home + "/Program.bin.sig", "ftp signature");
    chmod((home + "/Program.bin.sig").c_str(), 0644);
    ASSERT_NO_FATAL_FAILURE(StartVsftpd("updftp", password, home));

    testing::internal::CaptureStdout();
    int good = UPDATE_GetRemoteFile(UPDATE_TRANS_FTP, "127.0.0.1", "updftp", password.c_str(), "Program.bin", "", 0);
    // Package and signature are checked before the second download, which works on the same two
    // paths.
    bool arrived = testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize);
    std::string sig = ReadFile(UPDATE_SIGNATURE_PATH);
    int bad = UPDATE_GetRemoteFile(UPDATE_TRANS_FTP, "127.0.0.1", "updftp", "not it", "Program.bin", "", 0);
    std::string console = testing::internal::GetCapturedStdout();
    std::string log = Log();

    EXPECT_EQ(good, 0) << log << ReadFile(dir_ + "/vsftpd/vsftpd.log");
    EXPECT_TRUE(arrived);
    EXPECT_EQ(sig, "ftp signature");
    EXPECT_EQ(bad, -1);
    EXPECT_TRUE(Contains(console, "load bin file failed! please try again!\n"));
    EXPECT_TRUE(Contains(log, "loading cmd: ftpget -u updftp -p ****** 127.0.0.1 /tmp/Program.bin Program.bin\n"));
    // 530 is the FTP reply for a refused login, here from the attempt with the wrong password.
    EXPECT_TRUE(Contains(log, "530")) << "ftpget's error output belongs in the log";
    // "pa ss" is the start of the real password up to its first quote, so a masked line that still
    // leaks that piece is caught too.
    for (const std::string& secret : {password, std::string("not it"), std::string("pa ss")}) {
        EXPECT_FALSE(Contains(log, secret)) << secret;
        EXPECT_FALSE(Contains(console, secret)) << secret;
    }
}

TEST_F(FetchTest, LocalPackageIsReadInPlace)
{
    // The recorder records every call of its tftp and ftpget.
    std::string tftpCalls = ReadFile(testsupport::StateFile("calls/tftp"));
    // Kept to compare with afterwards: the records may already hold calls of earlier tests, so an
    // empty file cannot be expected.
    std::string ftpgetCalls = ReadFile(testsupport::StateFile("calls/ftpget"));
    ASSERT_EQ(system("mkdir -p /mnt/usb"), 0);
    std::string header(4096, '\0');
    header.replace(0, 5, "V9.01");
    testsupport::WriteFile("/mnt/usb/Program.bin", header);

    UpdateRequest req{};
    req.TransType = UPDATE_TRANS_LOCAL;
    req.PathFlag = 1;
    UPDATE_CopyText(req.path, "/mnt/usb");
    char remote[UPDATE_PACKAGE_NAME_SIZE];
    char local[UPDATE_PACKAGE_NAME_SIZE];
    UPDATE_GetPackageNames(&req, remote, local);
    EXPECT_STREQ(local, "/mnt/usb/Program.bin");
    char version[256] = {};
    char compat[1792] = {};
    ASSERT_EQ(UPDATE_GetPackageHead(UPDATE_TRANS_LOCAL, "", "admin", "pw", remote, "", version, compat, 0), 0);
    EXPECT_STREQ(version, "V9.01");
    EXPECT_EQ(ReadFile(testsupport::StateFile("calls/tftp")), tftpCalls);
    EXPECT_EQ(ReadFile(testsupport::StateFile("calls/ftpget")), ftpgetCalls);
    // Nothing was copied to the download path, and the next check shows the source file was not
    // altered.
    EXPECT_FALSE(Exists(UPDATE_PACKAGE_PATH));
    EXPECT_EQ(ReadFile("/mnt/usb/Program.bin"), header);
    EXPECT_TRUE(Contains(Log(), "open file:/mnt/usb/Program.bin\n"));
    // This file is outside dir_, so TearDown would leave it behind.
    unlink("/mnt/usb/Program.bin");
}

} // namespace
