// SHA-256 by OpenSSL's libcrypto: update-pack's on the host, where it uses
// the processor's SHA instructions.
#include "package/sha256.h"

#include <new>

#include <openssl/evp.h>

namespace {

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
    m_ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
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
