// A -mycloud package's CRC and SHA-256 come from the bytes as the download
// writes them: the checks after the download take them and read nothing.
#include "../acquire/download_fixture.h"

#include "base/owners.h"
#include "package/format.h"
#include "package/package_hashes.h"

#include <fcntl.h>

#include <cstring>

namespace {

constexpr long kShortStall = 1;
constexpr size_t kPackageSize = 1000000;

class ArrivalTest : public DownloadTest {
protected:
    void SetUp() override
    {
        DownloadTest::SetUp();
        Serve("Program.bin", kPackageSize);
        testsupport::WriteFile(root_ + "/Program.bin.sig", "sig");
        std::string served = testsupport::Pattern(0, kPackageSize);
        const auto* p = reinterpret_cast<const unsigned char*>(served.data());
        want_.crc = UPDATE_PackageCrcStep(p + UPDATE_HEADER_SIZE, kPackageSize - UPDATE_HEADER_SIZE, 0xFFFFFFFFu);
        ASSERT_TRUE(UPDATE_Sha256(p, kPackageSize, want_.sha256));
    }
    // The checks after the download, and the reads of the package they took.
    unsigned Check()
    {
        unsigned before = UPDATE_PackagePassCount();
        UniqueFd fd(open(UPDATE_PACKAGE_PATH, O_RDONLY));
        PackageHashes got;
        EXPECT_EQ(UPDATE_HashPackage(fd.get(), &got.crc, got.sha256), 0);
        EXPECT_EQ(got.crc, want_.crc);
        EXPECT_EQ(memcmp(got.sha256, want_.sha256, UPDATE_SHA256_SIZE), 0);
        EXPECT_EQ(UPDATE_CheckPackageCrc(want_.crc, UPDATE_PACKAGE_PATH), 0);
        return UPDATE_PackagePassCount() - before;
    }
    PackageHashes want_;
};

TEST_F(ArrivalTest, WholeDownloadIsCheckedWithoutReadingIt)
{
    testsupport::FaultyHttp server(root_, {});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 0) << Log();
    EXPECT_EQ(Check(), 0u);
}

// A resumed attempt appends in order: the hashes go on over it.
TEST_F(ArrivalTest, ResumedDownloadIsCheckedWithoutReadingIt)
{
    testsupport::FaultyHttp server(root_, {"--stall-after", "600000"});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str(), kShortStall), 0) << Log();
    ASSERT_GE(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1], "GET /Program.bin range=bytes=600000-");
    EXPECT_TRUE(testsupport::HoldsPattern(UPDATE_PACKAGE_PATH, kPackageSize));
    EXPECT_EQ(Check(), 0u);
}

// A package left from before is read once, and then taken as read.
TEST_F(ArrivalTest, PackageAlreadyThereIsReadOnce)
{
    testsupport::WritePatternFile(UPDATE_PACKAGE_PATH, kPackageSize);
    testsupport::FaultyHttp server(root_, {});
    ASSERT_EQ(UPDATE_WebDownload(server.Url("/Program.bin").c_str()), 0);
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(Check(), 1u);
    EXPECT_EQ(Check(), 0u);
}

} // namespace
