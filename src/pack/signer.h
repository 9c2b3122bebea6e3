// update-pack's OpenSSL side of signing: keys named by a URI (a PKCS#11
// token's "pkcs11:..." through the provider OpenSSL's configuration loads),
// CMS signatures with a signer certificate, and the signer that info shows.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "package/sha256.h"

struct PackPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PackX509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct PackX509StackFree {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using PackPkey = std::unique_ptr<EVP_PKEY, PackPkeyFree>;
using PackX509 = std::unique_ptr<X509, PackX509Free>;
using PackX509Stack = std::unique_ptr<STACK_OF(X509), PackX509StackFree>;

// A key argument that is a URI ("pkcs11:...", "file:..."), which OpenSSL's
// store opens, rather than a PEM file.
bool PACK_IsKeyUri(const char* pszKey);

// The private key of a path or URI through OpenSSL's store (a token's PIN is
// asked on the terminal unless the URI carries it); null with the message
// printed.
PackPkey PACK_LoadStoreKey(const char* pszKey);

// Empty when the updater can check signatures of the key; otherwise what is
// wrong with it (the updater's own words).
std::string PACK_DescribeEvpKeyProblem(EVP_PKEY* key);

// The SHA-256 of the key's DER SubjectPublicKeyInfo in lower-case hex: what
// the trust store's revoked-keys list holds.
std::string PACK_KeyFingerprint(EVP_PKEY* key);
// The same of a PEM public key file; empty when it holds none.
std::string PACK_PublicKeyFileFingerprint(const char* pszKeyFile);

// The raw signature (what "openssl dgst -sha256 -sign" writes) of a digest
// with an OpenSSL key; false with the message printed.
bool PACK_SignDigestEvp(EVP_PKEY* key, const unsigned char sha256[UPDATE_SHA256_SIZE], std::string* sig);

// What CMS signing needs: the key, its certificate and the certificates
// carried beside it (intermediate CAs).
struct PackCmsSigner {
    PackPkey key;
    PackX509 cert;
    PackX509Stack chain;
};
// Reads the certificate and the chain (PEM) and checks that the certificate
// fits the key and is meant for code signing; false with the message printed.
bool PACK_LoadCmsSigner(const char* pszCert, const char* pszChain, PackPkey key, PackCmsSigner* signer);

// Writes path.sig: the DER CMS detached signature over the file's bytes, read
// as a stream; prints one line on it. false with the message printed.
bool PACK_SignCms(const PackCmsSigner& signer, const char* pszFile);

// The signer of a signature file as info shows it.
struct PackSignerView {
    bool cms = false; // else a raw signature, which names no signer
    std::string problem; // a CMS structure that does not give its signer
    std::string subject, issuer, serial, notBefore, notAfter, keyFingerprint;
};
PackSignerView PACK_DescribeSigner(const std::string& sigPath);
PackSignerView PACK_DescribeSignerBytes(const std::vector<unsigned char>& sig);
