// The device's trust store: which signatures make a package authentic.
//
//   UPDATE_PACKAGE_KEY     the single key of old, trusted as it always was
//   <dir>/keys/*.pem       further trusted public keys (PEM SubjectPublicKeyInfo)
//   <dir>/ca/*.pem         trusted CA certificates (PEM)
//   <dir>/crl/*.pem|*.crl  CRLs (PEM or DER), one per CA
//   <dir>/revoked-keys     SHA-256 fingerprints (64 hex digits) of the DER
//                          SubjectPublicKeyInfo of revoked keys, one a line,
//                          '#' comments; a revoked key is refused wherever
//                          it appears (the single key, keys/, a certificate)
//
// A signature file is either the raw detached signature of old, by any
// trusted key that is not revoked, or a DER CMS SignedData, detached, whose
// signer certificate chains to a trusted CA, is meant for code signing and
// is not revoked. The two are told apart by their first bytes.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <mbedtls/pk.h>

#include "base/names.h"
#include "package/sha256.h"

// Where trust is read from (UPDATE_TRUST_DIR: the build's setting beside
// UPDATE_PACKAGE_KEY). An empty member means none of that kind.
struct UpdateTrust {
    std::string keyFile = UPDATE_PACKAGE_KEY;
    std::string dir = UPDATE_TRUST_DIR;
};

// The trust that a key path given to the proof stands for: the device's
// whole store when it is the build's key path (the default of every caller
// on the device), else that one key alone (update-pack --key, tests), so a
// host tool naming a key never picks up a store lying on the build machine.
// A null or empty path trusts nothing: the check cannot be switched off.
UpdateTrust UPDATE_TrustForKey(const char* pszKeyFile);

// Why a signature was refused; each kind names itself in the refusal line.
enum class UpdateTrustReason {
    None,
    NoTrust,        // nothing to trust: the single key missing or broken, no store
    Mismatch,       // a raw signature the single key (the only key) does not make
    UnknownSigner,  // no trusted key or CA vouches for the signer
    Revoked,        // revoked key or certificate
    Expired,        // expired, by a plausible clock
    NotYetValid,    // not yet valid, by a plausible clock
    WrongPurpose,   // no code signing in the certificate's key usages
    BrokenChain,    // a chain that does not hold (signatures, algorithms, keys)
    Malformed,      // a signature file that does not parse
    DigestMismatch, // a well-formed signature over other bytes
    BadStore,       // revocation data of the store that cannot be read
};
const char* UPDATE_TrustReasonName(UpdateTrustReason reason);

struct UpdateTrustVerdict {
    UpdateTrustReason reason = UpdateTrustReason::None;
    // The refusal's text, or on success what vouched (a key path, a
    // certificate's subject), for the log.
    std::string detail;
    bool ok() const { return reason == UpdateTrustReason::None; }
};

// The loaded store, read once per proof.
class UpdateTrustStore {
public:
    UpdateTrustStore();
    ~UpdateTrustStore();
    UpdateTrustStore(const UpdateTrustStore&) = delete;
    UpdateTrustStore& operator=(const UpdateTrustStore&) = delete;

    // Reads the single key and the store. false when nothing at all can be
    // trusted, with verdict->detail holding the line of old that names the
    // single key's fault ("package key K missing", ...).
    bool Load(const UpdateTrust& trust, UpdateTrustVerdict* verdict);

    // Whether sig holds for the digest. now: the device's clock, whose
    // plausibility (not before the build date) decides whether certificate
    // validity counts.
    UpdateTrustVerdict Verify(const std::vector<unsigned char>& sig, const unsigned char sha256[UPDATE_SHA256_SIZE],
                              time_t now) const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

// Load and Verify in one: 0, or UPDATE_SIGNATURE_REFUSED with *verdict
// telling why (nothing logged here but the clock's note).
int UPDATE_VerifyTrusted(const std::vector<unsigned char>& sig, const unsigned char sha256[UPDATE_SHA256_SIZE],
                         const UpdateTrust& trust, UpdateTrustVerdict* verdict, time_t now = time(nullptr));

// The build date: a clock earlier than this is not believed.
time_t UPDATE_TrustBuildTime();

// The SHA-256 fingerprint (lower-case hex) of a key's DER SubjectPublicKeyInfo.
std::string UPDATE_KeyFingerprint(const mbedtls_pk_context& key);
