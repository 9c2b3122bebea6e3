// Authenticity of packages: a detached DER signature "<package>.sig" lies
// beside the package, made over the SHA-256 of the whole package file with
// the maker's private key (what "openssl dgst -sha256 -sign" writes). The
// device holds the public key (PEM) at UPDATE_PACKAGE_KEY. A package that
// fails the check is refused like one whose CRC differs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include <mbedtls/pk.h>

#include "base/names.h"
#include "package/sha256.h"

constexpr size_t UPDATE_RSA_MIN_BITS = 2048;
// The result of a refused signature: the code of a CRC mismatch.
constexpr int UPDATE_SIGNATURE_REFUSED = -4;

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

// The signature check. The device always uses the key at UPDATE_PACKAGE_KEY;
// the key path is a parameter only so that update-pack and the tests can name
// another one. A null key path is refused like a missing key: the check
// cannot be switched off. 0 when the signature holds, otherwise
// UPDATE_SIGNATURE_REFUSED with one logged line naming the missing key, the
// missing signature or the bad signature.
int UPDATE_CheckPackageSignature(const char* pszBinFile, const char* pszKeyFile = UPDATE_PACKAGE_KEY);

// The same with the SHA-256 of the package already computed by the caller,
// so that one read of the package serves the CRC and the signature.
int UPDATE_CheckPackageSignatureDigest(const char* pszBinFile, const unsigned char sha256[UPDATE_SHA256_SIZE],
                                       const char* pszKeyFile = UPDATE_PACKAGE_KEY);

// The CRC check and the signature check in one read of the package.
//   0   the signature holds and the package CRC equals expectedCrc;
//   -1  the package cannot be read, or its CRC differs: the result and the
//       update-log messages of UPDATE_CheckPackageCrc, so a caller's CRC
//       branch stays as it is;
//   UPDATE_SIGNATURE_REFUSED (-4)  the signature does not hold (whatever the
//       CRC says, since the expected CRC comes from the unproven header).
int UPDATE_CheckPackageCrcAndSignature(uint32_t expectedCrc, const char* pszBinFile,
                                       const char* pszKeyFile = UPDATE_PACKAGE_KEY);
