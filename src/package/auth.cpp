/*
 * Decides whether a package's detached signature is accepted, and holds the rule for which keys
 * may sign. A check starts from the package's SHA-256: the trust store is loaded, the signature
 * file is read within a size limit, the store gives its verdict, and that verdict is logged and
 * reduced to 0 or UPDATE_SIGNATURE_REFUSED. The caller supplies the digest, which has to come from
 * the same bytes it goes on to use, as the package is not read here. UPDATE_DescribeKeyProblem and
 * UPDATE_SignaturePath also serve the signing command, which keeps both sides to one key rule and
 * one file name.
 */
#include "package/auth.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>
#include <mbedtls/rsa.h>

#include "base/log.h"
#include "package/format.h"
#include "package/mbedtls_compat.h"
#include "base/owners.h"

// On true, sig holds exactly the bytes of the file, possibly none, as an empty file is left for
// the verification to judge. Every false has logged its reason, so callers add no message.
bool UPDATE_ReadPackageSignature(const char* pszBinFile, std::vector<unsigned char>* sig)
{
    const std::string sigPath = UPDATE_SignaturePath(pszBinFile);
    // O_NONBLOCK: a FIFO planted under the signature's name must not stall the check.
    UniqueFd fd(open(sigPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) {
            UPDATE_LOG("package signature %s missing, package refused.", sigPath.c_str());
        } else {
            UPDATE_LOG("package signature %s unreadable, package refused.", sigPath.c_str());
        }
        return false;
    }
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the answer belongs to the file that
    // is read next. A directory also opens read-only and is turned away here.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        UPDATE_LOG("package signature %s unreadable, package refused.", sigPath.c_str());
        return false;
    }
    if (st.st_size > static_cast<off_t>(UPDATE_SIGNATURE_MAX_SIZE)) {
        UPDATE_LOG("package signature %s too large (%lld bytes, at most %zu), package refused.", sigPath.c_str(),
                   static_cast<long long>(st.st_size), UPDATE_SIGNATURE_MAX_SIZE);
        return false;
    }
    // One byte more than allowed, to notice a file that grew after fstat.
    sig->assign(UPDATE_SIGNATURE_MAX_SIZE + 1, 0);
    ssize_t n = UPDATE_ReadFull(fd.get(), sig->data(), sig->size());
    if (n < 0) {
        UPDATE_LOG("package signature %s unreadable, package refused.", sigPath.c_str());
        return false;
    }
    size_t used = static_cast<size_t>(n);
    // A file of exactly the limit fills all but the last byte and passes; one that fills that byte
    // too is refused.
    if (used > UPDATE_SIGNATURE_MAX_SIZE) {
        UPDATE_LOG("package signature %s too large (more than %zu bytes), package refused.", sigPath.c_str(),
                   UPDATE_SIGNATURE_MAX_SIZE);
        return false;
    }
    // Cuts off the zero filling, which would otherwise count as signature bytes.
    sig->resize(used);
    return true;
}

namespace {

// The bits of the modulus itself: mbedTLS's RSA bit length is its byte
// length times eight, which counts a 2041-bit key as one of 2048.
size_t RsaModulusBits(const mbedtls_pk_context& key)
{
    mbedtls_mpi n;
    mbedtls_mpi_init(&n);
    size_t bits = 0;
    // Only the modulus is asked for. If the export fails, bits stays 0, which is below the
    // minimum, so the key is refused.
    if (mbedtls_rsa_export(mbedtls_pk_rsa(key), &n, nullptr, nullptr, nullptr, nullptr) == 0) {
        bits = mbedtls_mpi_bitlen(&n);
    }
    mbedtls_mpi_free(&n);
    return bits;
}

} // namespace

// An empty result means the key is accepted. Otherwise it is a phrase such as "an RSA key of 1024
// bits (at least 2048 wanted)", worded to follow "is" or "holds" in the callers' messages. Private
// and public keys both work, since only type, size and curve are read.
std::string UPDATE_DescribeKeyProblem(const mbedtls_pk_context& key)
{
    mbedtls_pk_type_t type = mbedtls_pk_get_type(&key);
    size_t bits = mbedtls_pk_get_bitlen(&key);
    if (type == MBEDTLS_PK_RSA) {
        // Replaces the rounded length: a 2041-bit modulus takes 256 bytes, which mbedTLS reports
        // as 2048 bits.
        bits = RsaModulusBits(key);
        if (bits >= UPDATE_RSA_MIN_BITS) return std::string();
        return "an RSA key of " + std::to_string(bits) + " bits (at least " + std::to_string(UPDATE_RSA_MIN_BITS) +
               " wanted)";
    }
    if (type == MBEDTLS_PK_ECKEY || type == MBEDTLS_PK_ECDSA) {
        // The curve is compared, not the size, because secp256k1 also has 256 bits and must not
        // pass for P-256.
        if (UPDATE_PkEcGroup(key) == MBEDTLS_ECP_DP_SECP256R1) return std::string();
        return "an EC key of " + std::to_string(bits) + " bits not on curve P-256";
    }
    return std::string("a ") + mbedtls_pk_get_name(&key) + " key (ECDSA P-256 or RSA wanted)";
}

std::string UPDATE_SignaturePath(const char* pszBinFile)
{
    // The suffix is appended to the full name, extension included, and a null name counts as an
    // empty one.
    return std::string(pszBinFile != nullptr ? pszBinFile : "") + UPDATE_SIGNATURE_SUFFIX;
}

void UPDATE_LogTrustVerdict(const char* pszBinFile, const UpdateTrustVerdict& verdict)
{
    const std::string sigPath = UPDATE_SignaturePath(pszBinFile);
    // What detail holds depends on the reason: what verified the signature, a whole message for
    // NoTrust, the key for Mismatch, and an explanation for the rest.
    switch (verdict.reason) {
    case UpdateTrustReason::None:
        UPDATE_LOG_FILE("package signature %s verified with %s.", sigPath.c_str(), verdict.detail.c_str());
        return;
    case UpdateTrustReason::NoTrust:
        UPDATE_LOG("%s, package refused.", verdict.detail.c_str());
        return;
    case UpdateTrustReason::Mismatch:
        UPDATE_LOG("package signature %s does not match package %s and key %s, package refused.", sigPath.c_str(),
                   pszBinFile, verdict.detail.c_str());
        return;
    default:
        UPDATE_LOG("package signature %s refused (%s: %s), package refused.", sigPath.c_str(),
                   UPDATE_TrustReasonName(verdict.reason), verdict.detail.c_str());
        return;
    }
}

int UPDATE_CheckPackageSignatureDigest(const char* pszBinFile, const unsigned char sha256[UPDATE_SHA256_SIZE],
                                       const UpdateTrust& trust)
{
    UpdateTrustStore store;
    UpdateTrustVerdict verdict;
    // The store comes first, so a trust setup that cannot be loaded is reported as such, whatever
    // state the signature file is in.
    if (!store.Load(trust, &verdict)) {
        UPDATE_LogTrustVerdict(pszBinFile, verdict);
        return UPDATE_SIGNATURE_REFUSED;
    }
    std::vector<unsigned char> sig;
    if (!UPDATE_ReadPackageSignature(pszBinFile, &sig)) return UPDATE_SIGNATURE_REFUSED;
    // Verify gets the present wall-clock time along with the signature and digest.
    verdict = store.Verify(sig, sha256, time(nullptr));
    UPDATE_LogTrustVerdict(pszBinFile, verdict);
    return verdict.ok() ? 0 : UPDATE_SIGNATURE_REFUSED;
}

int UPDATE_CheckPackageSignatureDigest(const char* pszBinFile, const unsigned char sha256[UPDATE_SHA256_SIZE],
                                       const char* pszKeyFile)
{
    // Wraps the single key file as a trust setting, so both overloads share one check and one set
    // of log messages.
    return UPDATE_CheckPackageSignatureDigest(pszBinFile, sha256, UPDATE_TrustForKey(pszKeyFile));
}
