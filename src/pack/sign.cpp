/*
 * Runs the signing command: the arguments are parsed, the key is loaded and checked, and a
 * detached signature is written beside the package and, on request, beside its index. With a
 * certificate the work goes to the CMS functions; without one, SignFile hashes the file and signs
 * the digest with the key held in RawKey. A PEM file is read by mbedTLS and a URI by OpenSSL's
 * store, while DescribeForeignKey only improves the message for a PEM file mbedTLS cannot read.
 * Key checks come before the first write, so a refused key leaves no new index or signature
 * behind.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "pack/pack.h"
#include "pack/pack_index.h"
#include "pack/signer.h"
#include "package/auth.h"
#include "base/owners.h"

namespace {

const char* const SIGN_USAGE =
    "Usage: update-pack sign [--index] [--cert CERT.pem [--chain CHAIN.pem]] --key KEY PACKAGE\n"
    "Writes PACKAGE.sig: the DER signature over the SHA-256 of the whole file,\n"
    "as \"openssl dgst -sha256 -sign PRIVATE.pem -out PACKAGE.sig PACKAGE\"\n"
    "writes it. The key (PEM, unencrypted) is ECDSA P-256 or RSA of 2048 bits\n"
    "or more, the kinds the updater accepts. Any file can be signed, a bare\n"
    "image of the single-image path too.\n"
    "  --key KEY     a PEM private key file, or a URI OpenSSL's store opens:\n"
    "                pkcs11:... names a key in a PKCS#11 token (through the\n"
    "                provider OpenSSL's configuration loads; the PIN is asked\n"
    "                unless the URI carries pin-source or pin-value)\n"
    "  --cert CERT   sign with a certificate instead: PACKAGE.sig is the DER\n"
    "                CMS detached signature \"openssl cms -sign -binary\n"
    "                -outform DER -md sha256 -signer CERT -inkey KEY\" writes;\n"
    "                CERT must fit the key and allow code signing\n"
    "  --chain FILE  intermediate CA certificates (PEM) carried in the signature\n"
    "  --index       write PACKAGE.idx (update-pack index) and sign it too:\n"
    "                PACKAGE.idx.sig\n";

// The random source for the signature (RSA blinding, the ECDSA nonce's
// blinding; the nonce itself is derived from key and digest).
class Random {
public:
    // Initialising both contexts here lets the destructor free them even when Seed failed or was
    // not called.
    Random()
    {
        mbedtls_entropy_init(&m_entropy);
        mbedtls_ctr_drbg_init(&m_drbg);
    }
    // The generator is freed first because, once seeded, it holds a pointer to the entropy context
    // as its source.
    ~Random()
    {
        mbedtls_ctr_drbg_free(&m_drbg);
        mbedtls_entropy_free(&m_entropy);
    }
    // A copied generator would still point at the entropy context of the object it came from, and
    // both destructors would free the same internals.
    Random(const Random&) = delete;
    Random& operator=(const Random&) = delete;
    bool Seed()
    {
        // Mixed into the seed as a personalisation string. sizeof counts the closing NUL, so 17 -
        // 1 = 16 bytes are passed.
        static const unsigned char personal[] = "update-pack sign";
        return mbedtls_ctr_drbg_seed(&m_drbg, mbedtls_entropy_func, &m_entropy, personal, sizeof personal - 1) == 0;
    }
    mbedtls_ctr_drbg_context* drbg() { return &m_drbg; }

private:
    mbedtls_entropy_context m_entropy;
    mbedtls_ctr_drbg_context m_drbg;
};

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

// Never asks for a pass phrase: an encrypted key was named before this.
int NoPassphrase(char*, int, int, void*)
{
    // Zero is the length of the pass phrase handed back, an empty one. With a null callback
    // OpenSSL would prompt on the terminal instead.
    return 0;
}

// mbedTLS reads only the kinds it can sign with; OpenSSL reads every PEM
// key, so a key mbedTLS cannot read is named by what OpenSSL makes of it:
// its type ("ED25519", "EC on secp256k1"), empty when the file is no PEM key.
struct ForeignKey {
    std::string type;
    // Has a meaning only when type is not empty, since it is also set when the public-key read
    // finds nothing.
    bool isPublic = false;
};
ForeignKey DescribeForeignKey(const char* pszKeyFile)
{
    ForeignKey out;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_file(pszKeyFile, "r"));
    if (!bio) return out;
    PackPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
    // The first read moved through the file, so the BIO is rewound before the same content is
    // tried as a public key.
    if (!key && BIO_reset(bio.get()) == 0) {
        key.reset(PEM_read_bio_PUBKEY(bio.get(), nullptr, NoPassphrase, nullptr));
        out.isPublic = true;
    }
    // The failed attempts leave entries in OpenSSL's error queue, which a later message could
    // report as its own reason.
    ERR_clear_error();
    if (!key) return out;
    const char* name = EVP_PKEY_get0_type_name(key.get());
    out.type = name != nullptr ? name : "unknown";
    char group[80] = {};
    // A key without a group name keeps its bare type, as ED25519 does; type "EC" with group
    // "secp256k1" becomes "EC on secp256k1".
    if (EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) == 1) {
        out.type += std::string(" on ") + group;
    }
    return out;
}

// The key of a raw signature: a PEM file read by mbedTLS, or an OpenSSL key
// from a URI.
struct RawKey {
    UpdatePkKey pem;
    // Non-null selects the OpenSSL path in SignFile; null means that pem holds the key.
    PackPkey uri;
};

// Writes path.sig; false with the message printed.
bool SignFile(RawKey& key, const char* pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        PACK_Error("%s: %s", pszBinFile, strerror(errno));
        return false;
    }
    // The hashing call delivers a CRC along with the SHA-256; only the digest is used here.
    uint32_t crc = 0;
    unsigned char sha256[UPDATE_SHA256_SIZE];
    if (UPDATE_HashPackage(fd.get(), &crc, sha256) != 0) {
        PACK_Error("%s: reading the file failed", pszBinFile);
        return false;
    }
    fd.reset();

    std::string sig;
    std::string kind;
    // Both branches sign the finished digest, not the file, and leave the signature bytes in sig
    // and the key type for the closing line in kind.
    if (key.uri) {
        if (!PACK_SignDigestEvp(key.uri.get(), sha256, &sig)) return false;
        kind = EVP_PKEY_get0_type_name(key.uri.get()) != nullptr ? EVP_PKEY_get0_type_name(key.uri.get()) : "?";
    } else {
        Random random;
        unsigned char buf[MBEDTLS_PK_SIGNATURE_MAX_SIZE];
        size_t sigLen = 0;
        // Seed has to succeed before the generator is handed to the signing call; the short
        // circuit skips signing when it does not.
        if (!random.Seed() || mbedtls_pk_sign(key.pem.get(), MBEDTLS_MD_SHA256, sha256, sizeof sha256, buf, &sigLen,
                                              mbedtls_ctr_drbg_random, random.drbg()) != 0) {
            PACK_Error("%s: signing failed", pszBinFile);
            return false;
        }
        // The buffer has room for the largest signature mbedTLS makes; sigLen tells how much of it
        // this key filled.
        sig.assign(reinterpret_cast<const char*>(buf), sigLen);
        kind = mbedtls_pk_get_name(key.pem.get());
    }
    std::string sigPath = UPDATE_SignaturePath(pszBinFile);
    PackOutputFile out;
    // Commit comes last and only after a complete write, and a failure in any of the three steps
    // ends in the same message.
    if (!out.Open(sigPath) || !UPDATE_WriteAll(out.fd(), sig.data(), sig.size()) || !out.Commit()) {
        PACK_Error("%s: write failed: %s", sigPath.c_str(), strerror(errno));
        return false;
    }
    printf("%s: %zu bytes, %s key\n", sigPath.c_str(), sig.size(), kind.c_str());
    return true;
}

// Reads the PEM key file for a raw signature; false with the message printed.
bool LoadPemKey(const char* pszKeyFile, UpdatePkKey* key)
{
    // The null password makes mbedTLS report an encrypted key with an error of its own, which gets
    // its own advice below.
    int rc = mbedtls_pk_parse_keyfile(key->get(), pszKeyFile, nullptr);
    if (rc == MBEDTLS_ERR_PK_PASSWORD_REQUIRED) {
        PACK_Error("%s: the key is encrypted; sign with an unencrypted key, a token's (pkcs11:...) or with openssl",
                   pszKeyFile);
        return false;
    }
    if (rc != 0) {
        // The parse failed, so OpenSSL's reading only picks the message: nothing recognised, a
        // public key, or a private key of a kind mbedTLS does not take.
        ForeignKey foreign = DescribeForeignKey(pszKeyFile);
        if (foreign.type.empty()) {
            PACK_Error("%s: no PEM private key", pszKeyFile);
        } else if (foreign.isPublic) {
            PACK_Error("%s: no PEM private key: the file holds a public key (type %s); sign with its private key",
                       pszKeyFile, foreign.type.c_str());
        } else {
            PACK_Error("%s: a key of type %s, which the updater cannot check; sign with an ECDSA P-256 key or an "
                       "RSA key of 2048 bits or more", pszKeyFile, foreign.type.c_str());
        }
        return false;
    }
    // A key can parse and still be refused. An RSA key of 1024 bits, for example, gets here and is
    // turned down for its size.
    std::string problem = UPDATE_DescribeKeyProblem(*key->get());
    if (!problem.empty()) {
        PACK_Error("%s is %s; the updater would refuse its signatures", pszKeyFile, problem.c_str());
        return false;
    }
    return true;
}

} // namespace

int PACK_Sign(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(SIGN_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    // Taken out ahead of PACK_ParseArgs, which is not told about this flag.
    bool withIndex = PACK_TakeFlag(&argc, argv, "--index");
    PackArgs args;
    std::string misuse = PACK_ParseArgs(argc, argv, PACK_ALLOW_KEY | PACK_ALLOW_CERT, &args);
    // Each check runs only while misuse is empty, so the first problem found is the one reported.
    if (misuse.empty() && args.key == nullptr) misuse = "--key PRIVATE.pem is required";
    if (misuse.empty() && args.chain != nullptr && args.cert == nullptr) misuse = "--chain goes with --cert";
    if (!misuse.empty()) return PACK_UsageError(argv[0], SIGN_USAGE, "%s", misuse.c_str());
    const char* pszBinFile = args.package;
    const char* pszKeyFile = args.key;
    bool uri = PACK_IsKeyUri(pszKeyFile);

    // Tested up front so that a missing or unreadable file is reported with the system's reason;
    // LoadPemKey would call it "no PEM private key". A URI is no path to test.
    if (!uri && access(pszKeyFile, R_OK) != 0) {
        PACK_Error("%s: %s", pszKeyFile, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    if (args.cert != nullptr) {
        // A key file is held to the rules of a raw signature's (no pass
        // phrase asked, the kinds the updater checks); a token's key asks
        // its PIN.
        UpdatePkKey checked;
        if (!uri && !LoadPemKey(pszKeyFile, &checked)) return PACK_EXIT_FAILED;
        // The file is read a second time because CMS signing needs an OpenSSL key; the mbedTLS
        // copy in checked served only the checks.
        PackPkey key = PACK_LoadStoreKey(pszKeyFile);
        PackCmsSigner signer;
        if (!key || !PACK_LoadCmsSigner(args.cert, args.chain, std::move(key), &signer)) return PACK_EXIT_FAILED;
        // The index is written before either signature, so a failure here leaves the package
        // without a new one.
        if (withIndex && !PACK_WriteIndex(pszBinFile)) return PACK_EXIT_FAILED;
        if (!PACK_SignCms(signer, pszBinFile)) return PACK_EXIT_FAILED;
        if (withIndex && !PACK_SignCms(signer, PACK_IndexPath(pszBinFile).c_str())) return PACK_EXIT_FAILED;
        return PACK_EXIT_OK;
    }
    RawKey key;
    if (uri) {
        key.uri = PACK_LoadStoreKey(pszKeyFile);
        if (!key.uri) return PACK_EXIT_FAILED;
        // LoadPemKey makes this check for files; a key from a URI does not pass through it and is
        // held to the same rule here.
        std::string problem = PACK_DescribeEvpKeyProblem(key.uri.get());
        if (!problem.empty()) {
            PACK_Error("%s is %s; the updater would refuse its signatures", pszKeyFile, problem.c_str());
            return PACK_EXIT_FAILED;
        }
    } else if (!LoadPemKey(pszKeyFile, &key.pem)) {
        return PACK_EXIT_FAILED;
    }

    if (withIndex && !PACK_WriteIndex(pszBinFile)) return PACK_EXIT_FAILED;
    if (!SignFile(key, pszBinFile)) return PACK_EXIT_FAILED;
    // The index is signed as a file in its own right, with its own digest. If this fails, the
    // package's signature is already in place and stays.
    if (withIndex && !SignFile(key, PACK_IndexPath(pszBinFile).c_str())) return PACK_EXIT_FAILED;
    return PACK_EXIT_OK;
}
