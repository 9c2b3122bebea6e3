/*
 * Checks package signatures with real keys: the openssl command makes keys and signatures, and the
 * check then judges good, altered and unusable inputs. The keys lie in a directory shared by a
 * suite, while each test gets its own directory with a package, a signature path beside it and an
 * open log. The usual path is to sign, let the check run, and take the log, so that the verdict (0
 * or -4) and the one record behind it are judged together. Records that earlier steps may have
 * left have to be taken first, or the count of one would not hold.
 */
#include "package/auth.h"

#include "front/log.h"
#include "front/runner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <mbedtls/sha256.h>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a failure message that quotes openssl's
// errors works even when none were written.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream closes on return, so the whole text is in the file before the check or an openssl
// process reads it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Keys are made once for all tests: RSA key generation is the slow part.
class AuthTest : public ::testing::Test {
protected:
    // Runs once per suite, and AuthKeyKindTest inherits it: s_keys then names a new directory with
    // new keys, after the previous suite has removed its own.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/authkeysXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_keys = tmpl;
        MakeKey("ec", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        MakeKey("ec-other", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
        MakeKey("ec384", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"});
        MakeKey("rsa2048", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
        MakeKey("rsa1024", {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024"});
    }
    static void TearDownTestSuite() { fs::remove_all(s_keys); }

    // Makes the private key first and derives the public one from it. A failed first step leaves
    // this function only, so SetUpTestSuite still goes on to the next key.
    static void MakeKey(const std::string& name, std::vector<std::string> opts)
    {
        std::string priv = s_keys + "/" + name + ".pem";
        std::string err = s_keys + "/openssl.err";
        std::vector<std::string> gen = {"openssl", "genpkey"};
        gen.insert(gen.end(), opts.begin(), opts.end());
        gen.insert(gen.end(), {"-out", priv});
        ASSERT_EQ(UPDATE_RunArgv(gen, nullptr, nullptr, err.c_str()), 0) << ReadText(err);
        ASSERT_EQ(UPDATE_RunArgv({"openssl", "pkey", "-in", priv, "-pubout", "-out", Pub(name)}, nullptr, nullptr,
                                 err.c_str()),
                  0)
            << ReadText(err);
    }
    static std::string Priv(const std::string& name) { return s_keys + "/" + name + ".pem"; }
    static std::string Pub(const std::string& name) { return s_keys + "/" + name + ".pub.pem"; }

    void SetUp() override
    {
        char tmpl[] = "/tmp/authtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pkg_ = dir_ + "/Program.bin";
        sig_ = pkg_ + ".sig";
        // A header-sized block, then data: enough to touch header and data bytes.
        std::string data(UPDATE_HEADER_BYTES, 'h');
        // Since 7 is odd, the bytes repeat only after 256 steps: i = 37 gives 259, stored as 3.
        // With the header block the package has 4096 + 5000 = 9096 bytes.
        for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
        WriteText(pkg_, data);
        UPDATE_OpenLogAt((dir_ + "/update.log").c_str());
    }
    void TearDown() override
    {
        UPDATE_CloseLog();
        fs::remove_all(dir_);
    }

    // Signs the package as it stands now and replaces an earlier signature at sig_, so a change to
    // the package has to come afterwards if it is to break the match.
    void SignWithOpenssl(const std::string& keyName)
    {
        std::string err = dir_ + "/openssl.err";
        ASSERT_EQ(UPDATE_RunArgv({"openssl", "dgst", "-sha256", "-sign", Priv(keyName), "-out", sig_, pkg_}, nullptr,
                                 nullptr, err.c_str()),
                  0)
            << ReadText(err);
    }
    // The log records written since the last call.
    std::vector<std::string> TakeLog()
    {
        // Closing first puts every record into the file before it is read. The file is then
        // removed and opened anew, which keeps a record from being returned twice.
        UPDATE_CloseLog();
        std::string path = dir_ + "/update.log";
        std::stringstream ss(ReadText(path));
        fs::remove(path);
        UPDATE_OpenLogAt(path.c_str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(ss, line);) lines.push_back(line);
        return lines;
    }
    // Changes the lowest bit of one byte, so a second call with the same offset restores the
    // package. The offset must lie inside the file.
    void FlipByte(size_t offset)
    {
        std::fstream f(pkg_, std::ios::binary | std::ios::in | std::ios::out);
        f.seekg(static_cast<std::streamoff>(offset));
        char c = 0;
        f.get(c);
        // The read moved the position on by one, and a stream used both ways needs a seek between
        // reading and writing.
        f.seekp(static_cast<std::streamoff>(offset));
        f.put(static_cast<char>(c ^ 0x01));
    }

    static constexpr size_t UPDATE_HEADER_BYTES = 4096;
    static inline std::string s_keys;
    std::string dir_;
    std::string pkg_;
    std::string sig_;
};

// The parameter is a key name from SetUpTestSuite, which Priv and Pub turn into the two paths of
// one pair.
class AuthKeyKindTest : public AuthTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(AuthKeyKindTest, OpensslSignatureHoldsAndAnyChangedByteFails)
{
    SignWithOpenssl(GetParam());
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), 0);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("verified"), std::string::npos) << log[0];

    // With 9096 bytes the offsets reach from the first byte to 9095, with 4095 and 4096 on either
    // side of the border between header and data.
    size_t size = fs::file_size(pkg_);
    // Header bytes are not covered by the CRC; the signature covers them all.
    for (size_t offset : {size_t{0}, size_t{255}, size_t{2048}, size_t{2052}, size_t{4095}, size_t{4096}, size - 1}) {
        FlipByte(offset);
        EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), -4) << "offset " << offset;
        log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("package signature " + sig_ + " does not match"), std::string::npos) << log[0];
        // Puts the byte back, so that each round tests one changed byte, and the check after the
        // loop can show that the old signature still holds.
        FlipByte(offset);
    }
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), Pub(GetParam()).c_str()), 0);
}

TEST_P(AuthKeyKindTest, DigestVariantChecksTheGivenDigest)
{
    SignWithOpenssl(GetParam());
    std::string content = ReadText(pkg_);
    unsigned char sha[32];
    // The last argument, 0, selects SHA-256 rather than SHA-224, which matches the digest openssl
    // signed.
    ASSERT_EQ(mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(content.data()), content.size(), sha, 0), 0);
    EXPECT_EQ(UPDATE_CheckPackageSignatureDigest(pkg_.c_str(), sha, Pub(GetParam()).c_str()), 0);
    // The file is not read again: a digest of other bytes fails on the same file.
    sha[31] ^= 1;
    EXPECT_EQ(UPDATE_CheckPackageSignatureDigest(pkg_.c_str(), sha, Pub(GetParam()).c_str()), -4);
}

// Only key kinds that the check accepts belong here; P-384 and RSA-1024 are among the refusals
// below.
INSTANTIATE_TEST_SUITE_P(Keys, AuthKeyKindTest, ::testing::Values("ec", "rsa2048"));

// A null arrange leaves the good signature untouched, so the refusal then comes from the key
// alone.
struct Refusal {
    const char* what;
    std::function<void()> arrange; // runs after a good P-256 signature is in place
    std::string key;               // the public key handed to the check
    std::string message;           // what the one logged line must say
};

TEST_F(AuthTest, EachRefusalLogsOneLineNamingItsCause)
{
    // Keeps the signature and appends zero bytes up to size. That must not be less than the
    // present length, or the unsigned subtraction wraps. Sizes 4096 and 4097 lie on either side of
    // the limit: the first is read and fails to match, the second is refused for its size.
    auto padSignature = [this](size_t size) {
        std::string s = ReadText(sig_);
        WriteText(sig_, s + std::string(size - s.size(), '\0'));
    };
    std::string junkKey = dir_ + "/junk.pem";
    std::vector<Refusal> cases = {
        {"missing key", nullptr, dir_ + "/none.pem", "package key " + dir_ + "/none.pem missing"},
        {"key not PEM", [&] { WriteText(junkKey, "junk"); }, junkKey, "package key " + junkKey + " unreadable"},
        {"private key where the public one belongs", nullptr, Priv("ec"), "unreadable (no PEM public key)"},
        {"missing signature", [this] { fs::remove(sig_); }, Pub("ec"), "package signature " + sig_ + " missing"},
        {"signature by another key", [this] { SignWithOpenssl("ec-other"); }, Pub("ec"), "does not match"},
        {"oversized signature, valid bytes first", [&] { padSignature(4097); }, Pub("ec"),
         "too large (4097 bytes, at most 4096)"},
        {"signature of exactly 4096 bytes is read and checked", [&] { padSignature(4096); }, Pub("ec"),
         "does not match"},
        {"signature is a FIFO",
         [this] {
             // mkfifo fails on an existing path, so the signature goes first. A plain open of a
             // pipe without a writer would wait forever, so this case also shows that the check
             // returns.
             fs::remove(sig_);
             ASSERT_EQ(mkfifo(sig_.c_str(), 0600), 0);
         },
         Pub("ec"), "package signature " + sig_ + " unreadable"},
        {"RSA-1024 key with its own signature", [this] { SignWithOpenssl("rsa1024"); }, Pub("rsa1024"),
         "is an RSA key of 1024 bits (at least 2048 wanted)"},
        {"P-384 key with its own signature", [this] { SignWithOpenssl("ec384"); }, Pub("ec384"),
         "not on curve P-256"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round starts from a fresh good signature, so the arrangement is the only thing that
        // can spoil it. The log is emptied after the arrangement, leaving just the check's own
        // record to count.
        SignWithOpenssl("ec");
        if (c.arrange) c.arrange();
        TakeLog();
        EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), c.key.c_str()), -4);
        std::vector<std::string> log = TakeLog();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(c.message), std::string::npos) << log[0];
        // Needed after the FIFO case above all: the next openssl run would open the pipe for
        // writing and wait for a reader.
        fs::remove(sig_);
    }
}

TEST_F(AuthTest, CannotBeSwitchedOffAndDefaultsToTheBuiltInKey)
{
    SignWithOpenssl("ec");
    // Neither a null nor an empty key path may turn the check off, even with a good signature in
    // place.
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), nullptr), -4);
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str(), ""), -4);
    TakeLog();
    // The record expected below says that the built-in key is missing, which can only be tested
    // where it is. The two refusals above have been checked by then.
    if (access(UPDATE_PACKAGE_KEY, F_OK) == 0) GTEST_SKIP() << UPDATE_PACKAGE_KEY << " exists on this machine";
    EXPECT_EQ(UPDATE_CheckPackageSignature(pkg_.c_str()), -4);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(std::string("package key ") + UPDATE_PACKAGE_KEY + " missing"), std::string::npos);
}

// Nothing is signed here, so absent.bin has no signature beside it either; the test asks only that
// the single record contains that name.
TEST_F(AuthTest, UnreadablePackageIsRefused)
{
    EXPECT_EQ(UPDATE_CheckPackageSignature((dir_ + "/absent.bin").c_str(), Pub("ec").c_str()), -4);
    std::vector<std::string> log = TakeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("absent.bin"), std::string::npos);
}

} // namespace
