// SHA-256 behind one small interface, one source file per library. The
// updater takes the kernel's, through its crypto socket interface, with
// mbedTLS's portable code where the kernel offers none (sha256/kernel.cpp):
// on the device's 32-bit ARM core the kernel's NEON code takes about half
// the instructions (bench/README.md). update-pack on the host takes
// OpenSSL's libcrypto (sha256/openssl.cpp), which uses the processor's SHA
// instructions; sha256/mbedtls.cpp is mbedTLS alone, for comparison. A
// program links exactly one of them (CMake: the UPDATE_SHA256 property).
#pragma once
#include <cstddef>
#include <string>

constexpr size_t UPDATE_SHA256_SIZE = 32;

class UpdateSha256 {
public:
    // Started: ready for the first bytes.
    UpdateSha256();
    ~UpdateSha256();
    UpdateSha256(const UpdateSha256&) = delete;
    UpdateSha256& operator=(const UpdateSha256&) = delete;

    // Forgets every byte taken so far. false when the library fails; the
    // state then refuses every call until a restart succeeds.
    bool Restart();
    bool Update(const void* data, size_t len);
    // The digest of the bytes since the start; Restart before further use.
    bool Finish(unsigned char digest[UPDATE_SHA256_SIZE]);

    // Which library computes it, for benchmarks and tests.
    static const char* Library();

    // Room for the library's state, kept inside the object: no allocation on
    // the device.
    static constexpr size_t kStateSize = 160;

private:
    alignas(16) unsigned char m_state[kStateSize];
    bool m_ok = false;
};

// The digest of one buffer.
inline bool UPDATE_Sha256(const void* data, size_t len, unsigned char digest[UPDATE_SHA256_SIZE])
{
    UpdateSha256 sha;
    return sha.Update(data, len) && sha.Finish(digest);
}

// The digest as lower-case hexadecimal digits, as sha256sum shows it.
inline std::string UPDATE_Sha256Hex(const unsigned char digest[UPDATE_SHA256_SIZE])
{
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < UPDATE_SHA256_SIZE; ++i) {
        s += kDigits[digest[i] >> 4];
        s += kDigits[digest[i] & 15];
    }
    return s;
}
