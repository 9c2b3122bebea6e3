// The download's size limit: a package may take the room of /tmp less the
// margin, whether the server announces its length or not, across resumed
// attempts. /tmp is a small RAM file system here, as on the device, so a
// download that ignored the limit would stop only at a full /tmp.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "download_fixture.h"

namespace {

using testsupport::Contains;

constexpr size_t kMiB = 1024 * 1024;
constexpr const char* kTmpSize = "size=80m";
constexpr long kShortStall = 1;
constexpr long kShortPause = 100;

class DownloadLimitTest : public DownloadTest {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        // The recorder's own /tmp made small rather than a new one mounted
        // over it: that would hide a source or build tree the recorder
        // shows under /tmp (a clone in /tmp), and the server with it.
        struct statvfs st {};
        ASSERT_EQ(statvfs("/tmp", &st), 0);
        size_ = "size=" + std::to_string(static_cast<unsigned long long>(st.f_blocks) * st.f_frsize);
        ASSERT_EQ(mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, kTmpSize), 0);
        mounted_ = true;
        DownloadTest::SetUp();
        // The served files stay out of the /tmp the download fills.
        files_ = testsupport::MakeTempDir("/var");
        ASSERT_FALSE(files_.empty());
    }
    void TearDown() override
    {
        testsupport::RemoveTree(files_);
        DownloadTest::TearDown();
        if (mounted_) mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_NOSUID | MS_NODEV, size_.c_str());
    }
    // The room the package may take: /tmp's free space less the margin.
    static double Room()
    {
        struct statvfs st {};
        if (statvfs("/tmp", &st) != 0) return -1;
        return static_cast<double>(st.f_bavail) * st.f_frsize - UPDATE_DOWNLOAD_TMP_MARGIN;
    }
    // room: as the test found it just before the download, which saw a few
    // more bytes of the server's files.
    void ExpectStoppedAtTheLimit(const std::string& what, double room)
    {
        ExpectFailedDownloadLeftovers(what);
        EXPECT_FALSE(testsupport::Exists(UPDATE_SIGNATURE_PATH)) << what;
        // libcurl counts what it received, up to one read past the bytes
        // written; /tmp never came near full.
        EXPECT_LT(UPDATE_GetDownloadStat().received, room + UPDATE_DOWNLOAD_TMP_MARGIN / 2) << what;
        std::string log = Log();
        const std::string lead = "]package larger than the ";
        size_t at = log.find(lead);
        ASSERT_NE(at, std::string::npos) << what << "\n" << log;
        size_t end = 0;
        double limit = std::stod(log.substr(at + lead.size()), &end);
        const std::string rest = " bytes /tmp can take, download stopped\n";
        EXPECT_EQ(log.substr(at + lead.size() + end, rest.size()), rest) << what;
        EXPECT_NEAR(limit, room, 64 * 1024) << what;
    }

    bool mounted_ = false;
    std::string size_; // /tmp's size before
    std::string files_;
};

TEST_F(DownloadLimitTest, PackageLargerThanTmpCanTakeEndsTheDownload)
{
    testsupport::WritePatternFile(files_ + "/Program.bin", 56 * kMiB);
    struct Case {
        const char* what;
        std::vector<std::string> options;
        bool refusedAtTheHeader; // the announced length alone ends it
    };
    const Case cases[] = {
        {"endless chunked body", {"--endless"}, false},
        {"100 GiB announced", {"--endless", "--length", "107374182400"}, true},
        {"package larger than the room", {}, true},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        double room = Room();
        testsupport::FaultyHttp server(files_, c.options);
        EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall, kShortPause), 4) << c.what;
        ExpectStoppedAtTheLimit(c.what, room);
        if (c.refusedAtTheHeader) {
            EXPECT_EQ(UPDATE_GetDownloadStat().received, 0) << c.what;
        }
        EXPECT_EQ(server.Requests().size(), 1u) << c.what;
    }
}

// An answer without a length that stalls is resumed; the second attempt
// alone would fit, the two together do not.
TEST_F(DownloadLimitTest, BytesOfEarlierAttemptsCount)
{
    testsupport::WritePatternFile(files_ + "/Program.bin", 56 * kMiB);
    double room = Room();
    testsupport::FaultyHttp server(files_, {"--no-length", "--stall-after", std::to_string(30 * kMiB)});
    EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall, kShortPause), 4);
    ExpectStoppedAtTheLimit("resumed past the limit", room);
    std::vector<std::string> requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1], "GET /Program.bin range=bytes=" + std::to_string(30 * kMiB) + "-");
}

// The limit given to each attempt is what is left of the room: a package
// that fits still completes after a cut.
TEST_F(DownloadLimitTest, PackageThatFitsIsResumedAndCompletes)
{
    const size_t size = 40 * kMiB;
    testsupport::WritePatternFile(files_ + "/Program.bin", size);
    ASSERT_GT(Room(), static_cast<double>(size));
    testsupport::FaultyHttp server(files_, {"--cut-after", std::to_string(20 * kMiB), "--cut-times", "1"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall, kShortPause), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, size));
    EXPECT_EQ(server.Requests().size(), 3u); // the package twice, then its signature
}

} // namespace
