// The one download test that waits for the real stall limit: the program's
// own 30 seconds below one byte per second, then the resume.
#include "download_fixture.h"

namespace {

constexpr size_t kPackageSize = 1000000;

TEST_F(DownloadTest, RealStallLimitResumesAndCompletes)
{
    Serve("Program.bin", kPackageSize);
    testsupport::FaultyHttp server(root_, {"--stall-after", "400000"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 0) << Log();
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    std::vector<std::string> requests = server.Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1], "GET /Program.bin range=bytes=400000-");
}

} // namespace
