// SHA-256 by mbedTLS: the updater's.
#include "package/sha256.h"

#include <new>

#include <mbedtls/sha256.h>

namespace {

static_assert(sizeof(mbedtls_sha256_context) <= UpdateSha256::kStateSize);
static_assert(alignof(mbedtls_sha256_context) <= 16);

mbedtls_sha256_context* Ctx(unsigned char* state)
{
    return std::launder(reinterpret_cast<mbedtls_sha256_context*>(state));
}

} // namespace

UpdateSha256::UpdateSha256()
{
    // The context is built in place inside m_state, so its address stays fixed for the object's
    // life; init must come before Restart, which starts the hash and sets m_ok.
    mbedtls_sha256_init(new (m_state) mbedtls_sha256_context);
    Restart();
}

UpdateSha256::~UpdateSha256()
{
    mbedtls_sha256_free(Ctx(m_state));
}

bool UpdateSha256::Restart()
{
    m_ok = mbedtls_sha256_starts_ret(Ctx(m_state), 0) == 0;
    return m_ok;
}

bool UpdateSha256::Update(const void* data, size_t len)
{
    // Once m_ok is false the library is no longer called, until Restart.
    m_ok = m_ok && mbedtls_sha256_update_ret(Ctx(m_state), static_cast<const unsigned char*>(data), len) == 0;
    return m_ok;
}

bool UpdateSha256::Finish(unsigned char digest[UPDATE_SHA256_SIZE])
{
    bool ok = m_ok && mbedtls_sha256_finish_ret(Ctx(m_state), digest) == 0;
    // Cleared even after success, so a second Finish without Restart returns false.
    m_ok = false;
    return ok;
}

const char* UpdateSha256::Library()
{
    return "mbedtls";
}
