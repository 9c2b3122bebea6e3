// SHA-256 by the kernel, through its crypto socket interface (AF_ALG): the
// kernel runs its own code for the processor where it has some (on 32-bit
// ARM the NEON and assembler SHA-256 of sha256-arm), and the bytes go to it
// from the caller's pages without a copy. Where the socket family or the
// hash is missing (a kernel without CONFIG_CRYPTO_USER_API_HASH), mbedTLS's
// portable code computes it instead.
#include "package/sha256.h"

#include <fcntl.h>
#include <linux/if_alg.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <mbedtls/sha256.h>

namespace {

struct State {
    int op = -1; // the kernel's hash of this object, or -1: mbedTLS's
    mbedtls_sha256_context ctx;
};
static_assert(sizeof(State) <= UpdateSha256::kStateSize);
static_assert(alignof(State) <= 16);

State* St(unsigned char* storage)
{
    return std::launder(reinterpret_cast<State*>(storage));
}

// The process's bound "sha256" transform, made once; each hash is an
// accepted socket of its own. -1 when the kernel offers none.
int Transform()
{
    static int fd = -1;
    static std::once_flag once;
    std::call_once(once, [] {
        int s = socket(AF_ALG, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0) return;
        sockaddr_alg sa{};
        sa.salg_family = AF_ALG;
        memcpy(sa.salg_type, "hash", 5);
        memcpy(sa.salg_name, "sha256", 7);
        if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            close(s);
            return;
        }
        fd = s;
    });
    return fd;
}

void CloseOp(State* st)
{
    if (st->op >= 0) close(st->op);
    st->op = -1;
}

} // namespace

UpdateSha256::UpdateSha256()
{
    State* st = new (m_state) State;
    mbedtls_sha256_init(&st->ctx);
    Restart();
}

UpdateSha256::~UpdateSha256()
{
    State* st = St(m_state);
    CloseOp(st);
    mbedtls_sha256_free(&st->ctx);
    st->~State();
}

bool UpdateSha256::Restart()
{
    State* st = St(m_state);
    CloseOp(st);
    int tfm = Transform();
    if (tfm >= 0) st->op = accept4(tfm, nullptr, nullptr, SOCK_CLOEXEC);
    m_ok = st->op >= 0 || mbedtls_sha256_starts_ret(&st->ctx, 0) == 0;
    return m_ok;
}

bool UpdateSha256::Update(const void* data, size_t len)
{
    State* st = St(m_state);
    if (!m_ok) return false;
    if (st->op < 0) {
        m_ok = mbedtls_sha256_update_ret(&st->ctx, static_cast<const unsigned char*>(data), len) == 0;
        return m_ok;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        // MSG_MORE: the message goes on; the digest is read at the end.
        ssize_t n = send(st->op, p, len, MSG_MORE);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            m_ok = false;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool UpdateSha256::Finish(unsigned char digest[UPDATE_SHA256_SIZE])
{
    State* st = St(m_state);
    bool ok = m_ok;
    m_ok = false;
    if (!ok) return false;
    if (st->op < 0) return mbedtls_sha256_finish_ret(&st->ctx, digest) == 0;
    ssize_t n;
    do {
        n = read(st->op, digest, UPDATE_SHA256_SIZE);
    } while (n < 0 && errno == EINTR);
    CloseOp(st);
    return n == static_cast<ssize_t>(UPDATE_SHA256_SIZE);
}

const char* UpdateSha256::Library()
{
    return Transform() >= 0 ? "kernel" : "mbedtls";
}
