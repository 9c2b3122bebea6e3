/*
 * Checks which signatures a package is accepted under, and which reason and text a refusal
 * carries, both for raw signatures by a bare key and for CMS signatures by a certificate chain. A
 * test lays out a trust store and a single key file in a temporary directory, signs with the
 * openssl program, then has Verify hash the package and ask UPDATE_VerifyTrusted for a verdict.
 * Store, signature and package are plain files, so they must be in place before Verify runs. The
 * CMS fixture builds on the raw one and takes its certificates and CRLs from a PKI made once per
 * process.
 */
#include "package/auth.h"
#include "package/trust.h"
#include "package/proved_package.h"

#include "auth_fixture.h"

#include <cstring>

namespace {

// The fingerprint a vendor computes: SHA-256 of openssl's DER of the key
// (of a PEM public key, or of the key in a certificate).
std::string OpensslFingerprint(std::string pub, const std::string& dir)
{
    // The scratch files have fixed names, so a second call in the same directory overwrites the
    // first one's. Failures are reported with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    std::string der = dir + "/fp.der";
    std::string err = dir + "/fp.err";
    // A certificate is first reduced to its public key in PEM form. From there both kinds of input
    // take the same path, so a key and a certificate holding that key give the same fingerprint.
    if (ReadFile(pub).find("BEGIN CERTIFICATE") != std::string::npos) {
        std::string key = dir + "/fp.pem";
        EXPECT_EQ(UPDATE_RunArgv({"openssl", "x509", "-in", pub, "-noout", "-pubkey", "-out", key}, nullptr, nullptr,
                                 err.c_str()),
                  0)
            << ReadFile(err);
        pub = key;
    }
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
    // The store starts with an empty keys folder, and single_ is just a path: until SetSingle
    // copies a key there, the device has no single key.
    void SetUp() override
    {
        AuthTest::SetUp();
        store_ = dir_ + "/trust";
        fs::create_directories(store_ + "/keys");
        single_ = dir_ + "/package-key.pem";
    }
    // The copy does not overwrite: fs::copy_file throws if the name is already there, so a key can
    // be added once per fresh store. SetSingle does overwrite and may be called again.
    void TrustKey(const std::string& name) { fs::copy_file(Pub(name), store_ + "/keys/" + name + ".pem"); }
    void SetSingle(const std::string& name) { fs::copy_file(Pub(name), single_, fs::copy_options::overwrite_existing); }
    // Adds to what the file already holds, so the order of calls sets the line numbers that a
    // verdict reports. The argument may itself span several lines.
    void Revoke(const std::string& line)
    {
        std::string old = fs::exists(store_ + "/revoked-keys") ? ReadFile(store_ + "/revoked-keys") : "";
        WriteFile(store_ + "/revoked-keys", old + line + "\n");
    }
    // Reads signature and package afresh on each call, so a test may change either file in
    // between. It also holds the return code to the verdict: 0 when the verdict is ok,
    // UPDATE_SIGNATURE_REFUSED otherwise. The default clock is evaluated at each call, not once.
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

// The expected value comes from the openssl program, not from the code under test, and covers one
// elliptic curve key and one RSA key.
TEST_F(TrustTest, FingerprintIsTheSha256OfOpensslsDer)
{
    for (const char* name : {"ec", "rsa2048"}) {
        UpdatePkKey key;
        ASSERT_EQ(mbedtls_pk_parse_public_keyfile(key.get(), Pub(name).c_str()), 0);
        EXPECT_EQ(UPDATE_KeyFingerprint(*key.get()), OpensslFingerprint(Pub(name), dir_)) << name;
    }
}

// An empty arrange leaves the device without a single key and with an empty store. The detail is
// looked for inside the verdict's text, so it can be the end of a path or part of a sentence.
struct RawCase {
    const char* what;
    std::function<void()> arrange;
    const char* signer;
    UpdateTrustReason reason;
    std::string detail; // a part of the verdict's text
};

TEST_F(TrustTest, RawSignaturesByTheSingleKeyOrTheKeysFolder)
{
    // The detail texts are put together here from single_ and store_, while the arrange functions
    // run later, once per case, after the store has been cleared. They capture the fixture by
    // reference and must not outlive this test.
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
             // The single key counts along with the folder's: ec and rsa2048 make "none of 2
             // trusted keys". With the single key alone the same signer gives Mismatch instead. In
             // the next case rsa1024 and ec lie in the folder but just 1 is counted, because the
             // weak key is left out.
             SetSingle("ec");
             TrustKey("rsa2048");
         },
         "ec-other", UpdateTrustReason::UnknownSigner, "none of 2 trusted keys"},
        {"a weak key of the folder is no trusted key", [&] { TrustKey("rsa1024"); TrustKey("ec"); }, "rsa1024",
         UpdateTrustReason::UnknownSigner, "none of 1 trusted keys"},
        {"revoked key of the folder",
         [&] {
             // The text spans two lines: a whole-line remark, then a fingerprint with a remark
             // behind it. The key must still be found revoked, so neither remark may spoil the
             // reading.
             SetSingle("ec");
             TrustKey("ec-other");
             Revoke("# leaked on the build server\n" + OpensslFingerprint(Pub("ec-other"), dir_) + "  # it");
         },
         "ec-other", UpdateTrustReason::Revoked, "keys/ec-other.pem"},
        {"revoked single key, fingerprint in capitals",
         [&] {
             // openssl's digest is turned to capitals before it is listed, which shows that
             // fingerprints are compared without regard to case.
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
             // The signer's key is in the folder and would do on its own, but a single key file
             // that is present and unusable ends in NoTrust. A missing single key does not, as the
             // case of the folder without one shows.
             SetSingle("rsa1024");
             TrustKey("ec");
         },
         "ec", UpdateTrustReason::NoTrust, "is an RSA key of 1024 bits"},
    };
    for (const RawCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty keys folder, no revoked-keys file and no single key, so
        // no case depends on the one before it. TrustKey needs this too, as several cases add the
        // same names.
        fs::remove_all(store_);
        fs::create_directories(store_ + "/keys");
        fs::remove(single_);
        // Calling an empty std::function throws, and one case has no arrange.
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
    // An empty dir stands for no store at all, so a key path given by a caller brings in neither
    // the device's other keys nor its revocations. A null path gives an empty key file name
    // instead of a crash.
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
    // Empties the log, so that the count below covers the proof alone.
    TakeLog();
    ProvedPackage proved;
    std::string copy = dir_ + "/copy.bin";
    EXPECT_EQ(UPDATE_ProveFile(pkg_.c_str(), copy.c_str(), &proved, UpdateTrust{single_, store_}), -4);
    // The copy's note may come first; one line refuses.
    std::vector<std::string> log = TakeLog();
    // Must be an ASSERT: the erase below steps back from the end of the vector, which is not
    // allowed when it is empty.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("refused") != std::string::npos; }),
              1);
    // Drops all but the last line, so that log[0] is the refusal even when a note about the copy
    // came before it.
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

namespace {

// The vendor PKI of tests/support/trust_pki.sh, made once per process.
class TestPki {
public:
    // The PKI is built on the first call and removed when the process exits normally. It is handed
    // out as const because all the CMS tests share it; tests copy from it into their own store.
    static const TestPki& Get()
    {
        static TestPki pki;
        return pki;
    }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }

private:
    // ASSERT cannot be used in a constructor, so a failing script is reported by EXPECT in
    // whichever test comes first, and later tests then miss their files. The error file lies
    // beside the directory, not in it, and so has to be removed separately.
    TestPki()
    {
        m_dir = testsupport::MakeTempDir();
        std::string err = m_dir + ".err";
        EXPECT_EQ(UPDATE_RunArgv({"sh", std::string(UPDATE_SOURCE_DIR) + "/tests/support/trust_pki.sh", m_dir},
                                 nullptr, nullptr, err.c_str()),
                  0)
            << ReadFile(err);
        fs::remove(err);
    }
    ~TestPki() { testsupport::RemoveTree(m_dir); }
    std::string m_dir;
};

// The signer is a bare name, to which SignCms adds ".pem" and ".key". The arrange function runs on
// a freshly reset store, so it can take things away as well as add them.
struct CmsCase {
    const char* what;
    const char* signer;              // a leaf of the PKI
    std::vector<std::string> extra;  // further arguments of "openssl cms -sign"
    std::function<void()> arrange;   // changes to the store (root CA and every CRL in it)
    time_t now;                      // 0: the test's clock
    UpdateTrustReason reason;
    std::string detail;              // a part of the verdict's text
};

class CmsTrustTest : public TrustTest {
protected:
    static std::string Pki(const std::string& name) { return TestPki::Get().Path(name); }
    void Trust(const std::string& folder, const std::string& name)
    {
        fs::create_directories(store_ + "/" + folder);
        fs::copy_file(Pki(name), store_ + "/" + folder + "/" + name, fs::copy_options::overwrite_existing);
    }
    // Leaves the root CA and three CRLs, with no keys folder and no revoked keys. The intermediate
    // CA is left out on purpose: it must come with the signature or be added by the case. The
    // single key lies outside the store and is not touched here.
    void ResetStore()
    {
        fs::remove_all(store_);
        Trust("ca", "root.pem");
        for (const char* crl : {"root.crl", "inter.crl", "other-root.crl"}) Trust("crl", crl);
    }
    // What a vendor runs, with the intermediate CA carried unless told otherwise.
    void SignCms(const std::string& signer, const std::vector<std::string>& extra, const std::string& file = "")
    {
        // Without -binary openssl would convert line ends before hashing, and the digest would not
        // be that of the package's bytes. The output goes to sig_, replacing whatever signature
        // was there, even when another file is signed.
        std::vector<std::string> argv = {"openssl", "cms", "-sign", "-binary", "-outform", "DER",
                                         "-in", file.empty() ? pkg_ : file,
                                         "-signer", Pki(signer + ".pem"), "-inkey", Pki(signer + ".key"),
                                         "-out", sig_};
        argv.insert(argv.end(), extra.begin(), extra.end());
        std::string err = dir_ + "/openssl.err";
        ASSERT_EQ(UPDATE_RunArgv(argv, nullptr, nullptr, err.c_str()), 0) << ReadFile(err);
    }
    std::vector<std::string> WithInter() const { return {"-certfile", Pki("inter.pem")}; }
};

TEST_F(CmsTrustTest, EachCaseGivesItsVerdict)
{
    // The build time is the limit below which the clock is not believed, so the cases use it and
    // the second before it.
    const time_t build = UPDATE_TrustBuildTime();
    const std::string certfile = Pki("inter.pem");
    const std::vector<std::string> inter = {"-certfile", certfile};
    // Takes its list by value and puts the intermediate's arguments in front, so that a case names
    // just what is special about it.
    auto plus = [&](std::vector<std::string> more) {
        more.insert(more.begin(), inter.begin(), inter.end());
        return more;
    };
    // The clock cases belong together. The expired leaf ended on 2021-01-01, yet it is accepted at
    // time 1 and at build - 1, since a clock earlier than the build proves nothing about dates; at
    // build it is refused. Revocation does not depend on the clock: the revoked leaf is refused at
    // time 1 too.
    std::vector<CmsCase> cases = {
        {"code-signing leaf, chain of two CAs", "signer", inter, nullptr, 0, UpdateTrustReason::None,
         "\"CN=Build server 1\" serial 10:00 of CA \"O=Vendor, CN=Vendor Root CA\""},
        {"signer named by its key identifier", "signer", plus({"-keyid"}), nullptr, 0, UpdateTrustReason::None,
         "Build server 1"},
        {"RSA leaf, PKCS#1 v1.5", "rsa-signer", inter, nullptr, 0, UpdateTrustReason::None, "Build server RSA"},
        {"RSA leaf, PSS", "rsa-signer", plus({"-keyopt", "rsa_padding_mode:pss"}), nullptr, 0,
         UpdateTrustReason::None, "Build server RSA"},
        {"extra certificates beside the chain", "signer", {"-certfile", Pki("extra.pem")}, nullptr, 0,
         UpdateTrustReason::None, "Build server 1"},
        {"intermediate in the store, leaf alone in the signature", "signer", {}, [&] { Trust("ca", "inter.pem"); },
         0, UpdateTrustReason::None, "of CA \"O=Vendor, CN=Vendor Root CA\""},
        {"intermediate alone in the store, without its root", "signer", {},
         [&] {
             // An intermediate CA in the store helps to complete a chain but does not end one:
             // without its root the signer stays unknown. The single key gives the device
             // something it trusts, which is no help to a certificate signer.
             fs::remove_all(store_ + "/ca");
             Trust("ca", "inter.pem");
             SetSingle("ec");
         },
         0, UpdateTrustReason::UnknownSigner, "no trusted CA"},
        {"intermediate revoked by the root's CRL", "old-signer", {"-certfile", Pki("old-inter.pem")}, nullptr, 0,
         UpdateTrustReason::Revoked, "CA certificate \"CN=Old Signing CA\" serial 10:01 is on a CRL"},
        {"the same with the intermediate in the store", "old-signer", {}, [&] { Trust("ca", "old-inter.pem"); }, 0,
         UpdateTrustReason::Revoked, "CA certificate \"CN=Old Signing CA\" serial 10:01 is on a CRL"},
        {"intermediate missing", "signer", {}, nullptr, 0, UpdateTrustReason::UnknownSigner,
         "of issuer \"CN=Vendor Signing CA\" chains to no trusted CA"},
        {"leaf of a CA the store does not hold", "stranger", {}, nullptr, 0, UpdateTrustReason::UnknownSigner,
         "\"CN=Stranger\" serial 10:00 of issuer \"O=Vendor, CN=Other Root CA\" chains to no trusted CA"},
        {"no CA in the store", "signer", inter, [&] { fs::remove_all(store_ + "/ca"); SetSingle("ec"); }, 0,
         UpdateTrustReason::UnknownSigner, "no trusted CA"},
        {"leaf for TLS servers", "server", inter, nullptr, 0, UpdateTrustReason::WrongPurpose,
         "\"CN=Web server\" serial 10:02 is not for code signing"},
        {"expired leaf", "expired", inter, nullptr, 0, UpdateTrustReason::Expired,
         "Build server 2020\" serial 10:03 expired 2021-01-01 00:00:00 UTC"},
        {"leaf valid from 2090", "future", inter, nullptr, 0, UpdateTrustReason::NotYetValid,
         "valid from 2090-01-01 00:00:00 UTC"},
        {"expired leaf, clock of 1970", "expired", inter, nullptr, 1, UpdateTrustReason::None, "Build server 2020"},
        {"expired leaf, clock a second before the build", "expired", inter, nullptr, build - 1,
         UpdateTrustReason::None, "Build server 2020"},
        {"expired leaf, clock at the build", "expired", inter, nullptr, build, UpdateTrustReason::Expired,
         "expired 2021"},
        {"revoked leaf", "revoked", inter, nullptr, 0, UpdateTrustReason::Revoked, "Build server leaked"},
        {"revoked leaf, clock of 1970", "revoked", inter, nullptr, 1, UpdateTrustReason::Revoked,
         "Build server leaked"},
        {"leaf whose key is revoked", "signer", inter,
         [&] { Revoke(OpensslFingerprint(Pki("signer.pem"), dir_)); }, 0, UpdateTrustReason::Revoked,
         "Build server 1\" serial 10:00 has revoked key"},
        {"CA whose key is revoked", "signer", inter, [&] { Revoke(OpensslFingerprint(Pki("inter.pem"), dir_)); }, 0,
         UpdateTrustReason::Revoked, "CA certificate \"CN=Vendor Signing CA\""},
        {"a CRL that cannot be read", "signer", inter, [&] { WriteFile(store_ + "/crl/broken.crl", "junk"); }, 0,
         UpdateTrustReason::BadStore, "crl/broken.crl unreadable"},
        {"content inside the signature", "signer", plus({"-nodetach"}), nullptr, 0, UpdateTrustReason::Malformed,
         "content inside the signature (not detached)"},
        {"no signed attributes", "signer", plus({"-noattr"}), nullptr, 0, UpdateTrustReason::Malformed,
         "no signed attributes"},
        {"signer's certificate left out", "signer", plus({"-nocerts"}), nullptr, 0, UpdateTrustReason::UnknownSigner,
         "no certificate of the signer"},
        {"signature made with SHA-1", "signer", plus({"-md", "sha1"}), nullptr, 0, UpdateTrustReason::Malformed,
         "digest algorithms without SHA-256"},
    };
    for (const CmsCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResetStore();
        fs::remove(single_);
        if (c.arrange) c.arrange();
        SignCms(c.signer, c.extra);
        // Empties the log after arranging and signing, so that what is counted below comes from
        // Verify.
        TakeLog();
        UpdateTrustVerdict v = Verify(c.now != 0 ? c.now : time(nullptr));
        EXPECT_EQ(v.reason, c.reason) << UPDATE_TrustReasonName(v.reason) << ": " << v.detail;
        EXPECT_NE(v.detail.find(c.detail), std::string::npos) << v.detail;
        // The clock's note, once, exactly when the clock is not believed and
        // the validity was what remained to check.
        std::vector<std::string> log = TakeLog();
        // With clock 1 the expired leaf passes and must leave one note, while the revoked leaf is
        // refused and must leave none. A case with now at 0 runs on the real clock and expects no
        // note.
        bool early = c.now != 0 && c.now < build && c.reason == UpdateTrustReason::None;
        ASSERT_EQ(log.size(), early ? 1u : 0u);
        if (early) {
            EXPECT_NE(log[0].find("before the updater's build date"), std::string::npos) << log[0];
        }
    }
}

// Signatures that are well formed but not of this package, and bytes that
// are no signature: every one refused, none trusted by accident.
TEST_F(CmsTrustTest, ChangedBytesAreRefused)
{
    ResetStore();
    SignCms("signer", WithInter());
    // Kept in memory because sig_ is overwritten several times below, first by the signature over
    // the other file.
    const std::string good = ReadFile(sig_);
    FlipByte(HEADER_BYTES);
    EXPECT_EQ(Verify().reason, UpdateTrustReason::DigestMismatch);
    // Flipping the same byte again restores the package. The ASSERT that follows confirms this, as
    // the later refusals would mean nothing if the package itself were still changed.
    FlipByte(HEADER_BYTES);
    ASSERT_EQ(Verify().reason, UpdateTrustReason::None);

    // A signature over other bytes by a trusted signer.
    std::string other = dir_ + "/other.bin";
    WriteFile(other, "other bytes");
    SignCms("signer", WithInter(), other);
    UpdateTrustVerdict v = Verify();
    EXPECT_EQ(v.reason, UpdateTrustReason::DigestMismatch);
    EXPECT_NE(v.detail.find("message digest is not the package's SHA-256"), std::string::npos) << v.detail;

    // Any byte of the signature changed, and every cut: refused, never trusted.
    for (size_t at = 0; at < good.size(); at += 7) {
        std::string bad = good;
        bad[at] = static_cast<char>(bad[at] ^ 0x20);
        WriteFile(sig_, bad);
        EXPECT_NE(Verify().reason, UpdateTrustReason::None) << "byte " << at;
    }
    // The cuts run from a single byte to all but the last one. Each starts again from the good
    // signature, not from the previous cut.
    for (size_t cut : {size_t{1}, size_t{4}, size_t{40}, good.size() / 2, good.size() - 1}) {
        WriteFile(sig_, good.substr(0, cut));
        EXPECT_NE(Verify().reason, UpdateTrustReason::None) << "cut " << cut;
    }
    // The added byte is built with a count because the literal "\0" would append nothing. The
    // signature before it is intact, so this refusal is due to the extra byte alone, and its
    // reason can be checked exactly.
    WriteFile(sig_, good + std::string(1, '\0'));
    v = Verify();
    EXPECT_EQ(v.reason, UpdateTrustReason::Malformed);
    EXPECT_EQ(v.detail, "bytes after the signature");
}

// A raw signature and a CMS one side by side on one device: the single key
// of old keeps working while the store vouches for certificates.
TEST_F(CmsTrustTest, SingleKeyAndCertificatesTogether)
{
    // The three signatures are judged against the same store and single key; just sig_ is replaced
    // in between. The last one gives UnknownSigner, whereas the raw table expects Mismatch for the
    // same two keys when the store is empty: here the store holds a CA.
    ResetStore();
    SetSingle("ec");
    SignWithOpenssl("ec");
    EXPECT_EQ(Verify().reason, UpdateTrustReason::None);
    SignCms("signer", WithInter());
    EXPECT_EQ(Verify().reason, UpdateTrustReason::None);
    SignWithOpenssl("ec-other");
    EXPECT_EQ(Verify().reason, UpdateTrustReason::UnknownSigner);
}

} // namespace
