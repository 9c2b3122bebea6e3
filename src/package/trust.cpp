#include "package/trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>

#include "base/log.h"
#include "package/auth.h"

#ifndef UPDATE_BUILD_EPOCH
#define UPDATE_BUILD_EPOCH 0
#endif

namespace {

// Bounds on what the store may hold: it is root's, but a mistake there must
// not make every proof slow.
constexpr size_t kMaxStoreFiles = 64;
constexpr off_t kMaxStoreFileSize = 256 * 1024;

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
    if (d == nullptr) return out;
    while (const dirent* e = readdir(d)) {
        std::string name = e->d_name;
        bool wanted = std::any_of(suffixes.begin(), suffixes.end(), [&](const char* s) {
            size_t n = strlen(s);
            return name.size() > n && name.compare(name.size() - n, n, s) == 0;
        });
        if (!wanted) continue;
        std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxStoreFileSize) {
            out.push_back(path);
        }
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    if (out.size() > kMaxStoreFiles) out.resize(kMaxStoreFiles);
    return out;
}

bool IsHexFingerprint(const std::string& s)
{
    return s.size() == 2 * UPDATE_SHA256_SIZE &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

struct UpdateTrustStore::Impl {
    std::vector<TrustedKey> keys; // the single key first
    std::set<std::string> revoked;
    std::string singleKey;
    bool storeHasTrust = false; // anything beyond the single key
    std::string badRevocation;  // revocation data that cannot be read

    // Reads revoked-keys: a missing file revokes nothing; an unreadable one,
    // or one with a line that is no fingerprint, cannot be trusted to list
    // every revoked key.
    void LoadRevokedKeys(const std::string& path)
    {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 && errno == ENOENT) return;
        std::ifstream in(path);
        if (!in || !S_ISREG(st.st_mode) || st.st_size > kMaxStoreFileSize) {
            badRevocation = path + " unreadable";
            return;
        }
        std::string line;
        unsigned lineNo = 0;
        while (std::getline(in, line)) {
            ++lineNo;
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            line.erase(0, line.find_first_not_of(" \t\r"));
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (line.empty()) continue;
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!IsHexFingerprint(line)) {
                badRevocation = path + " line " + std::to_string(lineNo) + " is no SHA-256 fingerprint";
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
        std::string what = UPDATE_DescribeKeyProblem(*key->get());
        if (!what.empty()) {
            *problem = "package key " + path + " is " + what;
            return nullptr;
        }
        return key;
    }

    void AddKey(std::unique_ptr<UpdatePkKey> key, const std::string& path)
    {
        std::string fp = UPDATE_KeyFingerprint(*key->get());
        keys.push_back(TrustedKey{std::move(key), path, fp});
    }

    UpdateTrustVerdict VerifyRaw(const std::vector<unsigned char>& sig,
                                 const unsigned char sha256[UPDATE_SHA256_SIZE]) const
    {
        const TrustedKey* revokedSigner = nullptr;
        for (const TrustedKey& k : keys) {
            if (mbedtls_pk_verify(k.key->get(), MBEDTLS_MD_SHA256, sha256, UPDATE_SHA256_SIZE, sig.data(),
                                  sig.size()) != 0)
                continue;
            if (revoked.count(k.fingerprint) != 0) {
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
        return UpdateTrustVerdict{UpdateTrustReason::UnknownSigner,
                                  "made by none of " + std::to_string(keys.size()) + " trusted keys"};
    }
};

UpdateTrust UPDATE_TrustForKey(const char* pszKeyFile)
{
    UpdateTrust trust;
    trust.keyFile = pszKeyFile != nullptr ? pszKeyFile : "";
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
    case UpdateTrustReason::DigestMismatch: return "signature of other bytes";
    case UpdateTrustReason::BadStore: return "trust store unreadable";
    }
    return "refused";
}

UpdateTrustStore::UpdateTrustStore() : m_impl(std::make_unique<Impl>()) {}
UpdateTrustStore::~UpdateTrustStore() = default;

bool UpdateTrustStore::Load(const UpdateTrust& trust, UpdateTrustVerdict* verdict)
{
    *m_impl = Impl();
    Impl& s = *m_impl;
    s.singleKey = trust.keyFile;
    std::string singleProblem;
    if (trust.keyFile.empty()) {
        singleProblem = "package key not configured";
    } else if (access(trust.keyFile.c_str(), F_OK) != 0) {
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
            if (auto key = Impl::ReadKey(path, &ignored)) {
                s.AddKey(std::move(key), path);
                s.storeHasTrust = true;
            }
        }
        s.LoadRevokedKeys(trust.dir + "/revoked-keys");
    }
    if (s.keys.empty() && !s.storeHasTrust) {
        *verdict = UpdateTrustVerdict{UpdateTrustReason::NoTrust, singleProblem};
        return false;
    }
    *verdict = UpdateTrustVerdict();
    return true;
}

UpdateTrustVerdict UpdateTrustStore::Verify(const std::vector<unsigned char>& sig,
                                            const unsigned char sha256[UPDATE_SHA256_SIZE], time_t now) const
{
    (void)now;
    if (!m_impl->badRevocation.empty()) return UpdateTrustVerdict{UpdateTrustReason::BadStore, m_impl->badRevocation};
    return m_impl->VerifyRaw(sig, sha256);
}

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
    if (!UPDATE_Sha256(buf.data() + buf.size() - static_cast<size_t>(n), static_cast<size_t>(n), digest)) {
        return std::string();
    }
    return UPDATE_Sha256Hex(digest);
}
