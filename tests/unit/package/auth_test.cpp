/*
 * Checks the package signature calls against signatures that the openssl command line makes with
 * the fixture's keys. A test signs pkg_ into sig_, may then damage the package, signature or key
 * path, and compares both the return code and the log records with what it expects. TakeLog
 * empties the log as it reads it, so tests drain it before a call whose records they count. Later
 * tests cover the combined CRC and signature check, then the proof that hands its hashes to a
 * callback.
 */
#include "package/auth.h"
#include "package/proved_package.h"

#include "auth_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>


namespace {

class AuthKeyKindTest : public AuthTest, public ::testing::WithParamInterface<const char*> {};

// The loop changes one byte at a time and expects -4 with a single log record, which shows the
// signature is checked against the whole file. The valid checks before and after show that the
// changed byte alone caused each refusal.
TEST_P(AuthKeyKindTest, OpensslSignatureHoldsAndAnyChangedByteFails)
{
    SignWithOpenssl(GetParam());
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), 0);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("verified"), std::string::npos) << log[0];

    // The size is 4096 + 9 = 4105, so offsets 4095 and 4096 sit on either side of the border
    // between header block and data, and size - 1 is 4104, the last digit.
    size_t size = fs::file_size(pkg_);
    // Header bytes are not covered by the CRC; the signature covers them all.
    for (size_t offset : {size_t{0}, size_t{255}, size_t{2048}, size_t{2052}, size_t{4095}, size_t{4096}, size - 1}) {
        FlipByte(offset);
        EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), -4) << "offset " << offset;
        log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("package signature " + sig_ + " does not match"), std::string::npos) << log[0];
        // Flipping the same bit twice restores the byte, so each round starts from the signed
        // package and differs from it in one place.
        FlipByte(offset);
    }
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), 0);
}

TEST_P(AuthKeyKindTest, DigestVariantChecksTheGivenDigest)
{
    SignWithOpenssl(GetParam());
    // SHA-256 of the fixture's package (4096 'h', then "123456789"), computed
    // once with Python's hashlib.
    ASSERT_EQ(ReadFile(pkg_), std::string(HEADER_BYTES, 'h') + "123456789");
    // This constant is tied to the exact fixture contents; the assertion above stops the test if
    // those change, before a stale digest could look like a signature failure.
    unsigned char sha[32] = {0xde, 0x92, 0x03, 0xf9, 0x9d, 0xc8, 0xd3, 0x7e, 0x75, 0x3e, 0xa4, 0x46, 0x89, 0x0f, 0x32, 0xae,
                             0xeb, 0xb1, 0xc1, 0xc5, 0x73, 0xd2, 0xa5, 0xb4, 0x18, 0x7f, 0xb1, 0x7a, 0x72, 0xe4, 0xbc, 0xc1};
    EXPECT_EQ(UPDATE_CheckPackageSignatureDigest(pkg_.c_str(), sha, Pub(GetParam()).c_str()), 0);
    // The file is not read again: a digest of other bytes fails on the same file.
    sha[31] ^= 1;
    EXPECT_EQ(UPDATE_CheckPackageSignatureDigest(pkg_.c_str(), sha, Pub(GetParam()).c_str()), -4);
}

// The strings are key names passed to Priv and Pub, so each must be one that TestKeys generates.
INSTANTIATE_TEST_SUITE_P(Keys, AuthKeyKindTest, ::testing::Values("ec", "rsa2048"));

struct Refusal {
    const char* what;
    // May be empty, when the key path alone causes the refusal; the loop tests it before calling.
    std::function<void()> arrange; // runs after a good P-256 signature is in place
    std::string key;               // the public key handed to the check
    std::string message;           // what the one logged line must say
};

TEST_F(AuthTest, EachRefusalLogsOneLineNamingItsCause)
{
    // Appends zero bytes until the file holds size bytes. The size must not be below the
    // signature's own length, because the unsigned subtraction would wrap.
    auto padSignature = [this](size_t size) {
        std::string s = ReadFile(sig_);
        WriteFile(sig_, s + std::string(size - s.size(), '\0'));
    };
    std::string junkKey = dir_ + "/junk.pem";
    std::vector<Refusal> cases = {
        {"missing key", nullptr, dir_ + "/none.pem", "package key " + dir_ + "/none.pem missing"},
        {"key not PEM", [&] { WriteFile(junkKey, "junk"); }, junkKey, "package key " + junkKey + " unreadable"},
        {"private key where the public one belongs", nullptr, Priv("ec"), "unreadable (no PEM public key)"},
        {"missing signature", [this] { fs::remove(sig_); }, Pub("ec"), "package signature " + sig_ + " missing"},
        {"signature by another key", [this] { SignWithOpenssl("ec-other"); }, Pub("ec"), "does not match"},
        {"oversized signature, valid bytes first", [&] { padSignature(4097); }, Pub("ec"),
         "too large (4097 bytes, at most 4096)"},
        {"signature of exactly 4096 bytes is read and checked", [&] { padSignature(4096); }, Pub("ec"),
         "does not match"},
        {"signature is a FIFO",
         [this] {
             // mkfifo fails on an existing path, so the good signature goes first. No process
             // writes to the pipe, so a check that waited for data would hang here instead of
             // returning -4.
             fs::remove(sig_);
             ASSERT_EQ(mkfifo(sig_.c_str(), 0600), 0);
         },
         Pub("ec"), "package signature " + sig_ + " unreadable"},
        {"RSA-1024 key with its own signature", [this] { SignWithOpenssl("rsa1024"); }, Pub("rsa1024"),
         "is an RSA key of 1024 bits (at least 2048 wanted)"},
        {"RSA-2047 key with its own signature", [this] { SignWithOpenssl("rsa2047"); }, Pub("rsa2047"),
         "is an RSA key of 2047 bits (at least 2048 wanted)"},
        {"P-384 key with its own signature", [this] { SignWithOpenssl("ec384"); }, Pub("ec384"),
         "not on curve P-256"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round begins with a valid signature, so a case's arrange step and key path are the
        // only reasons for its refusal. Cases that sign with another key overwrite this one.
        SignWithOpenssl("ec");
        if (c.arrange) c.arrange();
        TakeLog();
        EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), c.key.c_str()), -4);
        std::vector<std::string> log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(c.message), std::string::npos) << log[0];
        // After the FIFO case the path is still a pipe; left there, the next signing would open it
        // for writing with no reader and block.
        fs::remove(sig_);
    }
}

// A null or empty key path must refuse with -4 rather than skip the check. Leaving the argument
// out selects UPDATE_PACKAGE_KEY, seen from the path named in the log.
TEST_F(AuthTest, CannotBeSwitchedOffAndDefaultsToTheBuiltInKey)
{
    SignWithOpenssl("ec");
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), nullptr), -4);
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), ""), -4);
    TakeLog();
    // The last part expects the built-in key to be missing, so it can't run where that file is
    // installed. The null and empty cases above have already run by then.
    if (access(UPDATE_PACKAGE_KEY, F_OK) == 0) GTEST_SKIP() << UPDATE_PACKAGE_KEY << " exists on this machine";
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str()), -4);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(std::string("package key ") + UPDATE_PACKAGE_KEY + " missing"), std::string::npos);
}

TEST_F(AuthTest, UnreadablePackageIsRefused)
{
    // The key is good here, so the refusal must come from the package path, where neither the
    // package nor a signature exists.
    EXPECT_EQ(UPDATE_CheckPackageSignature((dir_ + "/absent.bin").c_str(), Pub("ec").c_str()), -4);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("absent.bin"), std::string::npos);
}

struct CombinedCase {
    const char* what;
    uint32_t expectedCrc;
    const char* signer; // nullptr: no signature
    // 0 when both hold, -1 when only the CRC differs, -4 when the signature isn't proved, whatever
    // the CRC.
    int result;
    std::vector<std::string> messages; // in the log, in this order
};

TEST_F(AuthTest, CrcAndSignatureInOneRead)
{
    const std::string crcLine = "Read head crc: 58124007, count file crc: 58124007.";
    std::vector<CombinedCase> cases = {
        {"both hold", DATA_CRC, "ec", 0, {"verified", crcLine}},
        {"CRC differs", 1, "ec", -1, {"verified", "Read head crc: 1, count file crc: 58124007."}},
        // The expected CRC is only as good as the header the signature vouches
        // for: without the proof no CRC is compared, nor even read.
        {"signature by another key", DATA_CRC, "ec-other", -4, {"does not match"}},
        {"no signature and CRC differs", 1, nullptr, -4, {"signature " + sig_ + " missing"}},
    };
    for (const CombinedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that isn't there is no error, so this also works after a case that had
        // no signature.
        fs::remove(sig_);
        if (c.signer != nullptr) SignWithOpenssl(c.signer);
        TakeLog();
        EXPECT_EQ(UPDATE_CheckPackageCrcAndSignature(c.expectedCrc, pkg_.c_str(), Pub("ec").c_str()), c.result);
        std::vector<std::string> log = TakeLog();
        // Equal counts matter as much as the texts: the -4 cases list one message, so a CRC record
        // after a failed signature would fail the test.
        ASSERT_EQ(log.size(), c.messages.size());
        for (size_t i = 0; i < log.size(); ++i) EXPECT_NE(log[i].find(c.messages[i]), std::string::npos) << log[i];
    }

    std::string absent = dir_ + "/absent.bin";
    // An absent package gives -1 here, while UPDATE_CheckPackageSignature gives -4 for the same
    // path.
    EXPECT_EQ(UPDATE_CheckPackageCrcAndSignature(DATA_CRC, absent.c_str(), Pub("ec").c_str()), -1);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("open file " + absent + " failed!"), std::string::npos);
}

// update-pack's proof, from the descriptor alone: the hashes come out of the
// one read before the key or the signature is looked at, so the CRC is
// reported whatever the signature's verdict and ahead of its line.
TEST_F(AuthTest, DescriptorProofHandsOverTheHashesBeforeAnyVerdict)
{
    struct Case {
        const char* what;
        const char* signer; // nullptr: no signature
        std::string key;
        int result;
    } cases[] = {
        {"signature holds", "ec", Pub("ec"), 0},
        {"signature by another key", "ec-other", Pub("ec"), -4},
        {"no signature", nullptr, Pub("ec"), -4},
        {"missing key", "ec", dir_ + "/none.pem", -4},
    };
    // The reference hashes come from a separate pass over the package, which stays unchanged
    // through all the cases; only signature and key vary.
    PackageHashes want;
    {
        UniqueFd fd(open(pkg_.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        ASSERT_EQ(UPDATE_HashPackage(fd.get(), &want.crc, want.sha256), 0);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(sig_);
        if (c.signer != nullptr) SignWithOpenssl(c.signer);
        TakeLog();
        int calls = 0;
        // Starts at 1 so that a callback that never ran can't pass for one that found an empty
        // log.
        size_t loggedBefore = 1;
        ProvedPackage proved;
        int rc = UPDATE_ProveFile(pkg_.c_str(), nullptr, &proved, c.key.c_str(), [&](const PackageHashes& h) {
            ++calls;
            // Counts what was logged between the drain before the call and this moment; zero means
            // no verdict had been written yet.
            loggedBefore = TakeLog().size();
            EXPECT_EQ(h.crc, want.crc);
            EXPECT_EQ(memcmp(h.sha256, want.sha256, sizeof want.sha256), 0);
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(loggedBefore, 0u);
        EXPECT_EQ(proved.copied, false);
    }
}

} // namespace
