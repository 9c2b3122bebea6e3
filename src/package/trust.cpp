/*
 * Decides whether a signature over a package's SHA-256 digest comes from a key or certificate this
 * device trusts. Load fills an Impl from the single package key and, when a store folder is given,
 * from its extra keys, CA certificates, CRLs and list of revoked keys; Verify then reads that
 * state without changing it. A raw signature is tried against the loaded keys, while a CMS one is
 * checked through its signer's certificate and the chain up to a root of the store. Revocation
 * data noted as unreadable makes Verify refuse before it looks at the signature. The result is a
 * verdict: a reason and a text for the message.
 */
#include "package/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include <mbedtls/asn1.h>
#include <mbedtls/oid.h>
#include <mbedtls/x509_crl.h>
#include <mbedtls/x509_crt.h>

#include "base/log.h"
#include "base/owners.h"
#include "package/auth.h"
#include "package/cms.h"
#include "package/mbedtls_compat.h"

#ifndef UPDATE_BUILD_EPOCH
// With 0, a clock at or after 1970 never counts as earlier than the build, so VerifyCms then
// checks validity dates even on a clock that was not set.
#define UPDATE_BUILD_EPOCH 0
#endif

namespace {

// Bounds on what the store may hold: it is root's, but a mistake there must
// not make every proof slow.
constexpr size_t kMaxStoreFiles = 64;
constexpr off_t kMaxStoreFileSize = 256 * 1024;

// The fingerprint is worked out once, in AddKey, so that VerifyRaw needs just a lookup in the
// revoked set; the path names the key in verdicts.
struct TrustedKey {
    std::unique_ptr<UpdatePkKey> key;
    std::string path;
    std::string fingerprint;
};

// The regular files of dir whose names end in one of the suffixes, sorted,
// at most kMaxStoreFiles of them.
std::vector<std::string> StoreFiles(const std::string& dir, std::initializer_list<const char*> suffixes)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    // A missing folder reads as an empty one, so the subfolders of the store are optional.
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        bool wanted = std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) {
            size_t n = strlen(s);
            // The name must be longer than the suffix: "root.pem" has 8 characters and is compared
            // from position 4, while a file called just ".pem" is left out.
            return name.size() > n && name.compare(name.size() - n, n, s) == 0;
        });
        if (!wanted) continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        // stat follows symbolic links, so a link to a regular file counts as one.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStoreFileSize) {
            out.push_back(path);
        }
    }
    closedir(d);
    // readdir promises no order; sorting keeps the order in which keys are tried, and so the key a
    // verdict names, the same from run to run.
    std::sort(out.begin(), out.end());
    if (out.size() > kMaxStoreFiles) out.resize(kMaxStoreFiles);
    return out;
}

// Owners of mbedTLS's certificate and CRL lists.
struct CrtList {
    CrtList() { mbedtls_x509_crt_init(&c); }
    ~CrtList() { mbedtls_x509_crt_free(&c); }
    // A copy would share the list's heap memory and free it a second time.
    CrtList(const CrtList&) = delete;
    CrtList& operator=(const CrtList&) = delete;
    mbedtls_x509_crt c;
};
struct CrlList {
    CrlList() { mbedtls_x509_crl_init(&c); }
    ~CrlList() { mbedtls_x509_crl_free(&c); }
    CrlList(const CrlList&) = delete;
    CrlList& operator=(const CrlList&) = delete;
    mbedtls_x509_crl c;
};

// Signers' chains: SHA-256 or better, RSA of 2048 bits or more, P-256 (and
// P-384 for CAs; the signer's own key is held to the package key's rules).
const mbedtls_x509_crt_profile kChainProfile = {
    MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA256) | MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA384) |
        MBEDTLS_X509_ID_FLAG(MBEDTLS_MD_SHA512),
    0xFFFFFFF,
    MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP256R1) | MBEDTLS_X509_ID_FLAG(MBEDTLS_ECP_DP_SECP384R1),
    static_cast<uint32_t>(UPDATE_RSA_MIN_BITS),
};

// What the clock decides; it is judged apart from mbedTLS's own view of time.
constexpr uint32_t kTimeFlags = MBEDTLS_X509_BADCERT_EXPIRED | MBEDTLS_X509_BADCERT_FUTURE |
                                MBEDTLS_X509_BADCRL_EXPIRED | MBEDTLS_X509_BADCRL_FUTURE;

// Two empty spans are equal, and memcmp is not called for them, since their pointers may be null.
bool SameBytes(const unsigned char* a, size_t alen, const unsigned char* b, size_t blen)
{
    return alen == blen && (alen == 0 || memcmp(a, b, alen) == 0);
}

std::string Subject(const mbedtls_x509_crt& crt)
{
    char buf[256];
    if (mbedtls_x509_dn_gets(buf, sizeof buf, &crt.subject) < 0) return "?";
    return std::string("\"") + buf + "\"";
}

std::string SerialText(const mbedtls_x509_crt& crt)
{
    char buf[128];
    if (mbedtls_x509_serial_gets(buf, sizeof buf, &crt.serial) < 0) return "?";
    return buf;
}

// Seconds since 1970 of a certificate's time (UTC).
int64_t Seconds(const mbedtls_x509_time& t)
{
    // Days from the civil date, proleptic Gregorian.
    int64_t y = t.year - (t.mon <= 2 ? 1 : 0);
    // Division in C++ rounds towards zero; taking 399 off a negative year first makes it round
    // down, so yoe stays within 0 to 399.
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t m = t.mon;
    // The year is counted from March, which puts the leap day at its end. March gives (0 + 2) / 5
    // = 0 days before it, May (306 + 2) / 5 = 61, January (1530 + 2) / 5 = 306.
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 days make 400 years, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 +
    // 135080 - 719468 = 0.
    int64_t days = era * 146097 + doe - 719468;
    return ((days * 24 + t.hour) * 60 + t.min) * 60 + t.sec;
}

// gmtime_r gives UTC whatever time zone the device is set to, so the text can be compared with a
// certificate's own dates.
std::string DateText(int64_t seconds)
{
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char buf[32];
    if (gmtime_r(&t, &tm) == nullptr || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return buf;
}

// The subject key identifier of a certificate, from its extensions (the
// 2.28 series does not parse it); empty when it has none.
UpdateCmsSpan SubjectKeyId(const mbedtls_x509_crt& crt)
{
    static const unsigned char kSki[] = {0x55, 0x1D, 0x0E};
    unsigned char* p = crt.v3_ext.p;
    // A certificate without extensions leaves this pointer null.
    if (p == nullptr) return UpdateCmsSpan();
    const unsigned char* end = p + crt.v3_ext.len;
    size_t len = 0;
    if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) {
        return UpdateCmsSpan();
    }
    end = p + len;
    while (p < end) {
        if (mbedtls_asn1_get_tag(&p, end, &len, MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE) != 0) break;
        // The end of this extension bounds the reads inside it, and the walk resumes there however
        // far p has moved.
        const unsigned char* next = p + len;
        size_t oidLen = 0;
        if (mbedtls_asn1_get_tag(&p, next, &oidLen, MBEDTLS_ASN1_OID) == 0 &&
            SameBytes(p, oidLen, kSki, sizeof kSki)) {
            p += oidLen;
            int critical = 0;
            size_t outer = 0;
            size_t inner = 0;
            if (*p == MBEDTLS_ASN1_BOOLEAN && mbedtls_asn1_get_bool(&p, next, &critical) != 0) break;
            // An extension's value is wrapped in an OCTET STRING, and the identifier inside is an
            // OCTET STRING again: for an identifier of 20 bytes outer is 22 and inner 20.
            if (mbedtls_asn1_get_tag(&p, next, &outer, MBEDTLS_ASN1_OCTET_STRING) != 0 ||
                mbedtls_asn1_get_tag(&p, next, &inner, MBEDTLS_ASN1_OCTET_STRING) != 0) {
                break;
            }
            // The span points into the certificate's own buffer and holds no longer than crt does.
            return UpdateCmsSpan{p, inner};
        }
        p = const_cast<unsigned char*>(next);
    }
    return UpdateCmsSpan();
}

// A CMS signature names its signer either by key identifier or by issuer and serial number. Names
// are compared as raw DER, so the same name in another encoding does not match, and a certificate
// without a key identifier never matches by one.
bool IsSigner(const mbedtls_x509_crt& crt, const UpdateCms& cms)
{
    if (cms.byKeyId) {
        UpdateCmsSpan ski = SubjectKeyId(crt);
        return ski.p != nullptr && SameBytes(ski.p, ski.len, cms.keyId.p, cms.keyId.len);
    }
    return SameBytes(crt.issuer_raw.p, crt.issuer_raw.len, cms.issuer.p, cms.issuer.len) &&
           SameBytes(crt.serial.p, crt.serial.len, cms.serial.p, cms.serial.len);
}

// Every certificate of the verified chain, signer first.
struct ChainSeen {
    // The pointers lead into lists owned elsewhere, VerifyCms's chain and the store's cas, and
    // hold only while those do.
    std::vector<const mbedtls_x509_crt*> certs;
};

// mbedTLS calls this from the top of the chain down to the signer at depth 0, so the vector takes
// its full size at the first call: a chain of three arrives as 2, 1, 0. The time flags are dropped
// because VerifyCms judges the dates itself, by the time its caller passes.
int OnChainCert(void* ctx, mbedtls_x509_crt* crt, int depth, uint32_t* flags)
{
    auto* seen = static_cast<ChainSeen*>(ctx);
    size_t at = static_cast<size_t>(depth);
    if (seen->certs.size() <= at) seen->certs.resize(at + 1, nullptr);
    seen->certs[at] = crt;
    *flags &= ~kTimeFlags;
    // Any other value would end the verification as a fatal error.
    return 0;
}

// The verify result in words, on one line.
std::string FlagsText(uint32_t flags)
{
    char buf[512];
    int n = mbedtls_x509_crt_verify_info(buf, sizeof buf, "", flags);
    if (n <= 0) return "flags " + std::to_string(flags);
    std::string s(buf, static_cast<size_t>(n));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    // mbedTLS writes one line for each flag; "A\nB\n" has lost its last newline by now and becomes
    // "A;B".
    for (char& c : s) {
        if (c == '\n') c = ';';
    }
    return s;
}

// Accepts just the form UPDATE_Sha256Hex writes, 64 lower-case digits; LoadRevokedKeys lowers the
// case first, since the revoked set is searched by exact text.
bool IsHexFingerprint(const std::string& s)
{
    return s.size() == 2 * UPDATE_SHA256_SIZE &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Load fills a fresh one and nothing changes it afterwards: the methods that judge a signature are
// const, so one loaded store can serve many signatures.
struct UpdateTrustStore::Impl {
    std::vector<TrustedKey> keys; // the single key first
    std::set<std::string> revoked;
    std::string singleKey;
    bool storeHasTrust = false; // anything beyond the single key
    // While this is not empty Verify refuses whatever it is given, including signatures by keys
    // that no list names.
    std::string badRevocation;  // revocation data that cannot be read
    CrtList cas; // the roots
    // The list's head element exists even when nothing was parsed into it, so this count is what
    // tells an empty list.
    size_t caCount = 0;
    // Kept as DER because VerifyCms parses them anew into the list of each chain it checks.
    std::vector<std::vector<unsigned char>> intermediates;
    CrlList crls;
    size_t crlCount = 0;

    // Roots become trust anchors; an intermediate of the folder only helps
    // a signer's chain up to a root there, so that the root's CRL still
    // counts for it.
    void LoadCas(const std::string& dir)
    {
        for (const std::string& path : StoreFiles(dir, {".pem"})) {
            // Owns one file's certificates for one turn of the loop. When just some of a PEM
            // file's certificates parse, the result is a positive count and not 0, so the whole
            // file is passed over.
            CrtList file;
            // A file that is no certificate vouches for nobody.
            if (mbedtls_x509_crt_parse_file(&file.c, path.c_str()) != 0) continue;
            for (const mbedtls_x509_crt* c = &file.c; c != nullptr && c->raw.len != 0; c = c->next) {
                // A root is told by its issuer name being byte for byte its subject name.
                if (SameBytes(c->issuer_raw.p, c->issuer_raw.len, c->subject_raw.p, c->subject_raw.len)) {
                    // parse_der copies the bytes and appends to the list, so cas does not depend
                    // on file, which is freed at the end of this turn.
                    if (mbedtls_x509_crt_parse_der(&cas.c, c->raw.p, c->raw.len) == 0) ++caCount;
                } else {
                    intermediates.emplace_back(c->raw.p, c->raw.p + c->raw.len);
                }
            }
        }
        // Intermediates alone do not count as trust, since a chain cannot end at them.
        if (caCount > 0) storeHasTrust = true;
    }
    // A CRL that cannot be read might have revoked anyone: refuse rather
    // than trust past it.
    void LoadCrls(const std::string& dir)
    {
        for (const std::string& path : StoreFiles(dir, {".pem", ".crl"})) {
            if (mbedtls_x509_crl_parse_file(&crls.c, path.c_str()) != 0) {
                // The first path is enough for the message, as a single bad CRL already refuses
                // everything.
                if (badRevocation.empty()) badRevocation = path + " unreadable";
                continue;
            }
            ++crlCount;
        }
    }

    // The own check of the CRLs: mbedTLS's of the 2.28 series counts an entry
    // only once its revocation date has passed by the clock, which a device
    // booted in 1970 never reaches.
    bool OnCrl(const mbedtls_x509_crt& crt) const
    {
        if (crlCount == 0) return false;
        for (const mbedtls_x509_crl* crl = &crls.c; crl != nullptr; crl = crl->next) {
            // Serial numbers are unique only within one issuer, so the issuer has to match first.
            // The search goes on past a CRL without a hit, because the same issuer may have
            // several.
            if (!SameBytes(crl->issuer_raw.p, crl->issuer_raw.len, crt.issuer_raw.p, crt.issuer_raw.len)) continue;
            // The first entry is part of the CRL structure itself; a CRL that revokes nothing
            // leaves its serial empty.
            for (const mbedtls_x509_crl_entry* e = &crl->entry; e != nullptr && e->serial.len != 0; e = e->next) {
                if (SameBytes(e->serial.p, e->serial.len, crt.serial.p, crt.serial.len)) return true;
            }
        }
        return false;
    }

    UpdateTrustVerdict VerifyCms(const std::vector<unsigned char>& sig,
                                 const unsigned char sha256[UPDATE_SHA256_SIZE], time_t now) const;

    // Reads revoked-keys: a missing file revokes nothing; an unreadable one,
    // or one with a line that is no fingerprint, cannot be trusted to list
    // every revoked key.
    void LoadRevokedKeys(const std::string& path)
    {
        // (No iostreams: they would double the C++ library in the device's
        // static updater.)
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        // errno has to be read straight after open. Only a file that does not exist passes here;
        // one that may not be opened, for example, goes on and ends as unreadable.
        if (!fd && errno == ENOENT) return;
        struct stat st {};
        std::string text;
        // O_NONBLOCK keeps open from waiting on a FIFO, which S_ISREG then turns away. A file over
        // the size limit is refused whole, because reading just a part could miss a revoked key.
        bool ok = fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStoreFileSize;
        if (ok) {
            text.assign(static_cast<size_t>(st.st_size), '\0');
            ssize_t n = UPDATE_ReadFull(fd.get(), text.data(), text.size());
            ok = n >= 0;
            // A file that shrank after fstat gives fewer bytes; without the cut the zero bytes
            // left over would end up in the last line.
            if (ok) text.resize(static_cast<size_t>(n));
        }
        if (!ok) {
            badRevocation = path + " unreadable";
            return;
        }
        unsigned lineNo = 0;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            // A last line without a newline is read as well; at then becomes size + 1 and the loop
            // ends.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            at = end + 1;
            ++lineNo;
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            // On a blank line find_first_not_of gives npos and everything is erased. The next
            // statement then gets npos + 1, which is 0, and erases nothing more. Trimming '\r'
            // lets files with CRLF line ends through.
            line.erase(0, line.find_first_not_of(" \t\r"));
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (line.empty()) continue;
            for (char& c : line) {
                if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            }
            if (!IsHexFingerprint(line)) {
                badRevocation = path + " line " + std::to_string(lineNo) + " is no SHA-256 fingerprint";
                // The entries read so far need no undoing, since badRevocation alone makes Verify
                // refuse.
                return;
            }
            revoked.insert(line);
        }
    }

    // A usable key, or nullptr (the reason in *problem).
    static std::unique_ptr<UpdatePkKey> ReadKey(const std::string& path, std::string* problem)
    {
        auto key = std::make_unique<UpdatePkKey>();
        if (mbedtls_pk_parse_public_keyfile(key->get(), path.c_str()) != 0) {
            *problem = "package key " + path + " unreadable (no PEM public key)";
            return nullptr;
        }
        // A key that parses may still break the rules for package keys; an empty text means it
        // keeps them, any other completes the sentence below.
        std::string what = UPDATE_DescribeKeyProblem(*key->get());
        if (!what.empty()) {
            *problem = "package key " + path + " is " + what;
            return nullptr;
        }
        return key;
    }

    void AddKey(std::unique_ptr<UpdatePkKey> key, const std::string& path)
    {
        // Must come before the move in the next statement, which leaves key empty.
        std::string fp = UPDATE_KeyFingerprint(*key->get());
        keys.push_back(TrustedKey{std::move(key), path, fp});
    }

    // A raw signature does not say who made it, so the keys are tried in turn until one verifies
    // it. The package's digest goes in as it is, without hashing again.
    UpdateTrustVerdict VerifyRaw(const std::vector<unsigned char>& sig,
                                 const unsigned char sha256[UPDATE_SHA256_SIZE]) const
    {
        const TrustedKey* revokedSigner = nullptr;
        for (const TrustedKey& k : keys) {
            if (mbedtls_pk_verify(k.key->get(), MBEDTLS_MD_SHA256, sha256, UPDATE_SHA256_SIZE, sig.data(),
                                  sig.size()) != 0)
                continue;
            if (revoked.count(k.fingerprint) != 0) {
                // Not yet the answer: the same key may be loaded from several files, and Revoked
                // is reported only when no key outside the revoked set verifies the signature.
                revokedSigner = &k;
                continue;
            }
            return UpdateTrustVerdict{UpdateTrustReason::None, "key " + k.path};
        }
        if (revokedSigner != nullptr) {
            return UpdateTrustVerdict{UpdateTrustReason::Revoked,
                                      "key " + revokedSigner->path + " (" + revokedSigner->fingerprint + ")"};
        }
        // The single key alone: the refusal of old, word for word.
        if (!storeHasTrust && keys.size() == 1) return UpdateTrustVerdict{UpdateTrustReason::Mismatch, keys[0].path};
        // The count includes revoked keys, and is 0 for a store that holds nothing but CAs.
        return UpdateTrustVerdict{UpdateTrustReason::UnknownSigner,
                                  "made by none of " + std::to_string(keys.size()) + " trusted keys"};
    }
};

// Works from the signature outwards: parsing, the signer's certificate, digest and signature, the
// chain to a root, revocation, purpose, dates. The first check that fails gives the reason, so a
// revoked certificate that has also expired is reported as revoked. Malformed matters beyond the
// message, because Verify then tries the bytes as a raw signature too.
UpdateTrustVerdict UpdateTrustStore::Impl::VerifyCms(const std::vector<unsigned char>& sig,
                                                    const unsigned char sha256[UPDATE_SHA256_SIZE], time_t now) const
{
    using R = UpdateTrustReason;
    UpdateCms cms;
    std::string why;
    if (!UPDATE_ParseCms(sig.data(), sig.size(), &cms, &why)) return UpdateTrustVerdict{R::Malformed, why};

    // The signer's certificate first, then the others: mbedTLS looks for
    // intermediates in what follows the certificate it verifies.
    const UpdateCmsSpan* signer = nullptr;
    // The loop does not stop at the signer: each certificate has to parse, or the signature is
    // malformed. Should several match, the first is taken.
    for (size_t i = 0; i < cms.certs.size(); ++i) {
        CrtList one;
        if (mbedtls_x509_crt_parse_der(&one.c, cms.certs[i].p, cms.certs[i].len) != 0) {
            return UpdateTrustVerdict{R::Malformed, "certificate " + std::to_string(i + 1) + " unreadable"};
        }
        if (signer == nullptr && IsSigner(one.c, cms)) signer = &cms.certs[i];
    }
    if (signer == nullptr) return UpdateTrustVerdict{R::UnknownSigner, "no certificate of the signer in the signature"};
    CrtList chain;
    if (mbedtls_x509_crt_parse_der(&chain.c, signer->p, signer->len) != 0) {
        return UpdateTrustVerdict{R::Malformed, "signer's certificate unreadable"};
    }
    for (const UpdateCmsSpan& c : cms.certs) {
        // signer points into cms.certs, so comparing addresses is enough to keep it from being
        // added twice.
        if (&c != signer && mbedtls_x509_crt_parse_der(&chain.c, c.p, c.len) != 0) {
            return UpdateTrustVerdict{R::Malformed, "certificate unreadable"};
        }
    }
    // The signature need not carry these itself. They go into the chain and not among the trusted
    // roots, so they can link a signer to a root but not vouch for one.
    for (const std::vector<unsigned char>& der : intermediates) {
        if (mbedtls_x509_crt_parse_der(&chain.c, der.data(), der.size()) != 0) {
            return UpdateTrustVerdict{R::BadStore, "intermediate CA certificate unreadable"};
        }
    }
    const mbedtls_x509_crt& leaf = chain.c;
    const std::string who = "certificate " + Subject(leaf) + " serial " + SerialText(leaf);

    // The signature itself: over the package's digest, by the certificate's key.
    if (memcmp(cms.messageDigest.p, sha256, UPDATE_SHA256_SIZE) != 0) {
        return UpdateTrustVerdict{R::DigestMismatch, "its message digest is not the package's SHA-256"};
    }
    std::vector<unsigned char> attrs(cms.signedAttrs.p, cms.signedAttrs.p + cms.signedAttrs.len);
    // CMS signs the attributes, which hold the message digest compared above; the two checks
    // together tie the signature to the package. The attributes are stored under the context tag
    // 0xA0 but signed as a SET, so the first byte of the copy becomes 0x20 | 0x11 = 0x31 before
    // hashing.
    attrs[0] = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SET;
    unsigned char attrsHash[UPDATE_SHA256_SIZE];
    if (!UPDATE_Sha256(attrs.data(), attrs.size(), attrsHash)) return UpdateTrustVerdict{R::Malformed, "no SHA-256"};
    mbedtls_pk_context* pk = const_cast<mbedtls_pk_context*>(&leaf.pk);
    // Stays -1 when the certificate's key is of another type than the algorithm the signature
    // names, so such a pair is refused like a wrong signature.
    int rc = -1;
    switch (cms.sigAlg) {
    case UpdateCmsSigAlg::Ecdsa:
        // can_do and not get_type: mbedTLS gives the key of an EC certificate the general EC type,
        // which can do ECDSA but is not equal to it.
        if (mbedtls_pk_can_do(pk, MBEDTLS_PK_ECDSA)) {
            rc = mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, attrsHash, sizeof attrsHash, cms.signature.p,
                                   cms.signature.len);
        }
        break;
    case UpdateCmsSigAlg::RsaPkcs1:
        if (mbedtls_pk_get_type(pk) == MBEDTLS_PK_RSA) {
            rc = mbedtls_pk_verify(pk, MBEDTLS_MD_SHA256, attrsHash, sizeof attrsHash, cms.signature.p,
                                   cms.signature.len);
        }
        break;
    case UpdateCmsSigAlg::RsaPss:
        if (mbedtls_pk_get_type(pk) == MBEDTLS_PK_RSA) {
            mbedtls_pk_rsassa_pss_options opts {};
            opts.mgf1_hash_id = MBEDTLS_MD_SHA256;
            opts.expected_salt_len = cms.pssSaltLen;
            rc = mbedtls_pk_verify_ext(MBEDTLS_PK_RSASSA_PSS, &opts, pk, MBEDTLS_MD_SHA256, attrsHash,
                                       sizeof attrsHash, cms.signature.p, cms.signature.len);
        }
        break;
    }
    if (rc != 0) return UpdateTrustVerdict{R::DigestMismatch, "it is not made by the key of " + who};
    std::string keyProblem = UPDATE_DescribeKeyProblem(leaf.pk);
    if (!keyProblem.empty()) return UpdateTrustVerdict{R::BrokenChain, who + " has " + keyProblem};

    // The chain, to a CA of the store.
    if (caCount == 0) return UpdateTrustVerdict{R::UnknownSigner, who + ": no trusted CA"};
    uint32_t flags = 0;
    ChainSeen seen;
    rc = mbedtls_x509_crt_verify_with_profile(&chain.c, const_cast<mbedtls_x509_crt*>(&cas.c),
                                              crlCount > 0 ? const_cast<mbedtls_x509_crl*>(&crls.c) : nullptr,
                                              &kChainProfile, nullptr, &flags, OnChainCert, &seen);
    flags &= ~kTimeFlags;
    // Slots the callback did not fill are taken out, since the loops below follow each pointer.
    seen.certs.erase(std::remove(seen.certs.begin(), seen.certs.end(), nullptr), seen.certs.end());
    auto name = [&](const mbedtls_x509_crt* c) {
        // mbedTLS hands back the elements of the list it was given, so the signer is known by its
        // address.
        return c == &leaf ? who : "CA certificate " + Subject(*c) + " serial " + SerialText(*c);
    };
    if (flags & MBEDTLS_X509_BADCERT_REVOKED) {
        // The flag does not say which certificate was revoked, so the store's own search looks for
        // it to name it.
        for (const mbedtls_x509_crt* c : seen.certs) {
            if (OnCrl(*c)) return UpdateTrustVerdict{R::Revoked, name(c) + " is on a CRL"};
        }
        return UpdateTrustVerdict{R::Revoked, "a certificate of the chain of " + who + " is on a CRL"};
    }
    if (flags & MBEDTLS_X509_BADCERT_NOT_TRUSTED) {
        char issuer[256];
        if (mbedtls_x509_dn_gets(issuer, sizeof issuer, &leaf.issuer) < 0) issuer[0] = '\0';
        return UpdateTrustVerdict{R::UnknownSigner,
                                  who + " of issuer \"" + issuer + "\" chains to no trusted CA"};
    }
    if (flags != 0) return UpdateTrustVerdict{R::BrokenChain, who + ": " + FlagsText(flags)};
    // Every flag was the clock's, so the chain holds but for the clock; any
    // other failure (memory, a fatal error of the library) holds nothing.
    if (rc != 0 && rc != MBEDTLS_ERR_X509_CERT_VERIFY_FAILED) {
        return UpdateTrustVerdict{R::BrokenChain, who + ": verification failed (" + std::to_string(rc) + ")"};
    }
    // An empty list would pass the loops below unchecked, and back() in the last line needs an
    // element.
    if (seen.certs.empty()) return UpdateTrustVerdict{R::BrokenChain, who + ": no chain"};

    // Runs even when mbedTLS raised no flag, since OnCrl also counts entries whose date the clock
    // has not reached. The root is part of the chain too: revoking its key refuses every signer
    // below it.
    for (const mbedtls_x509_crt* c : seen.certs) {
        if (OnCrl(*c)) return UpdateTrustVerdict{R::Revoked, name(c) + " is on a CRL"};
        std::string fp = UPDATE_KeyFingerprint(c->pk);
        if (revoked.count(fp) != 0) return UpdateTrustVerdict{R::Revoked, name(c) + " has revoked key " + fp};
    }

    // mbedTLS's check also returns 0 for a certificate without the extension, so its presence is
    // asked for separately. Key usage, below, has no such demand: a certificate that does not
    // state it passes.
    if (!UPDATE_CrtHasExt(leaf, MBEDTLS_X509_EXT_EXTENDED_KEY_USAGE) ||
        mbedtls_x509_crt_check_extended_key_usage(&leaf, MBEDTLS_OID_CODE_SIGNING,
                                                  MBEDTLS_OID_SIZE(MBEDTLS_OID_CODE_SIGNING)) != 0) {
        return UpdateTrustVerdict{R::WrongPurpose, who + " is not for code signing"};
    }
    if (mbedtls_x509_crt_check_key_usage(&leaf, MBEDTLS_X509_KU_DIGITAL_SIGNATURE) != 0) {
        return UpdateTrustVerdict{R::WrongPurpose, who + " does not allow digital signatures"};
    }

    // The present cannot lie before the build, so such a clock is wrong, and judging by it could
    // make good certificates look not yet valid. Only the dates are passed over; signature, chain,
    // revocation and purpose have been checked by now.
    if (static_cast<int64_t>(now) < static_cast<int64_t>(UPDATE_TrustBuildTime())) {
        UPDATE_LOG("clock %s is before the updater's build date %s: certificate validity not checked.",
                   DateText(now).c_str(), DateText(UPDATE_TrustBuildTime()).c_str());
    } else {
        // Both ends belong to the validity: a certificate still holds in the very second of
        // valid_to. The root's dates count like the signer's.
        for (const mbedtls_x509_crt* c : seen.certs) {
            if (now < Seconds(c->valid_from)) {
                return UpdateTrustVerdict{R::NotYetValid,
                                          name(c) + " valid from " + DateText(Seconds(c->valid_from)) + " UTC"};
            }
            if (now > Seconds(c->valid_to)) {
                return UpdateTrustVerdict{R::Expired, name(c) + " expired " + DateText(Seconds(c->valid_to)) + " UTC"};
            }
        }
    }
    // The last certificate is the top of the chain, the root it ended at.
    return UpdateTrustVerdict{R::None, who + " of CA " + Subject(*seen.certs.back())};
}

UpdateTrust UPDATE_TrustForKey(const char* pszKeyFile)
{
    UpdateTrust trust;
    trust.keyFile = pszKeyFile != nullptr ? pszKeyFile : "";
    // The store folder belongs to the standard package key; with another key file the path is
    // cleared, and Load takes that key alone.
    if (trust.keyFile != UPDATE_PACKAGE_KEY) trust.dir.clear();
    return trust;
}

const char* UPDATE_TrustReasonName(UpdateTrustReason reason)
{
    switch (reason) {
    case UpdateTrustReason::None: return "trusted";
    case UpdateTrustReason::NoTrust: return "no trusted key";
    case UpdateTrustReason::Mismatch: return "does not match";
    case UpdateTrustReason::UnknownSigner: return "unknown signer";
    case UpdateTrustReason::Revoked: return "revoked";
    case UpdateTrustReason::Expired: return "expired";
    case UpdateTrustReason::NotYetValid: return "not yet valid";
    case UpdateTrustReason::WrongPurpose: return "wrong purpose";
    case UpdateTrustReason::BrokenChain: return "broken chain";
    case UpdateTrustReason::Malformed: return "malformed signature";
    case UpdateTrustReason::DigestMismatch: return "does not hold";
    case UpdateTrustReason::BadStore: return "trust store unreadable";
    }
    // Reached by a value outside the enum. The switch has no default, so a compiler can warn when
    // a new reason has no name here.
    return "refused";
}

UpdateTrustStore::UpdateTrustStore() : m_impl(std::make_unique<Impl>()) {}
UpdateTrustStore::~UpdateTrustStore() = default;

bool UpdateTrustStore::Load(const UpdateTrust& trust, UpdateTrustVerdict* verdict)
{
    // Loading again starts from nothing, so no key or revocation of an earlier load stays behind.
    m_impl = std::make_unique<Impl>();
    Impl& s = *m_impl;
    s.singleKey = trust.keyFile;
    std::string singleProblem;
    if (trust.keyFile.empty()) {
        singleProblem = "package key not configured";
    } else if (access(trust.keyFile.c_str(), F_OK) != 0) {
        // Not yet a refusal: keys or roots of the folder can stand in for a missing single key,
        // and the text is used only if they do not.
        singleProblem = "package key " + trust.keyFile + " missing";
    } else if (auto key = Impl::ReadKey(trust.keyFile, &singleProblem)) {
        s.AddKey(std::move(key), trust.keyFile);
    } else {
        // A single key that is there but unusable is a broken device, as it
        // always was: refused whatever the store holds.
        *verdict = UpdateTrustVerdict{UpdateTrustReason::NoTrust, singleProblem};
        return false;
    }
    if (!trust.dir.empty()) {
        for (const std::string& path : StoreFiles(trust.dir + "/keys", {".pem"})) {
            std::string ignored;
            // Unlike the single key, an unusable key of the folder is passed over, and the others
            // still count.
            if (auto key = Impl::ReadKey(path, &ignored)) {
                s.AddKey(std::move(key), path);
                s.storeHasTrust = true;
            }
        }
        s.LoadCas(trust.dir + "/ca");
        s.LoadCrls(trust.dir + "/crl");
        s.LoadRevokedKeys(trust.dir + "/revoked-keys");
    }
    // True when there is neither a single key, nor a usable key in the folder, nor a root.
    if (s.keys.empty() && !s.storeHasTrust) {
        *verdict = UpdateTrustVerdict{UpdateTrustReason::NoTrust, singleProblem};
        return false;
    }
    *verdict = UpdateTrustVerdict();
    // Load succeeds even with unreadable revocation data; Verify reports that as BadStore.
    return true;
}

UpdateTrustVerdict UpdateTrustStore::Verify(const std::vector<unsigned char>& sig,
                                            const unsigned char sha256[UPDATE_SHA256_SIZE], time_t now) const
{
    // Comes before the split into raw and CMS, so neither kind is judged against an incomplete
    // list.
    if (!m_impl->badRevocation.empty()) return UpdateTrustVerdict{UpdateTrustReason::BadStore, m_impl->badRevocation};
    if (!UPDATE_LooksLikeCms(sig.data(), sig.size())) return m_impl->VerifyRaw(sig, sha256);
    UpdateTrustVerdict cms = m_impl->VerifyCms(sig, sha256, now);
    if (cms.reason != UpdateTrustReason::Malformed) return cms;
    // A raw RSA signature begins like a CMS one about once in 10^5: one
    // that a trusted key made is taken for what it is.
    UpdateTrustVerdict raw = m_impl->VerifyRaw(sig, sha256);
    // Revoked wins here as well, for it means that a known key did verify the bytes. Otherwise the
    // CMS reason stands, as it tells more about a damaged signature.
    return raw.ok() || raw.reason == UpdateTrustReason::Revoked ? raw : cms;
}

// Reads the store from disk at each call. The verdict is written on both paths, so the pointer
// must not be null.
int UPDATE_VerifyTrusted(const std::vector<unsigned char>& sig, const unsigned char sha256[UPDATE_SHA256_SIZE],
                         const UpdateTrust& trust, UpdateTrustVerdict* verdict, time_t now)
{
    UpdateTrustStore store;
    if (!store.Load(trust, verdict)) return UPDATE_SIGNATURE_REFUSED;
    *verdict = store.Verify(sig, sha256, now);
    return verdict->ok() ? 0 : UPDATE_SIGNATURE_REFUSED;
}

time_t UPDATE_TrustBuildTime()
{
    return static_cast<time_t>(UPDATE_BUILD_EPOCH);
}

std::string UPDATE_KeyFingerprint(const mbedtls_pk_context& key)
{
    // mbedTLS writes the DER at the end of the buffer. 4 KiB holds an RSA
    // key of 16384 bits.
    std::vector<unsigned char> buf(4096);
    int n = mbedtls_pk_write_pubkey_der(const_cast<mbedtls_pk_context*>(&key), buf.data(), buf.size());
    if (n <= 0) return std::string();
    unsigned char digest[UPDATE_SHA256_SIZE];
    // The key starts at size minus n: an RSA key of 2048 bits takes 294 bytes, from offset 4096 -
    // 294 = 3802. The hash covers the public key alone, so a certificate renewed with the same key
    // keeps its fingerprint and stays revoked.
    if (!UPDATE_Sha256(buf.data() + buf.size() - static_cast<size_t>(n), static_cast<size_t>(n), digest)) {
        return std::string();
    }
    return UPDATE_Sha256Hex(digest);
}
