// The one pass over a package for checking: the hashes taken in file order,
// and their reuse within the process while the file stays the same.
#include "base/owners.h"
#include "front/process_state.h"
#include "package/format.h"
#include "package/package_hashes.h"
#include "package_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

namespace {

// Checks that package hashes agree whether they are streamed through UpdatePackageHasher, read
// from a descriptor by UPDATE_HashPackage or kept from an earlier pass. Reference works out the
// expected pair from bytes in memory: the CRC over what follows the header, the SHA-256 over the
// whole package. The fixture's Hash returns the hashes together with the number of passes they
// took, which is how a test tells a reused result from a fresh read. What is kept belongs to the
// process, so SetUp resets that state before each test.
PackageHashes Reference(const Bytes& b)
{
    PackageHashes h;
    // The guard keeps the subtraction from wrapping round when the package is shorter than its
    // header.
    if (b.size() > UPDATE_HEADER_SIZE)
        h.crc = UPDATE_PackageCrcStep(b.data() + UPDATE_HEADER_SIZE, b.size() - UPDATE_HEADER_SIZE, 0xFFFFFFFFu);
    EXPECT_TRUE(UPDATE_Sha256(b.data(), b.size(), h.sha256));
    return h;
}

::testing::AssertionResult Same(const PackageHashes& a, const PackageHashes& b)
{
    // The failure text travels with the result, so EXPECT_TRUE(Same(...)) prints both CRCs. The
    // digests are compared only once the CRCs agree.
    if (a.crc != b.crc) return ::testing::AssertionFailure() << "crc " << a.crc << " != " << b.crc;
    if (memcmp(a.sha256, b.sha256, UPDATE_SHA256_SIZE) != 0) return ::testing::AssertionFailure() << "sha256 differs";
    return ::testing::AssertionSuccess();
}

TEST(PackageHasher, PiecesInFileOrderRestartsAndGaps)
{
    // 13065 bytes, a multiple of none of the piece sizes between 1 and the whole. Pieces of 1000
    // cross the header's end at 4096 in the fifth piece, pieces of 4096 end exactly on it, and
    // pieces of 5000 cross it in the first.
    const Bytes pkg = RandomBytes(3 * UPDATE_HEADER_SIZE + 777, 21);
    const PackageHashes want = Reference(pkg);
    // Pieces that end before, at and across the end of the header.
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{4096}, size_t{5000}, pkg.size()}) {
        UpdatePackageHasher h;
        // The minimum trims the last piece: with pieces of 5000 the offsets are 0, 5000 and 10000,
        // and the last one carries 3065 bytes.
        for (size_t at = 0; at < pkg.size(); at += piece)
            ASSERT_TRUE(h.Take(at, pkg.data() + at, std::min(piece, pkg.size() - at)));
        PackageHashes got;
        ASSERT_TRUE(h.Finish(&got));
        EXPECT_TRUE(Same(got, want)) << piece;
        EXPECT_EQ(h.length(), pkg.size());
    }
    {
        // A transfer begun anew from byte 0 forgets the first attempt.
        const Bytes other = RandomBytes(9000, 22);
        UpdatePackageHasher h;
        ASSERT_TRUE(h.Take(0, other.data(), other.size()));
        // The first attempt and these 6000 bytes both run past the header's end, so the CRC has to
        // start over as well as the digest. The next piece must follow at 6000, not at the 9000
        // reached before.
        ASSERT_TRUE(h.Take(0, pkg.data(), 6000));
        ASSERT_TRUE(h.Take(6000, pkg.data() + 6000, pkg.size() - 6000));
        PackageHashes got;
        ASSERT_TRUE(h.Finish(&got));
        EXPECT_TRUE(Same(got, want));
    }
    // Bytes missing, repeated, or written at an unknown place.
    std::function<void(UpdatePackageHasher&)> spoilers[] = {
        [&](UpdatePackageHasher& h) { h.Take(0, pkg.data(), 100), h.Take(101, pkg.data() + 101, 100); },
        [&](UpdatePackageHasher& h) { h.Take(0, pkg.data(), 100), h.Take(50, pkg.data() + 50, 100); },
        [&](UpdatePackageHasher& h) { h.Take(0, pkg.data(), 100), h.Spoil(), h.Take(100, pkg.data() + 100, 10); },
    };
    // The results of Take are ignored here on purpose of the check: the hasher has to remember the
    // break until Finish. In the third case the last piece does continue at the right offset, so
    // Spoil alone must be enough to refuse.
    for (auto& spoil : spoilers) {
        UpdatePackageHasher h;
        spoil(h);
        PackageHashes got;
        EXPECT_FALSE(h.Finish(&got));
    }
}

class KeptHashesTest : public PackageTest {
protected:
    void SetUp() override
    {
        PackageTest::SetUp();
        UPDATE_ResetProcessState();
        path_ = Path("Program.bin");
        // The size is above twice UPDATE_CRC_BUFFER_SIZE, so the byte at UPDATE_CRC_BUFFER_SIZE +
        // 9, which a later test rewrites, lies well inside the file.
        pkg_ = RandomBytes(2 * UPDATE_CRC_BUFFER_SIZE + 4321, 5);
        WriteBytes(path_, pkg_);
    }
    // UPDATE_HashPackage of the file as it is now, and the reads it took.
    PackageHashes Hash(unsigned* passes)
    {
        // The counter runs on for the whole process, so only the difference across the call says
        // anything.
        unsigned before = UPDATE_PackagePassCount();
        // The path is opened anew on each call, so a file renamed over it or made again is the one
        // that gets hashed.
        UniqueFd fd(open(path_.c_str(), O_RDONLY));
        PackageHashes h;
        EXPECT_EQ(UPDATE_HashPackage(fd.get(), &h.crc, h.sha256), 0);
        *passes = UPDATE_PackagePassCount() - before;
        return h;
    }
    std::string path_;
    // The bytes path_ should hold. A test that changes the file changes this copy too, which keeps
    // Reference(pkg_) the right expectation.
    Bytes pkg_;
};

// Equal hashes alone would also come from a second read, so the pass count is the evidence of
// reuse: 1 for the first check, 0 for the second.
TEST_F(KeptHashesTest, LaterChecksOfTheSameFileTakeTheFirstPass)
{
    unsigned passes = 0;
    EXPECT_TRUE(Same(Hash(&passes), Reference(pkg_)));
    EXPECT_EQ(passes, 1u);
    EXPECT_TRUE(Same(Hash(&passes), Reference(pkg_)));
    EXPECT_EQ(passes, 0u);
    // The installation's CRC step, through another descriptor and path.
    ASSERT_EQ(symlink(path_.c_str(), Path("link.bin").c_str()), 0);
    // Taken before both CRC checks, so the refused one must do without a read as well.
    unsigned before = UPDATE_PackagePassCount();
    EXPECT_EQ(UPDATE_CheckPackageCrc(Reference(pkg_).crc, Path("link.bin").c_str()), 0);
    EXPECT_EQ(UPDATE_CheckPackageCrc(Reference(pkg_).crc + 1, path_.c_str()), -1);
    EXPECT_EQ(UPDATE_PackagePassCount(), before);
    // The log line gives the expected CRC first and the counted one second, both in decimal.
    EXPECT_NE(Log().find("Read head crc: " + std::to_string(Reference(pkg_).crc + 1) +
                         ", count file crc: " + std::to_string(Reference(pkg_).crc) + "."),
              std::string::npos);
}

// Each change, however it keeps size and times, makes the next check read.
TEST_F(KeptHashesTest, AnyChangeOfTheFileMakesTheNextCheckRead)
{
    // Each change edits the file and the bytes it is handed in the same way. Those bytes are pkg_
    // itself, so the cases build on one another, and each starts from what the one before it left.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
    } cases[] = {
        {"one byte rewritten in place, times put back",
         [&](Bytes& b) {
             // The times have to be read before the write, which moves the modification time.
             // utimensat can put back the access and modification times but not the change time.
             struct stat st {};
             ASSERT_EQ(stat(path_.c_str(), &st), 0);
             b[UPDATE_CRC_BUFFER_SIZE + 9] ^= 0x40;
             int fd = open(path_.c_str(), O_WRONLY);
             ASSERT_EQ(pwrite(fd, &b[UPDATE_CRC_BUFFER_SIZE + 9], 1, UPDATE_CRC_BUFFER_SIZE + 9), 1);
             close(fd);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
         }},
        {"rewritten whole with the same size", [&](Bytes& b) {
             b[5000] ^= 1;
             WriteBytes(path_, b);
         }},
        {"header byte changed (the digest covers it)", [&](Bytes& b) {
             b[10] ^= 1;
             WriteBytes(path_, b);
         }},
        {"another file renamed over it", [&](Bytes& b) {
             // The rename puts a different file of the same size under the old path.
             b[7] ^= 1;
             WriteBytes(Path("new.bin"), b);
             ASSERT_EQ(rename(Path("new.bin").c_str(), path_.c_str()), 0);
         }},
        {"removed and made anew", [&](Bytes& b) {
             // A file system may give the new file the inode number of the removed one, so that
             // number alone need not show the change.
             b[b.size() - 1] ^= 1;
             ASSERT_EQ(unlink(path_.c_str()), 0);
             WriteBytes(path_, b);
         }},
        {"cut short", [&](Bytes& b) {
             // The copy shrinks first, because the new length of the file is taken from it.
             b.resize(b.size() - 1);
             ASSERT_EQ(truncate(path_.c_str(), static_cast<off_t>(b.size())), 0);
         }},
    };
    for (const Case& c : cases) {
        unsigned passes = 0;
        Hash(&passes);
        // Only this second count matters: it must be 0, which proves that a result was being kept
        // just before the change.
        Hash(&passes);
        ASSERT_EQ(passes, 0u) << c.what;
        c.change(pkg_);
        EXPECT_TRUE(Same(Hash(&passes), Reference(pkg_))) << c.what;
        EXPECT_EQ(passes, 1u) << c.what;
    }
}

TEST_F(KeptHashesTest, OnlyTheFileOfThePassIsTaken)
{
    unsigned passes = 0;
    Hash(&passes);
    const Bytes other = RandomBytes(pkg_.size(), 6); // same size, another file
    WriteBytes(Path("other.bin"), other);
    UniqueFd fd(open(Path("other.bin").c_str(), O_RDONLY));
    PackageHashes h;
    ASSERT_EQ(UPDATE_HashPackage(fd.get(), &h.crc, h.sha256), 0);
    EXPECT_TRUE(Same(h, Reference(other)));
    // The pass over the other file replaced what was kept.
    Hash(&passes);
    // One pass here shows that a single result is kept: path_ was hashed at the start of the test,
    // but the other file has since taken its place.
    EXPECT_EQ(passes, 1u);
    // A CRC-only pass keeps nothing; a forgotten result is read again.
    UPDATE_ForgetPackageHashes();
    UniqueFd again(open(path_.c_str(), O_RDONLY));
    uint32_t crc = 0;
    unsigned before = UPDATE_PackagePassCount();
    ASSERT_EQ(UPDATE_CountPackageCrc(again.get(), &crc), 0);
    EXPECT_EQ(crc, Reference(pkg_).crc);
    Hash(&passes);
    // One pass for the CRC alone and one for Hash. Had the CRC pass kept its result, the
    // difference would be 1.
    EXPECT_EQ(UPDATE_PackagePassCount() - before, 2u);
}

TEST_F(KeptHashesTest, WrittenHashesAreKeptOnlyForTheBytesTheyCover)
{
    UpdatePackageHasher all;
    ASSERT_TRUE(all.Take(0, pkg_.data(), pkg_.size()));
    ASSERT_TRUE(UPDATE_KeepWrittenPackageHashes(path_.c_str(), &all));
    unsigned passes = 0;
    EXPECT_TRUE(Same(Hash(&passes), Reference(pkg_)));
    // No pass at all: the hashes fed from memory stand in for reading the file.
    EXPECT_EQ(passes, 0u);

    UpdatePackageHasher part; // the file holds more than was hashed
    ASSERT_TRUE(part.Take(0, pkg_.data(), pkg_.size() - 1));
    EXPECT_FALSE(UPDATE_KeepWrittenPackageHashes(path_.c_str(), &part));
    UpdatePackageHasher spoiled;
    spoiled.Take(0, pkg_.data(), 10);
    // Bytes 10 to 19 are missing, yet the last piece ends where the file ends, so the gap itself
    // must lead to the refusal.
    spoiled.Take(20, pkg_.data() + 20, pkg_.size() - 20);
    EXPECT_FALSE(UPDATE_KeepWrittenPackageHashes(path_.c_str(), &spoiled));
    EXPECT_TRUE(Same(Hash(&passes), Reference(pkg_)));
    // The refusals also drop what was kept from the complete hasher, so the file is read once
    // more.
    EXPECT_EQ(passes, 1u);
}

// The inotify descriptors open in this process.
int WatchesOpen()
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With the error code, an entry that can't be read as a link gives an empty path and isn't
        // counted, instead of throwing.
        if (std::filesystem::read_symlink(e.path(), ec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

// In a child of its own: the switch holds for the rest of the process.
TEST_F(KeptHashesTest, AProcessThatKeepsNothingWatchesNothing)
{
    // Both the exit status and the line on stderr must match. The two passes of 1 show that the
    // second check reads again, and _exit leaves the child without running destructors or exit
    // handlers.
    EXPECT_EXIT(
        {
            unsigned passes = 0;
            Hash(&passes);
            bool watchedBefore = WatchesOpen() == 1;
            UPDATE_KeepNoPackageHashes();
            unsigned first = 0;
            unsigned second = 0;
            bool same = Same(Hash(&first), Reference(pkg_)) && Same(Hash(&second), Reference(pkg_));
            bool none = WatchesOpen() == 0;
            fprintf(stderr, "watched before %d, passes %u %u, watches after %d\n", watchedBefore, first, second,
                    WatchesOpen());
            _exit(watchedBefore && same && first == 1 && second == 1 && none ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "watched before 1, passes 1 1, watches after 0");
}

} // namespace
