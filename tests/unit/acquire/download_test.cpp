// The -mycloud download against nginx (HTTP, HTTPS with the device's CA
// store) and the fault-injecting server, without stalls.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download_fixture.h"

namespace {

using testsupport::Contains;
using testsupport::Exists;
using testsupport::ReadFile;

constexpr size_t kPackageSize = 2 * 1024 * 1024 + 5;
constexpr const char* kDeviceCaBundle = "/etc/ssl/certs/ca-certificates.crt";

class NginxDownloadTest : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        work_ = testsupport::MakeTempDir();
        ASSERT_EQ(system(("sh " + testsupport::ServersDir() + "/make_test_ca.sh " + work_).c_str()), 0);
        // Trusted the way a device trusts: its system CA bundle.
        std::ofstream(kDeviceCaBundle, std::ios::app) << ReadFile(work_ + "/ca.pem");
        nginx_ = std::make_unique<testsupport::Process>(
            std::vector<std::string>{"sh", testsupport::ServersDir() + "/start_nginx.sh", work_, root_, work_},
            work_ + "/nginx.out");
        for (int port : {80, 443, 8443}) {
            ASSERT_TRUE(testsupport::WaitForTcpPort(port, 10)) << port << ReadFile(work_ + "/nginx.out")
                                                           << ReadFile(work_ + "/error.log");
        }
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.sig", "http signature");
    }
    void TearDown() override
    {
        nginx_.reset();
        testsupport::RemoveTree(work_);
        DownloadTest::TearDown();
    }
    std::string work_;
    std::unique_ptr<testsupport::Process> nginx_;
};

TEST_F(NginxDownloadTest, FullHttpDownloadThenInstallationRatesMerge)
{
    ASSERT_EQ(UPDATE_WebDownload("http://127.0.0.1/Program.bin"), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), "http signature");
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
    EXPECT_EQ(Rate(), "50");
    EXPECT_EQ(UPDATE_GetDownloadStat().state, UPDATE_DOWNLOAD_OK);

    UPDATE_SetRate(20);
    EXPECT_EQ(Rate(), "60");
    UPDATE_SetRate(100);
    EXPECT_EQ(Rate(), "100");
    EXPECT_EQ(UPDATE_GetProgress().percent, 100);
}

TEST_F(NginxDownloadTest, HttpsNeedsACertificateTheDeviceTrusts)
{
    ASSERT_EQ(UPDATE_WebDownload("https://127.0.0.1/Program.bin"), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), "http signature");

    Clean();
    EXPECT_EQ(UPDATE_WebDownload("https://127.0.0.1:8443/Program.bin"), 4);
    ExpectFailedDownloadLeftovers("untrusted certificate");
    EXPECT_FALSE(Exists(UPDATE_SIGNATURE_PATH));
    EXPECT_TRUE(Contains(Log(), "Fail to call curl_easy_perform, err:60"));
}

TEST_F(NginxDownloadTest, MycloudTransferDownloadsToTheLocalPackagePath)
{
    UpdateRequest req{};
    req.TransType = UPDATE_TRANS_MYCLOUD;
    char remote[UPDATE_PACKAGE_NAME_SIZE];
    char local[UPDATE_PACKAGE_NAME_SIZE];
    UPDATE_GetPackageNames(&req, remote, local);
    char version[256] = {};
    char compat[1792] = {};
    ASSERT_EQ(UPDATE_GetPackageHead(UPDATE_TRANS_MYCLOUD, "", "admin", "", remote, "http://127.0.0.1/Program.bin",
                                    version, compat, 0),
              0);
    EXPECT_TRUE(testsupport::HoldsPattern(local, kPackageSize));
    EXPECT_EQ(std::string(compat, 16), testsupport::Pattern(256, 16));

    Clean();
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_GetPackageHead(UPDATE_TRANS_MYCLOUD, "", "admin", "", remote, "http://127.0.0.1/none.bin",
                                    version, compat, 0),
              2);
    std::string console = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(console, "download version failed.\nGet remote bin file failed.\nGet remote bin file failed.\n"));
}

TEST_F(DownloadTest, ExistingPackageSkipsTheDownload)
{
    testsupport::FaultyHttp server(root_, {});
    testsupport::WriteFile(UPDATE_PACKAGE_PATH, "kept from an earlier run");
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 0);
    EXPECT_EQ(ReadFile(UPDATE_PACKAGE_PATH), "kept from an earlier run");
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_PATH));
}

TEST_F(DownloadTest, ErrorAnswersAreNoPackage)
{
    struct Case {
        std::vector<std::string> options;
        const char* breakpoint;
    };
    const Case cases[] = {
        {{"--status", "404"}, "err is 0/404"},
        {{"--status", "503"}, "err is 0/503"},
        // An error page longer than any minimum is still no package.
        {{"--status", "404", "--status-body", "20000"}, "err is 0/404"},
    };
    for (const Case& c : cases) {
        Clean();
        testsupport::FaultyHttp server(root_, c.options);
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 2) << c.breakpoint;
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Contains(console, std::string("Http breakpoint transmission fails. ") + c.breakpoint + "\n"))
            << console;
        EXPECT_TRUE(Contains(console, "Download failed err is[2]\n"));
        EXPECT_TRUE(Contains(console, "File too small, maybe no file on website.\n"));
        EXPECT_EQ(Rate(), "101");
        EXPECT_EQ(UPDATE_GetProgress().errorCode, -1);
        EXPECT_FALSE(Exists(UPDATE_DOWNLOAD_STAT_PATH));
        EXPECT_FALSE(Exists(UPDATE_SIGNATURE_PATH));
    }
}

TEST_F(DownloadTest, AnswerWithoutLengthCountsAsTooSmall)
{
    Serve("Program.bin", 200000);
    testsupport::FaultyHttp server(root_, {"--no-length"});
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 2);
    EXPECT_TRUE(Contains(Log(), "File too small, maybe no file on website."));
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, 200000)); // left in place
    EXPECT_EQ(Rate(), "101");
}

TEST_F(DownloadTest, CutConnectionFailsWithoutResume)
{
    Serve("Program.bin", 500000);
    testsupport::FaultyHttp server(root_, {"--cut-after", "200000"});
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 4);
    ExpectFailedDownloadLeftovers("cut");
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(Contains(Log(), "Fail to call curl_easy_perform, err:18"));
}

TEST_F(DownloadTest, RedirectIsFollowed)
{
    Serve("Program.bin", 300000);
    testsupport::FaultyHttp server(root_, {"--redirect", "/Program.bin"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/latest").c_str()), 0);
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, 300000));
}

TEST_F(DownloadTest, OnlyWebAddressesAreFetched)
{
    testsupport::WriteFile("/var/secret", "not for the network");
    EXPECT_EQ(UPDATE_WebDownload("file:///var/secret"), 4);
    ExpectFailedDownloadLeftovers("file address");

    Clean();
    testsupport::FaultyHttp server(root_, {"--redirect", "file:///var/secret"});
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/latest").c_str()), 4);
    ExpectFailedDownloadLeftovers("redirect to a file");
}

TEST_F(DownloadTest, CredentialsAndTokensStayOutOfTheLog)
{
    Serve("Program.bin", 300000);
    testsupport::FaultyHttp server(root_, {});
    std::string url = "http://fwuser:s3cr3t@127.0.0.1:" + std::to_string(server.port()) + "/Program.bin?token=t0k3n";
    testing::internal::CaptureStdout();
    ASSERT_EQ(UPDATE_WebDownload(url.c_str()), 0);
    std::string console = testing::internal::GetCapturedStdout();
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], "GET /Program.bin.sig?token=t0k3n range=-");
    EXPECT_FALSE(Exists(UPDATE_SIGNATURE_PATH)); // the server has none
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "no signature file at http://******@127.0.0.1:" + std::to_string(server.port()) +
                                  "/Program.bin.sig?******"))
        << log;
    for (const char* secret : {"s3cr3t", "t0k3n", "fwuser"}) {
        EXPECT_FALSE(Contains(log, secret)) << secret;
        EXPECT_FALSE(Contains(console, secret)) << secret;
    }
}

TEST_F(DownloadTest, SignatureIsKeptUpToItsLimitAndRefusedBeyond)
{
    Serve("Program.bin", 300000);
    testsupport::FaultyHttp server(root_, {});
    const std::string sigUrl = server.Url("/Program.bin.sig");
    for (size_t size : {UPDATE_SIGNATURE_MAX_SIZE, UPDATE_SIGNATURE_MAX_SIZE + 1, size_t{200000}}) {
        Clean();
        ClearLog();
        testsupport::WriteFile(root_ + "/Program.bin.sig", std::string(size, 's'));
        ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 0) << size;
        std::string log = Log();
        if (size <= UPDATE_SIGNATURE_MAX_SIZE) {
            EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH).size(), size);
        } else {
            EXPECT_FALSE(Exists(UPDATE_SIGNATURE_PATH)) << size;
            EXPECT_TRUE(Contains(log, "signature at " + sigUrl + " larger than 4096 bytes, refused\n")) << log;
        }
    }
}

TEST_F(DownloadTest, FinalStateWaitsForAReaderToReleaseTheLock)
{
    Serve("Program.bin", 300000);
    testsupport::FaultyHttp server(root_, {});
    // A user interface reads the statistics and holds the lock throughout:
    // every progress line is skipped, the final one must not be.
    testsupport::WriteFile(UPDATE_DOWNLOAD_STAT_PATH, "");
    int reader = open(UPDATE_DOWNLOAD_STAT_PATH, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(flock(reader, LOCK_SH), 0);
    int iRet = -100;
    std::thread worker([&] { iRet = UPDATE_WebDownload(server.Url("/Program.bin").c_str()); });
    bool waited = testsupport::WaitUntil(
        [] { return Contains(ReadFile(UPDATE_LOG_PATH), "waiting for the lock of /tmp/download_stat.log"); }, 10);
    close(reader);
    worker.join();
    EXPECT_TRUE(waited) << ReadFile(UPDATE_LOG_PATH);
    ASSERT_EQ(iRet, 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
    EXPECT_EQ(Rate(), "50");
    UPDATE_SetRate(100);
    EXPECT_EQ(Rate(), "100");
}

} // namespace
