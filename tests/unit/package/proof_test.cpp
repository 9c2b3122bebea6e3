// The one proof of a package on the recorder (its /tmp is a RAM file
// system): where the file may be named in place and where it is copied
// first, that the copy holds the proved bytes whatever happens to the
// original afterwards, and that names planted under the copy's path are
// never written through.
#include "package/proved_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "auth_fixture.h"
#include "package/auth.h"
#include "package/extract.h"

namespace {

using testsupport::Exists;

constexpr uid_t kNobody = 65534;

class ProofTest : public AuthTest {
protected:
    void SetUp() override
    {
        testsupport::RequireRecorder();
        AuthTest::SetUp();
        copy_ = dir_ + "/copy.bin";
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    int Prove(ProvedPackage* proved, const std::string& path)
    {
        return UPDATE_ProveFile(path.c_str(), copy_.c_str(), proved, Pub("ec").c_str());
    }
    std::string copy_;
};

TEST_F(ProofTest, InPlaceOnlyWhenRootsAndClosedInRamElseCopied)
{
    struct Case {
        const char* what;
        std::function<void(const std::string& pkg, const std::string& dir)> make;
        bool copied;
    } cases[] = {
        {"root's file in root's closed directory", [](auto&, auto&) {}, false},
        {"a second name beside it (the hand-over's)",
         [](auto& pkg, auto& dir) { ASSERT_EQ(link(pkg.c_str(), (dir + "/lnAll.bin").c_str()), 0); }, false},
        {"in a sticky directory open to all", [](auto&, auto& dir) { ASSERT_EQ(chmod(dir.c_str(), 01777), 0); },
         false},
        {"another user's file", [](auto& pkg, auto&) { ASSERT_EQ(chown(pkg.c_str(), kNobody, kNobody), 0); }, true},
        {"writable by others", [](auto& pkg, auto&) { ASSERT_EQ(chmod(pkg.c_str(), 0666), 0); }, true},
        {"writable by its group", [](auto& pkg, auto&) { ASSERT_EQ(chmod(pkg.c_str(), 0664), 0); }, true},
        {"in another user's directory", [](auto&, auto& dir) { ASSERT_EQ(chown(dir.c_str(), kNobody, 0), 0); }, true},
        {"in a directory open to all, not sticky", [](auto&, auto& dir) { ASSERT_EQ(chmod(dir.c_str(), 0777), 0); },
         true},
        {"a second name in another directory",
         [](auto& pkg, auto&) { ASSERT_EQ(link(pkg.c_str(), "/tmp/elsewhere.bin"), 0); }, true},
    };
    SignWithOpenssl("ec");
    const std::string bytes = ReadFile(pkg_);
    const std::string sig = ReadFile(sig_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir sub(dir_);
        ASSERT_EQ(chmod(sub.path().c_str(), 0755), 0);
        const std::string pkg = sub.Path("Program.bin");
        WriteFile(pkg, bytes);
        WriteFile(pkg + ".sig", sig);
        ASSERT_EQ(chmod(pkg.c_str(), 0644), 0);
        unlink(copy_.c_str());
        c.make(pkg, sub.path());

        ProvedPackage proved;
        ASSERT_EQ(Prove(&proved, pkg), 0);
        unlink("/tmp/elsewhere.bin");
        EXPECT_EQ(proved.copied, c.copied);
        EXPECT_EQ(proved.path, c.copied ? copy_ : pkg);
        EXPECT_EQ(proved.origin, pkg);
        EXPECT_EQ(proved.size, bytes.size());
        EXPECT_EQ(proved.hashes.crc, DATA_CRC);
        EXPECT_EQ(Exists(copy_), c.copied);
        if (!c.copied) continue;
        // The copy and its signature: root's, for root alone.
        for (const std::string& f : {copy_, copy_ + ".sig"}) {
            struct stat st {};
            ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
        }
        EXPECT_EQ(ReadFile(copy_), bytes);
        EXPECT_EQ(ReadFile(copy_ + ".sig"), sig);
    }
}

// What the package holds after its proof is what every later read sees:
// the header, the table, the carried updater, the path a child reads.
TEST_F(ProofTest, LaterReadsSeeTheProvedBytesWhenTheOriginalChanges)
{
    WriteFile(pkg_, "VERSION-A" + std::string(HEADER_BYTES - 9, 'h') + "123456789");
    SignWithOpenssl("ec");
    ASSERT_EQ(chown(pkg_.c_str(), kNobody, kNobody), 0);
    ProvedPackage proved;
    ASSERT_EQ(Prove(&proved, pkg_), 0);
    ASSERT_TRUE(proved.copied);
    // The other user rewrites the file in place, then puts another in its stead.
    WriteFile(pkg_, "VERSION-B" + std::string(HEADER_BYTES - 9, 'h') + "987654321");
    ASSERT_EQ(rename(sig_.c_str(), (dir_ + "/moved").c_str()), 0);
    WriteFile(dir_ + "/other", "VERSION-C");
    ASSERT_EQ(rename((dir_ + "/other").c_str(), pkg_.c_str()), 0);

    char version[UPDATE_VERSION_FIELD_SIZE];
    std::vector<char> compat(UPDATE_COMPAT_FIELD_SIZE);
    ASSERT_EQ(UPDATE_ReadProvedHead(proved, version, compat.data()), 0);
    EXPECT_EQ(std::string(version, 9), "VERSION-A");
    EXPECT_EQ(ReadFile(proved.path).substr(HEADER_BYTES), "123456789");
    const std::string out = dir_ + "/sub.bin";
    ASSERT_EQ(UPDATE_UnpackSubImageAt(proved.fd.get(), HEADER_BYTES, 9, out.c_str()), 0);
    EXPECT_EQ(ReadFile(out), "123456789");
}

TEST_F(ProofTest, NamesPlantedAtTheCopyAreReplacedNeverFollowed)
{
    SignWithOpenssl("ec");
    ASSERT_EQ(chmod(pkg_.c_str(), 0666), 0);
    const std::string target = dir_ + "/target";
    WriteFile(target, "kept");
    for (const std::string& planted : {copy_, copy_ + ".sig"}) {
        SCOPED_TRACE(planted);
        unlink(copy_.c_str());
        unlink((copy_ + ".sig").c_str());
        ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
        ProvedPackage proved;
        ASSERT_EQ(Prove(&proved, pkg_), 0);
        EXPECT_EQ(ReadFile(target), "kept");
        struct stat st {};
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
}

TEST_F(ProofTest, RefusalsReadNothingAndLinksAndOddFilesAreNotOpened)
{
    // No signature: refused before a byte of the package is read.
    unsigned passes = UPDATE_PackagePassCount();
    ProvedPackage proved;
    EXPECT_EQ(Prove(&proved, pkg_), UPDATE_SIGNATURE_REFUSED);
    EXPECT_EQ(UPDATE_PackagePassCount(), passes);
    EXPECT_FALSE(proved.fd);

    // A wrong signature over a copied package: the copy does not stay in RAM.
    SignWithOpenssl("ec-other");
    ASSERT_EQ(chmod(pkg_.c_str(), 0666), 0);
    EXPECT_EQ(Prove(&proved, pkg_), UPDATE_SIGNATURE_REFUSED);
    EXPECT_FALSE(proved.fd);
    EXPECT_FALSE(Exists(copy_));
    EXPECT_FALSE(Exists(copy_ + ".sig"));

    SignWithOpenssl("ec");
    const std::string link = dir_ + "/link.bin";
    ASSERT_EQ(symlink(pkg_.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(sig_.c_str(), (link + ".sig").c_str()), 0);
    EXPECT_EQ(Prove(&proved, link), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(Prove(&proved, dir_), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(Prove(&proved, dir_ + "/absent.bin"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(Exists(copy_));
}

// A package on a disk can answer a second read differently: always copied.
TEST_F(ProofTest, APackageOutsideRamIsCopied)
{
    testsupport::TempDir disk(UPDATE_BINARY_DIR);
    ASSERT_FALSE(disk.path().empty());
    struct statfs fs {};
    ASSERT_EQ(statfs(disk.path().c_str(), &fs), 0);
    unsigned long type = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    if (type == UPDATE_TMPFS_MAGIC || type == UPDATE_RAMFS_MAGIC) GTEST_SKIP() << "the build tree lies in RAM";
    ASSERT_EQ(chmod(disk.path().c_str(), 0755), 0);
    const std::string pkg = disk.Path("Program.bin");
    WriteFile(pkg, ReadFile(pkg_));
    SignWithOpenssl("ec");
    WriteFile(pkg + ".sig", ReadFile(sig_));
    ProvedPackage proved;
    ASSERT_EQ(Prove(&proved, pkg), 0);
    EXPECT_TRUE(proved.copied);
    EXPECT_EQ(proved.path, copy_);
}

} // namespace
