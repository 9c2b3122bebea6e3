#include "package/auth.h"
#include "package/trust.h"
#include "package/proved_package.h"

#include "auth_fixture.h"

#include <cstring>

namespace {

// The fingerprint a vendor computes: SHA-256 of openssl's DER of the key.
std::string OpensslFingerprint(const std::string& pub, const std::string& dir)
{
    std::string der = dir + "/fp.der";
    std::string err = dir + "/fp.err";
    EXPECT_EQ(UPDATE_RunArgv({"openssl", "pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der}, nullptr,
                             nullptr, err.c_str()),
              0)
        << ReadFile(err);
    std::string bytes = ReadFile(der);
    unsigned char digest[UPDATE_SHA256_SIZE];
    EXPECT_TRUE(UPDATE_Sha256(bytes.data(), bytes.size(), digest));
    return UPDATE_Sha256Hex(digest);
}

class TrustTest : public AuthTest {
protected:
    void SetUp() override
    {
        AuthTest::SetUp();
        store_ = dir_ + "/trust";
        fs::create_directories(store_ + "/keys");
        single_ = dir_ + "/package-key.pem";
    }
    void TrustKey(const std::string& name) { fs::copy_file(Pub(name), store_ + "/keys/" + name + ".pem"); }
    void SetSingle(const std::string& name) { fs::copy_file(Pub(name), single_, fs::copy_options::overwrite_existing); }
    void Revoke(const std::string& line)
    {
        std::string old = fs::exists(store_ + "/revoked-keys") ? ReadFile(store_ + "/revoked-keys") : "";
        WriteFile(store_ + "/revoked-keys", old + line + "\n");
    }
    UpdateTrustVerdict Verify(time_t now = time(nullptr))
    {
        std::string bytes = ReadFile(sig_);
        std::vector<unsigned char> sig(bytes.begin(), bytes.end());
        std::string data = ReadFile(pkg_);
        unsigned char sha[UPDATE_SHA256_SIZE];
        EXPECT_TRUE(UPDATE_Sha256(data.data(), data.size(), sha));
        UpdateTrustVerdict verdict;
        int rc = UPDATE_VerifyTrusted(sig, sha, UpdateTrust{single_, store_}, &verdict, now);
        EXPECT_EQ(rc, verdict.ok() ? 0 : UPDATE_SIGNATURE_REFUSED);
        return verdict;
    }
    std::string store_;
    std::string single_;
};

TEST_F(TrustTest, FingerprintIsTheSha256OfOpensslsDer)
{
    for (const char* name : {"ec", "rsa2048"}) {
        UpdatePkKey key;
        ASSERT_EQ(mbedtls_pk_parse_public_keyfile(key.get(), Pub(name).c_str()), 0);
        EXPECT_EQ(UPDATE_KeyFingerprint(*key.get()), OpensslFingerprint(Pub(name), dir_)) << name;
    }
}

struct RawCase {
    const char* what;
    std::function<void()> arrange;
    const char* signer;
    UpdateTrustReason reason;
    std::string detail; // a part of the verdict's text
};

TEST_F(TrustTest, RawSignaturesByTheSingleKeyOrTheKeysFolder)
{
    std::vector<RawCase> cases = {
        {"single key alone", [&] { SetSingle("ec"); }, "ec", UpdateTrustReason::None, "key " + single_},
        {"single key alone, other signer: the refusal of old", [&] { SetSingle("ec"); }, "ec-other",
         UpdateTrustReason::Mismatch, single_},
        {"a key of the folder beside the single key",
         [&] {
             SetSingle("ec");
             TrustKey("rsa2048");
         },
         "rsa2048", UpdateTrustReason::None, "key " + store_ + "/keys/rsa2048.pem"},
        {"the folder without a single key", [&] { TrustKey("ec-other"); }, "ec-other", UpdateTrustReason::None,
         "keys/ec-other.pem"},
        {"signer trusted nowhere",
         [&] {
             SetSingle("ec");
             TrustKey("rsa2048");
         },
         "ec-other", UpdateTrustReason::UnknownSigner, "none of 2 trusted keys"},
        {"a weak key of the folder is no trusted key", [&] { TrustKey("rsa1024"); TrustKey("ec"); }, "rsa1024",
         UpdateTrustReason::UnknownSigner, "none of 1 trusted keys"},
        {"revoked key of the folder",
         [&] {
             SetSingle("ec");
             TrustKey("ec-other");
             Revoke("# leaked on the build server\n" + OpensslFingerprint(Pub("ec-other"), dir_) + "  # it");
         },
         "ec-other", UpdateTrustReason::Revoked, "keys/ec-other.pem"},
        {"revoked single key, fingerprint in capitals",
         [&] {
             SetSingle("ec");
             std::string fp = OpensslFingerprint(Pub("ec"), dir_);
             for (char& c : fp) c = static_cast<char>(toupper(c));
             Revoke(fp);
         },
         "ec", UpdateTrustReason::Revoked, "key " + single_},
        {"revoked-keys with a line that is no fingerprint",
         [&] {
             SetSingle("ec");
             Revoke(OpensslFingerprint(Pub("ec-other"), dir_));
             Revoke("abc");
         },
         "ec", UpdateTrustReason::BadStore, "revoked-keys line 2 is no SHA-256 fingerprint"},
        {"no single key and an empty store", nullptr, "ec", UpdateTrustReason::NoTrust,
         "package key " + single_ + " missing"},
        {"single key unusable, whatever the folder holds",
         [&] {
             SetSingle("rsa1024");
             TrustKey("ec");
         },
         "ec", UpdateTrustReason::NoTrust, "is an RSA key of 1024 bits"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store_);
        fs::create_directories(store_ + "/keys");
        fs::remove(single_);
        if (c.arrange) c.arrange();
        SignWithOpenssl(c.signer);
        UpdateTrustVerdict v = Verify();
        EXPECT_EQ(v.reason, c.reason) << UPDATE_TrustReasonName(v.reason) << ": " << v.detail;
        EXPECT_NE(v.detail.find(c.detail), std::string::npos) << v.detail;
    }
}

// The key path that tests and update-pack pass stands for that key alone;
// the build's own path for the device's whole store.
TEST_F(TrustTest, AKeyPathNamesThatKeyAloneAndTheBuildsPathTheStore)
{
    UpdateTrust other = UPDATE_TrustForKey(single_.c_str());
    EXPECT_EQ(other.keyFile, single_);
    EXPECT_EQ(other.dir, "");
    UpdateTrust device = UPDATE_TrustForKey(UPDATE_PACKAGE_KEY);
    EXPECT_EQ(device.keyFile, UPDATE_PACKAGE_KEY);
    EXPECT_EQ(device.dir, UPDATE_TRUST_DIR);
    EXPECT_EQ(UPDATE_TrustForKey(nullptr).keyFile, "");
}

// The refusal is one line in the log, naming its reason; the proof leaves
// nothing of the package behind.
TEST_F(TrustTest, ProofLogsOneLineWithTheReason)
{
    SetSingle("ec");
    TrustKey("ec-other");
    Revoke(OpensslFingerprint(Pub("ec-other"), dir_));
    SignWithOpenssl("ec-other");
    TakeLog();
    ProvedPackage proved;
    std::string copy = dir_ + "/copy.bin";
    EXPECT_EQ(UPDATE_ProveFile(pkg_.c_str(), copy.c_str(), &proved, UpdateTrust{single_, store_}), -4);
    // The copy's note may come first; one line refuses.
    std::vector<std::string> log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("refused") != std::string::npos; }),
              1);
    log.erase(log.begin(), log.end() - 1);
    EXPECT_NE(log[0].find("package signature " + sig_ + " refused (revoked: key " + store_ + "/keys/ec-other.pem"),
              std::string::npos)
        << log[0];
    EXPECT_NE(log[0].find(", package refused."), std::string::npos) << log[0];
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(copy + ".sig"));
    EXPECT_FALSE(proved.fd);
}

} // namespace
