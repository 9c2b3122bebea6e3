// SHA-256 by OpenSSL's libcrypto: update-pack's on the host, where it uses
// the processor's SHA instructions.
#include "package/sha256.h"

#include <new>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

// Fetched once, without the configuration file and without the clean-up at
// exit: a digest of the default provider owes nothing to the file, and the
// two took about a millisecond of a 25 ms check of a 16 MiB package
// (update-pack verify, bench/README.md); the process's end frees the rest.
const EVP_MD* Sha256()
{
    static const EVP_MD* const md = [] {
        OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
        return EVP_MD_fetch(nullptr, "SHA256", nullptr);
    }();
    return md;
}

EVP_MD_CTX*& Ctx(unsigned char* state)
{
    return *std::launder(reinterpret_cast<EVP_MD_CTX**>(state));
}

} // namespace

UpdateSha256::UpdateSha256()
{
    new (m_state) EVP_MD_CTX*(EVP_MD_CTX_new());
    Restart();
}

UpdateSha256::~UpdateSha256()
{
    EVP_MD_CTX_free(Ctx(m_state));
}

bool UpdateSha256::Restart()
{
    EVP_MD_CTX* ctx = Ctx(m_state);
    m_ok = ctx != nullptr && Sha256() != nullptr && EVP_DigestInit_ex(ctx, Sha256(), nullptr) == 1;
    return m_ok;
}

bool UpdateSha256::Update(const void* data, size_t len)
{
    m_ok = m_ok && EVP_DigestUpdate(Ctx(m_state), data, len) == 1;
    return m_ok;
}

bool UpdateSha256::Finish(unsigned char digest[UPDATE_SHA256_SIZE])
{
    unsigned int n = 0;
    bool ok = m_ok && EVP_DigestFinal_ex(Ctx(m_state), digest, &n) == 1 && n == UPDATE_SHA256_SIZE;
    m_ok = false;
    return ok;
}

const char* UpdateSha256::Library()
{
    return "openssl";
}
