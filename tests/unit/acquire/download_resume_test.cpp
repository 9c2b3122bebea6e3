// Stalled transfers: resumed from the bytes received so far, or given up.
// The stall limit is shortened to one second here; one test of its own
// waits for the real 30 seconds.
#include <thread>

#include "download_fixture.h"

namespace {

using testsupport::Contains;

constexpr long kShortStall = 1;
constexpr size_t kPackageSize = 1000000;

TEST_F(DownloadTest, StallAtSixtyPercentShowsThenResumesFromTheBytesReceived)
{
    Serve("Program.bin", kPackageSize);
    testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
    testsupport::FaultyHttp server(root_, {"--stall-after", "600000"});
    int iRet = -100;
    std::thread worker([&] { iRet = UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall); });

    // What the user interfaces see while the server is silent.
    std::string stat;
    std::string rate;
    testsupport::WaitUntil(
        [&] {
            stat = Stat();
            rate = Rate();
            return stat == "Stat:0,DownladRate:60" && rate == "30";
        },
        10);
    worker.join();
    EXPECT_EQ(stat, "Stat:0,DownladRate:60");
    EXPECT_EQ(rate, "30");

    ASSERT_EQ(iRet, 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    std::vector<std::string> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /Program.bin range=-");
    EXPECT_EQ(requests[1], "GET /Program.bin range=bytes=600000-");
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "Http breakpoint transmission fails. err is 28/200\n"));
    EXPECT_TRUE(Contains(log, "Http breakpoint transmission fails. err is 0/206\n"));
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
    EXPECT_EQ(testsupport::ReadFile(UPDATE_SIGNATURE_PATH), "sig");
}

TEST_F(DownloadTest, StallBeforeAnyByteEndsTheDownload)
{
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--stall-after", "0"});
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall), 4);
    ExpectFailedDownloadLeftovers("stall before any byte");
    EXPECT_EQ(server.Requests().size(), 1u);
    std::string log = Log();
    EXPECT_TRUE(Contains(log, "Download failed err is[4]"));
    EXPECT_TRUE(Contains(log, "Fail to call curl_easy_perform, err:28"));
}

TEST_F(DownloadTest, ResumeAnsweredFromTheWrongOffsetIsRefused)
{
    // A server that ignores or shifts the range would splice wrong bytes
    // into the package; the download fails instead.
    for (const char* fault : {"--ignore-range", "--mangle-range"}) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        testsupport::FaultyHttp server(root_, {"--stall-after", "300000", fault});
        EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall), 4) << fault;
        ExpectFailedDownloadLeftovers(fault);
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 2u) << fault;
        EXPECT_EQ(requests[1], "GET /Program.bin range=bytes=300000-");
        // libcurl's own check of the answered range.
        EXPECT_TRUE(Contains(Log(), "Fail to call curl_easy_perform, err:33")) << fault;
    }
}

TEST_F(DownloadTest, ShortLastAttemptOfALargePackageStillCompletes)
{
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--stall-after", std::to_string(kPackageSize - 5000)});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    EXPECT_EQ(UPDATE_GetDownloadStat().state, UPDATE_DOWNLOAD_OK);
}

} // namespace
