/*
 * Does the OpenSSL side of signing: it loads private keys through the store, makes raw and CMS
 * signatures, and describes the signer found in a signature file. For CMS, PACK_LoadCmsSigner must
 * first fill a PackCmsSigner with a matching key, certificate and chain, which PACK_SignCms then
 * uses for one or more files. Key rules are not repeated here: PACK_DescribeEvpKeyProblem passes
 * the public half to mbedTLS and asks the updater's own check. OpenSSL's error queue is shared by
 * these functions, so they empty it after expected failures to keep old entries out of later
 * messages.
 */
#include "pack/signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>
#include <openssl/x509v3.h>

#include "base/names.h"
#include "base/owners.h"
#include "pack/pack.h"
#include "package/auth.h"

namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path, early failures
// included.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct StoreClose {
    void operator()(OSSL_STORE_CTX* store) const { OSSL_STORE_close(store); }
};
struct StoreInfoFree {
    void operator()(OSSL_STORE_INFO* info) const { OSSL_STORE_INFO_free(info); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// OpenSSL's reason for the last failure, for the end of a message.
std::string OpenSslReason()
{
    // Reads the newest entry and then empties the queue, so a second call for the same failure
    // would give "no reason given".
    unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    if (err == 0) return "no reason given";
    char text[256];
    // Cuts the text to the buffer and always ends it with a NUL.
    ERR_error_string_n(err, text, sizeof text);
    return text;
}

std::string NameText(const X509_NAME* name)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // The RFC 2253 form lists the name's parts from last to first: C=DE followed by CN=Signer
    // prints as "CN=Signer,C=DE".
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The data belongs to the BIO and has no closing NUL, so it is copied by length before the BIO
    // is freed.
    return std::string(data, static_cast<size_t>(len));
}

std::string TimeText(const ASN1_TIME* time)
{
    Bio bio(BIO_new(BIO_s_mem()));
    // Prints a readable form: the UTCTime 300101000000Z becomes "Jan  1 00:00:00 2030 GMT".
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) return "?";
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

std::string SerialText(const ASN1_INTEGER* serial)
{
    BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
    // Upper-case hex with whole bytes, so serial 10 gives "0A" and serial 255 gives "FF".
    char* hex = bn != nullptr ? BN_bn2hex(bn) : nullptr;
    std::string out = hex != nullptr ? hex : "?";
    // Both frees accept null, so the failed conversions need no branch of their own.
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// Reads every certificate of a PEM file; false with the message printed.
bool ReadCertificates(const char* pszFile, PackX509Stack* certs)
{
    Bio bio(BIO_new_file(pszFile, "r"));
    if (!bio) {
        PACK_Error("%s: %s", pszFile, strerror(errno));
        return false;
    }
    // Replaces whatever stack the caller passed in, so anything to be kept has to be added after
    // this call.
    certs->reset(sk_X509_new_null());
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The stack owns the certificate from here on and frees it with its other elements.
        sk_X509_push(certs->get(), cert);
    }
    ERR_clear_error(); // the end of the file reads as an error
    if (sk_X509_num(certs->get()) == 0) {
        PACK_Error("%s: no PEM certificate", pszFile);
        return false;
    }
    return true;
}

} // namespace

bool PACK_IsKeyUri(const char* pszKey)
{
    // The prefix decides, in lower case only: "file:key.pem" goes to the store, while plain
    // "key.pem" is treated as a PEM path.
    return strncmp(pszKey, "pkcs11:", 7) == 0 || strncmp(pszKey, "file:", 5) == 0;
}

PackPkey PACK_LoadStoreKey(const char* pszKey)
{
    // The default UI method is what asks for a PIN or pass phrase on the terminal.
    std::unique_ptr<OSSL_STORE_CTX, StoreClose> store(
        OSSL_STORE_open(pszKey, UI_get_default_method(), nullptr, nullptr, nullptr));
    if (!store) {
        if (strncmp(pszKey, "pkcs11:", 7) == 0) {
            PACK_Error("%s: no PKCS#11 token opens it (%s); OpenSSL's configuration must load a PKCS#11 provider",
                       pszKey, OpenSslReason().c_str());
        } else {
            PACK_Error("%s: cannot be opened: %s", pszKey, OpenSslReason().c_str());
        }
        return nullptr;
    }
    // Tells the store that only private keys are wanted; the type is still tested on each object
    // below.
    OSSL_STORE_expect(store.get(), OSSL_STORE_INFO_PKEY);
    while (!OSSL_STORE_eof(store.get())) {
        std::unique_ptr<OSSL_STORE_INFO, StoreInfoFree> info(OSSL_STORE_load(store.get()));
        // A null result alone does not end the search: the loop goes on until the end of the store
        // or an error, and the first private key wins.
        if (info && OSSL_STORE_INFO_get_type(info.get()) == OSSL_STORE_INFO_PKEY) {
            ERR_clear_error();
            // get1 takes a reference of its own, so the key outlives info, which is freed on
            // return.
            return PackPkey(OSSL_STORE_INFO_get1_PKEY(info.get()));
        }
        if (!info && OSSL_STORE_error(store.get())) break;
    }
    PACK_Error("%s: no private key in it (%s)", pszKey, OpenSslReason().c_str());
    return nullptr;
}

std::string PACK_DescribeEvpKeyProblem(EVP_PKEY* key)
{
    // The updater's own rule, through mbedTLS's reading of the public key.
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer, which has to be released with OPENSSL_free.
    // Only the public half is written, so this also suits a token key whose private half cannot be
    // exported.
    int len = i2d_PUBKEY(key, &der);
    if (len <= 0) return "a key whose public part cannot be written";
    UpdatePkKey pk;
    int rc = mbedtls_pk_parse_public_key(pk.get(), der, static_cast<size_t>(len));
    OPENSSL_free(der);
    // mbedTLS could not parse the key at all. Ed25519 ends here as "a key of type ED25519, which
    // the updater cannot check", a phrase that fits after the callers' "is" or "holds".
    if (rc != 0) {
        const char* name = EVP_PKEY_get0_type_name(key);
        return std::string("a key of type ") + (name != nullptr ? name : "unknown") + ", which the updater cannot check";
    }
    return UPDATE_DescribeKeyProblem(*pk.get());
}

std::string PACK_KeyFingerprint(EVP_PKEY* key)
{
    unsigned char* der = nullptr;
    int len = i2d_PUBKEY(key, &der);
    // Failures give "?" rather than an empty string, which PACK_PublicKeyFileFingerprint uses for
    // a file without a key.
    if (len <= 0) return "?";
    unsigned char digest[UPDATE_SHA256_SIZE];
    bool ok = UPDATE_Sha256(der, static_cast<size_t>(len), digest);
    OPENSSL_free(der);
    if (!ok) return "?";
    // 32 digest bytes become 64 hex digits.
    return UPDATE_Sha256Hex(digest);
}

std::string PACK_PublicKeyFileFingerprint(const char* pszKeyFile)
{
    Bio bio(BIO_new_file(pszKeyFile, "r"));
    // A file that cannot be opened and one without a public key both end as a null key, and so as
    // an empty result.
    PackPkey key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    ERR_clear_error();
    return key ? PACK_KeyFingerprint(key.get()) : std::string();
}

bool PACK_SignDigestEvp(EVP_PKEY* key, const unsigned char sha256[UPDATE_SHA256_SIZE], std::string* sig)
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    // The digest is already computed, so naming SHA-256 here only tells OpenSSL what the 32 bytes
    // are; for RSA that goes into the padding.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, sha256, UPDATE_SHA256_SIZE) != 1) {
        PACK_Error("signing failed: %s", OpenSslReason().c_str());
        return false;
    }
    sig->resize(len);
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig->data()), &len, sha256, UPDATE_SHA256_SIZE) != 1) {
        PACK_Error("signing failed: %s", OpenSslReason().c_str());
        return false;
    }
    // The second call sets len to the true size. A P-256 signature may take up to 72 bytes in DER
    // but often comes out at 70 or 71, and the spare bytes must not reach the file.
    sig->resize(len);
    return true;
}

bool PACK_LoadCmsSigner(const char* pszCert, const char* pszChain, PackPkey key, PackCmsSigner* signer)
{
    PackX509Stack certs;
    if (!ReadCertificates(pszCert, &certs)) return false;
    // The first certificate in the file is taken as the signer's, so it has to precede its CA
    // certificates. shift hands over ownership.
    signer->cert.reset(sk_X509_shift(certs.get()));
    // Gives the chain a stack even without a chain file, because extra certificates may be pushed
    // onto it below.
    signer->chain.reset(sk_X509_new_null());
    if (pszChain != nullptr) {
        if (!ReadCertificates(pszChain, &signer->chain)) return false;
    }
    // Certificates after the first in CERT are carried like the chain's.
    while (X509* extra = sk_X509_shift(certs.get())) sk_X509_push(signer->chain.get(), extra);

    X509* cert = signer->cert.get();
    // Compares the certificate's public key with the key's public half, so a token key can be
    // checked too.
    if (X509_check_private_key(cert, key.get()) != 1) {
        ERR_clear_error();
        PACK_Error("%s does not match the key: its public key is not the signing key's", pszCert);
        return false;
    }
    // X509_get_extension_flags caches the extensions, which the tests below read.
    uint32_t flags = X509_get_extension_flags(cert);
    // The flag has to be tested as well: without the extension OpenSSL returns a value with all
    // bits set, which would pass the codeSigning test.
    if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) {
        PACK_Error("%s is not meant for code signing (no extendedKeyUsage codeSigning); the updater would refuse it",
                   pszCert);
        return false;
    }
    // An absent keyUsage sets no limit and is accepted. One that is present must include
    // digitalSignature: keyCertSign alone is 0x04, and 0x04 & 0x80 is 0, so it is refused.
    if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) {
        PACK_Error("%s: its keyUsage lacks digitalSignature; the updater would refuse it", pszCert);
        return false;
    }
    std::string problem = PACK_DescribeEvpKeyProblem(key.get());
    if (!problem.empty()) {
        PACK_Error("%s holds %s; the updater would refuse its signatures", pszCert, problem.c_str());
        return false;
    }
    // The key moves in only after the last check. On failure it is freed with the parameter, while
    // signer may already hold a certificate and chain.
    signer->key = std::move(key);
    return true;
}

bool PACK_SignCms(const PackCmsSigner& signer, const char* pszFile)
{
    // As "openssl cms -sign -binary -outform DER -md sha256" builds it:
    // CMS_final reads the file through the BIO, a buffer at a time.
    Bio in(BIO_new_file(pszFile, "rb"));
    if (!in) {
        PACK_Error("%s: %s", pszFile, strerror(errno));
        return false;
    }
    // BINARY keeps line endings as they are, DETACHED leaves the content out, and PARTIAL stops
    // CMS_sign from finishing the structure before a signer has been added.
    const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL;
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(CMS_sign(nullptr, nullptr, signer.chain.get(), nullptr, flags));
    // The signer is added separately so that SHA-256 can be named. This call also puts the
    // signer's certificate into the structure, where PACK_DescribeSignerBytes looks for it.
    if (!cms || CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), flags) == nullptr ||
        CMS_final(cms.get(), in.get(), nullptr, flags) != 1) {
        PACK_Error("%s: signing failed: %s", pszFile, OpenSslReason().c_str());
        return false;
    }
    unsigned char* der = nullptr;
    int len = i2d_CMS_ContentInfo(cms.get(), &der);
    if (len <= 0) {
        PACK_Error("%s: signing failed: %s", pszFile, OpenSslReason().c_str());
        return false;
    }
    std::vector<unsigned char> bytes(der, der + len);
    OPENSSL_free(der);
    std::string sigPath = UPDATE_SignaturePath(pszFile);
    // Checked before the output is opened, so an oversized signature writes nothing.
    if (bytes.size() > UPDATE_SIGNATURE_MAX_SIZE) {
        PACK_Error("%s: the signature would be %zu bytes; the updater reads at most %zu (carry fewer certificates)",
                   sigPath.c_str(), bytes.size(), UPDATE_SIGNATURE_MAX_SIZE);
        return false;
    }
    PackOutputFile out;
    if (!out.Open(sigPath) || !UPDATE_WriteAll(out.fd(), bytes.data(), bytes.size()) || !out.Commit()) {
        PACK_Error("%s: write failed: %s", sigPath.c_str(), strerror(errno));
        return false;
    }
    printf("%s: %zu bytes, CMS signed by %s\n", sigPath.c_str(), bytes.size(),
           NameText(X509_get_subject_name(signer.cert.get())).c_str());
    return true;
}

PackSignerView PACK_DescribeSigner(const std::string& sigPath)
{
    PackSignerView view;
    // As the updater reads it: a regular file of a bounded size, never a FIFO's wait.
    UniqueFd fd(open(sigPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(UPDATE_SIGNATURE_MAX_SIZE)) {
        // An empty view, with cms false and no problem text, stands for a file that is missing,
        // oversized or not regular, just as for a raw signature.
        return view;
    }
    std::vector<unsigned char> bytes(static_cast<size_t>(st.st_size));
    ssize_t got = UPDATE_ReadFullAt(fd.get(), bytes.data(), bytes.size(), 0);
    if (got <= 0) return view;
    // The file may have shrunk since fstat, so only the bytes really read are parsed.
    bytes.resize(static_cast<size_t>(got));
    return PACK_DescribeSignerBytes(bytes);
}

PackSignerView PACK_DescribeSignerBytes(const std::vector<unsigned char>& sig)
{
    PackSignerView view;
    const unsigned char* p = sig.data();
    // The parser moves p forward, which is why a separate pointer is passed and sig stays
    // untouched.
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(sig.size())));
    ERR_clear_error();
    if (!cms) return view; // raw signatures are no CMS structure
    view.cms = true;
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
    // The fields below describe a single signer, so none or several is reported as a problem and
    // the fields stay empty.
    if (infos == nullptr || sk_CMS_SignerInfo_num(infos) != 1) {
        view.problem = "not one signer";
        return view;
    }
    // Matches the signer to the certificates the structure carries.
    CMS_set1_signers_certs(cms.get(), nullptr, 0);
    ERR_clear_error();
    X509* cert = nullptr;
    // The certificate is borrowed from cms and must not be freed here; its texts are copied into
    // the view while cms is alive.
    CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(infos, 0), nullptr, &cert, nullptr, nullptr);
    if (cert == nullptr) {
        view.problem = "the signer certificate is not carried";
        return view;
    }
    view.subject = NameText(X509_get_subject_name(cert));
    view.issuer = NameText(X509_get_issuer_name(cert));
    view.serial = SerialText(X509_get0_serialNumber(cert));
    view.notBefore = TimeText(X509_get0_notBefore(cert));
    view.notAfter = TimeText(X509_get0_notAfter(cert));
    EVP_PKEY* key = X509_get0_pubkey(cert);
    view.keyFingerprint = key != nullptr ? PACK_KeyFingerprint(key) : "?";
    // The view tells what the structure states about its signer; the signature itself is not
    // verified here.
    return view;
}
