// A package republished on the server while it is downloaded: resumed
// attempts name the version their bytes are of (If-Range), another version
// is fetched again from 0 with its own signature, at most twice, and the
// signature is kept only with the body it signs.
#include <algorithm>
#include <string>
#include <vector>

#include "download_fixture.h"

namespace {

using testsupport::Contains;
using testsupport::ReadFile;

constexpr size_t kPackageSize = 1000000;
constexpr long kPause = 100;

class PackageVersionTest : public DownloadTest {
protected:
    // The old pair under the package's names, the new one beside them.
    void ServeTwoVersions()
    {
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.new", NewPackage());
        testsupport::WriteFile(root_ + "/Program.bin.sig", "old signature");
        testsupport::WriteFile(root_ + "/Program.bin.sig.new", "new signature");
    }
    static std::string NewPackage() { return testsupport::Pattern(7, kPackageSize); }
    static std::vector<std::string> WithNewVersion(std::vector<std::string> options)
    {
        options.insert(options.end(),
                       {"--publish", "Program.bin.new:Program.bin", "--publish", "Program.bin.sig.new:Program.bin.sig"});
        return options;
    }
};

TEST_F(PackageVersionTest, ChangedPackageIsFetchedAgainFromZeroWithItsOwnSignature)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        const char* kind; // the validator the resume names
    };
    const Case cases[] = {
        {"ETag, republished mid-answer", {"--etag", "--last-modified", "--republish-after", "100000"}, "ETag"},
        {"Last-Modified alone, republished mid-answer", {"--last-modified", "--republish-after", "100000"},
         "Last-Modified"},
        {"ETag, republished at the cut", {"--etag", "--republish-at-cut"}, "ETag"},
        // A weak ETag cannot serve If-Range: the date does.
        {"weak ETag and Last-Modified", {"--weak-etag", "--last-modified", "--republish-at-cut"}, "Last-Modified"},
        // The 206 of the new version is told by its ETag.
        {"ETag, If-Range dropped on the way", {"--etag", "--republish-at-cut", "--ignore-if-range"}, "ETag"},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        ServeTwoVersions();
        std::vector<std::string> options = {"--cut-after", "300000", "--cut-times", "1"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        testsupport::FaultyHttp server(root_, WithNewVersion(options));
        ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 0)
            << c.what << "\n" << Log();
        // The new package whole, never the old head with the new tail.
        EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_PATH) == NewPackage()) << c.what;
        EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), "new signature") << c.what;
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 5u) << c.what;
        EXPECT_EQ(requests[0], "GET /Program.bin range=-") << c.what;
        const std::string resume = "GET /Program.bin range=bytes=300000- if-range=";
        EXPECT_EQ(requests[1].rfind(resume, 0), 0u) << c.what << ": " << requests[1];
        const std::string named = requests[1].substr(std::min(resume.size(), requests[1].size()));
        if (std::string(c.kind) == "ETag") {
            EXPECT_EQ(named.substr(0, 1), "\"") << c.what << ": " << requests[1];
        } else {
            EXPECT_EQ(named.size() > 4 ? named.substr(named.size() - 4) : named, " GMT") << c.what << ": " << requests[1];
        }
        EXPECT_EQ(requests[2], "GET /Program.bin range=-") << c.what;
        EXPECT_EQ(requests[3], "GET /Program.bin.sig range=-") << c.what;
        EXPECT_EQ(requests[4], "HEAD /Program.bin range=-") << c.what;
        EXPECT_TRUE(Contains(Log(), std::string("package changed on the server (") + c.kind +
                                        "), downloaded again from 0, restart 1 of 2\n"))
            << c.what << "\n" << Log();
        EXPECT_EQ(Stat(), "Stat:0,DownladRate:100,Restart:1") << c.what;
        EXPECT_EQ(Rate(), "50") << c.what;
    }
}

TEST_F(PackageVersionTest, SignatureRepublishedBetweenBodyAndSignatureStartsOverOnce)
{
    // The pair is republished just before the old body's last bytes go out:
    // the signature that follows is the new one, and the version check after
    // it shows that the body is not.
    ServeTwoVersions();
    testsupport::FaultyHttp server(root_, WithNewVersion({"--etag", "--republish-after-body"}));
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 0) << Log();
    EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_PATH) == NewPackage());
    EXPECT_EQ(ReadFile(UPDATE_SIGNATURE_PATH), "new signature");
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /Program.bin range=-", "GET /Program.bin.sig range=-",
                                                            "HEAD /Program.bin range=-", "GET /Program.bin range=-",
                                                            "GET /Program.bin.sig range=-",
                                                            "HEAD /Program.bin range=-"}));
    EXPECT_TRUE(Contains(Log(), "package changed on the server (ETag) while its signature was fetched, downloaded "
                                "again from 0, restart 1 of 2\n"))
        << Log();
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100,Restart:1");
}

TEST_F(PackageVersionTest, PackageChangingOnEveryAttemptFailsAfterTwoRestarts)
{
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::vector<std::string> requests; // the first download's, repeated three times
    };
    const Case cases[] = {
        // Each answer's version is replaced after its first 100000 bytes,
        // and each is cut at 300000: the resume shows the change.
        {"mid-body",
         {"--cut-after", "300000", "--republish-after", "100000"},
         {"GET /Program.bin range=-", "GET /Program.bin range=bytes=300000- if-range=\""}},
        // Replaced before each body's last bytes: the check after the
        // signature shows the change.
        {"between body and signature",
         {"--republish-after-body"},
         {"GET /Program.bin range=-", "GET /Program.bin.sig range=-", "HEAD /Program.bin range=-"}},
    };
    for (const Case& c : cases) {
        Clean();
        ClearLog();
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
        std::vector<std::string> options = {"--etag", "--republish-times", "9"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        testsupport::FaultyHttp server(root_, options);
        EXPECT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 4)
            << c.what << "\n" << Log();
        ExpectFailedDownloadLeftovers(c.what);
        EXPECT_FALSE(testsupport::Exists(UPDATE_SIGNATURE_PATH)) << c.what;
        std::vector<std::string> requests = server.Requests();
        ASSERT_EQ(requests.size(), 3 * c.requests.size()) << c.what;
        for (size_t i = 0; i < requests.size(); ++i) {
            const std::string& want = c.requests[i % c.requests.size()];
            EXPECT_EQ(requests[i].rfind(want, 0), 0u) << c.what << ": " << requests[i];
        }
        std::string log = Log();
        EXPECT_TRUE(Contains(log, "restart 2 of 2\n")) << c.what;
        EXPECT_TRUE(Contains(log, "package at the address changed again after 2 restarts, download stopped\n"))
            << c.what << "\n" << log;
        EXPECT_TRUE(Contains(log, "Download failed err is[4]")) << c.what;
    }
}

TEST_F(PackageVersionTest, ServerWithoutValidatorsIsResumedAsBefore)
{
    // Nothing to tell versions by: the rest is asked for without If-Range,
    // and the signature check is left to tell the splice.
    ServeTwoVersions();
    testsupport::FaultyHttp server(root_,
                                   WithNewVersion({"--cut-after", "300000", "--cut-times", "1", "--republish-at-cut"}));
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), UPDATE_LOW_SPEED_TIME, kPause), 0) << Log();
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"GET /Program.bin range=-", "GET /Program.bin range=bytes=300000-",
                                                            "GET /Program.bin.sig range=-"}));
    EXPECT_TRUE(ReadFile(UPDATE_PACKAGE_PATH) ==
                testsupport::Pattern(0, 300000) + NewPackage().substr(300000));
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:100");
}

} // namespace
