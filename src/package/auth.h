// Authenticity of packages: a detached DER signature "<package>.sig" lies
// beside the package, made over the SHA-256 of the whole package file with
// the maker's private key (what "openssl dgst -sha256 -sign" writes). The
// device holds the public key (PEM) at UPDATE_PACKAGE_KEY. A package that
// fails the check is refused like one whose CRC differs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <mbedtls/pk.h>

#include "base/names.h"
#include "base/results.h"
#include "package/sha256.h"
#include "package/trust.h"

constexpr size_t UPDATE_RSA_MIN_BITS = 2048;
// The result of a refused signature: the code of a CRC mismatch.
constexpr int UPDATE_SIGNATURE_REFUSED = UPDATE_RESULT_DAMAGED;

// Owner of a parsed mbedTLS key.
class UpdatePkKey {
public:
    UpdatePkKey() { mbedtls_pk_init(&m_ctx); }
    ~UpdatePkKey() { mbedtls_pk_free(&m_ctx); }
    UpdatePkKey(const UpdatePkKey&) = delete;
    UpdatePkKey& operator=(const UpdatePkKey&) = delete;
    mbedtls_pk_context* get() { return &m_ctx; }
    const mbedtls_pk_context* get() const { return &m_ctx; }

private:
    mbedtls_pk_context m_ctx;
};

// Empty when packages may be signed with the key (ECDSA P-256, or RSA of
// UPDATE_RSA_MIN_BITS or more); otherwise what is wrong with it, for a message.
std::string UPDATE_DescribeKeyProblem(const mbedtls_pk_context& key);

// The signature path of a package: the package path plus ".sig".
std::string UPDATE_SignaturePath(const char* pszBinFile);

// The signature file beside the package, read whole into memory: at most
// UPDATE_SIGNATURE_MAX_SIZE bytes, from a regular file.
bool UPDATE_ReadPackageSignature(const char* pszBinFile, std::vector<unsigned char>* sig);

// The one line of a verdict on the signature beside pszBinFile: the refusal
// naming its reason, or (file log only) what vouched for the package.
void UPDATE_LogTrustVerdict(const char* pszBinFile, const UpdateTrustVerdict& verdict);

// The signature check of update-pack over a digest it computed itself.
int UPDATE_CheckPackageSignatureDigest(const char* pszBinFile, const unsigned char sha256[UPDATE_SHA256_SIZE],
                                       const char* pszKeyFile = UPDATE_PACKAGE_KEY);
int UPDATE_CheckPackageSignatureDigest(const char* pszBinFile, const unsigned char sha256[UPDATE_SHA256_SIZE],
                                       const UpdateTrust& trust);

// The whole proof of a package in place (proved_package.h), for callers that
// need only its verdict: 0, or UPDATE_SIGNATURE_REFUSED with the logged line.
int UPDATE_CheckPackageSignature(const char* pszBinFile, const char* pszKeyFile = UPDATE_PACKAGE_KEY);

// The same with the CRC compared:
//   0   the signature holds and the package CRC equals expectedCrc;
//   -1  the package cannot be opened, or its CRC differs;
//   UPDATE_SIGNATURE_REFUSED (-4)  the signature does not hold (whatever the
//       CRC says, since the expected CRC comes from the unproven header).
int UPDATE_CheckPackageCrcAndSignature(uint32_t expectedCrc, const char* pszBinFile,
                                       const char* pszKeyFile = UPDATE_PACKAGE_KEY);
