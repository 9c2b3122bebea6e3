// The package CRC over a 256 MiB file in a RAM file system, read through the
// 256 KiB CRC buffer (page-aligned, as the updater's): each CRC path, ISA-L's
// crc32_ieee as the reference, plain read() as the floor (and into a buffer
// 16 bytes past a page start, to show what alignment is worth), and the fused
// CRC + SHA-256 pass beside SHA-256 alone, by the updater's SHA-256 (the
// kernel's, or mbedTLS's where the kernel offers none) and by OpenSSL
// (update-pack's).
//
// The passes run in rounds, every pass once a round, each round starting
// with another pass, so that a pass and the floor it is measured against meet
// the same load of the machine; each ratio is taken within a round, and the
// median over the rounds is reported beside the best.
//   bench_package_crc [rounds]     (default 9; BENCH_TMPFS_DIR for the file)
#include "package/crc_paths.h"
#include "package/format.h"
#include "package/package_hashes.h"
#include "package/page_buffer.h"
#include "package/sha256.h"

#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr unsigned long kTmpfsMagic = 0x01021994;

struct BenchFile {
    std::string path;
    int fd = -1;
};
BenchFile g_file;

void RemoveFile()
{
    if (g_file.fd >= 0) close(g_file.fd);
    if (!g_file.path.empty()) unlink(g_file.path.c_str());
}

bool MakeFile(const char* dir)
{
    std::string tmpl = std::string(dir) + "/package_crc_benchXXXXXX";
    int fd = mkstemp(tmpl.data());
    if (fd < 0) {
        fprintf(stderr, "cannot create a file in %s: %s\n", dir, strerror(errno));
        return false;
    }
    g_file.path = tmpl;
    g_file.fd = fd;
    atexit(RemoveFile);
    struct statfs fs {};
    if (fstatfs(fd, &fs) == 0 && (static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul) != kTmpfsMagic)
        fprintf(stderr, "warning: %s is not on tmpfs\n", dir);
    std::vector<unsigned char> chunk(UPDATE_CRC_BUFFER_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t done = 0; done < kFileSize; done += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&chunk[i], &x, 8);
        }
        if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            fprintf(stderr, "cannot fill %s: %s\n", g_file.path.c_str(), strerror(errno));
            return false;
        }
    }
    return true;
}

// The CRC buffer, starting a page, or skew bytes past one.
class Buffer {
public:
    explicit Buffer(size_t skew = 0) : m_mem(UPDATE_CRC_BUFFER_SIZE + UPDATE_BUFFER_ALIGN), m_skew(skew) {}
    unsigned char* data() { return m_mem.data() + m_skew; }
    size_t size() const { return UPDATE_CRC_BUFFER_SIZE; }

private:
    UpdatePageBuffer m_mem;
    size_t m_skew;
};

// One pass over the file from byte 0, every piece handed to consume.
template <typename Consume>
void ReadThrough(Buffer& buf, Consume consume)
{
    if (lseek(g_file.fd, 0, SEEK_SET) != 0) abort();
    for (;;) {
        ssize_t n = read(g_file.fd, buf.data(), buf.size());
        if (n < 0) abort();
        if (n == 0) return;
        consume(buf.data(), static_cast<size_t>(n));
    }
}

volatile uint32_t g_sink; // keeps the results alive

struct Pass {
    std::string name;
    std::function<void()> run;
    std::vector<double> seconds;
    std::vector<double> perRead; // this round's time over this round's read()
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same file's CRC from byte 0 through each path and ISA-L must agree.
bool CheckValues(const std::vector<PackageCrcPath>& paths)
{
    Buffer buf;
    uint32_t ref = 0xFFFFFFFFu;
    ReadThrough(buf, [&](const unsigned char* p, size_t n) { ref = UPDATE_PackageCrcByTable(p, n, ref); });
    bool ok = true;
    for (const auto& path : paths) {
        uint32_t crc = 0xFFFFFFFFu;
        ReadThrough(buf, [&](const unsigned char* p, size_t n) { crc = path.step(p, n, crc); });
        printf("check %-10s 0x%08X%s\n", path.name, crc, crc == ref ? "" : "  DIFFERS");
        ok = ok && crc == ref;
    }
    uint32_t c = 0;
    ReadThrough(buf, [&](const unsigned char* p, size_t n) { c = crc32_ieee(c, p, n); });
    printf("check %-10s 0x%08X%s\n", "isal", ~c, ~c == ref ? "" : "  DIFFERS");
    return ok && ~c == ref;
}

void Target(const char* what, double value, double limit, bool atLeast)
{
    bool met = atLeast ? value >= limit : value <= limit;
    printf("  %-56s %6.2f  (%s %.2f)  %s\n", what, value, atLeast ? ">=" : "<=", limit, met ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 && atoi(argv[1]) > 0 ? atoi(argv[1]) : 9;
    const char* env = getenv("BENCH_TMPFS_DIR");
    const char* dir = env != nullptr && *env != '\0' ? env : "/dev/shm";
    if (!MakeFile(dir)) return 1;

    size_t n = 0;
    const PackageCrcPath* list = UPDATE_ListPackageCrcPaths(&n);
    std::vector<PackageCrcPath> paths;
    for (size_t i = 0; i < n; ++i)
        if (list[i].available) paths.push_back(list[i]);
    if (!CheckValues(paths)) {
        fprintf(stderr, "CRC values differ\n");
        return 1;
    }

    Buffer aligned;
    Buffer skewed(16);
    std::vector<Pass> passes;
    passes.push_back({"read", [&] { ReadThrough(aligned, [](const unsigned char* p, size_t) { g_sink = p[0]; }); }, {}, {}});
    passes.push_back(
        {"read_16_past_page", [&] { ReadThrough(skewed, [](const unsigned char* p, size_t) { g_sink = p[0]; }); }, {}, {}});
    for (const auto& path : paths) {
        PackageCrcFunc step = path.step;
        passes.push_back({path.name, [&aligned, step] {
                              uint32_t crc = 0xFFFFFFFFu;
                              ReadThrough(aligned, [&](const unsigned char* p, size_t len) { crc = step(p, len, crc); });
                              g_sink = crc;
                          }, {}, {}});
    }
    passes.push_back({"isal_crc32_ieee", [&] {
                          uint32_t c = 0;
                          ReadThrough(aligned, [&](const unsigned char* p, size_t len) { c = crc32_ieee(c, p, len); });
                          g_sink = c;
                      }, {}, {}});
    passes.push_back({"sha256_updater", [&] {
                          UpdateSha256 sha;
                          unsigned char digest[UPDATE_SHA256_SIZE];
                          ReadThrough(aligned, [&](const unsigned char* p, size_t len) {
                              if (!sha.Update(p, len)) abort();
                          });
                          if (!sha.Finish(digest)) abort();
                          g_sink = digest[0];
                      }, {}, {}});
    passes.push_back({"crc+sha256", [&] {
                          // Each time a pass of its own, not the hashes kept from the last one.
                          UPDATE_ForgetPackageHashes();
                          uint32_t crc = 0;
                          unsigned char digest[UPDATE_SHA256_SIZE];
                          if (UPDATE_HashPackage(g_file.fd, &crc, digest) != 0) abort();
                          g_sink = crc ^ digest[0];
                      }, {}, {}});
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return 1;
    passes.push_back({"sha256_openssl", [&] {
                          unsigned char digest[UPDATE_SHA256_SIZE];
                          unsigned int len = 0;
                          if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) abort();
                          ReadThrough(aligned, [&](const unsigned char* p, size_t m) {
                              if (EVP_DigestUpdate(ctx, p, m) != 1) abort();
                          });
                          if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) abort();
                          g_sink = digest[0];
                      }, {}, {}});

    for (auto& pass : passes) pass.run(); // warm: the file's pages, the code, the tables
    for (int r = 0; r < rounds; ++r) {
        std::vector<double> t(passes.size());
        for (size_t k = 0; k < passes.size(); ++k) {
            size_t i = (k + static_cast<size_t>(r)) % passes.size();
            auto t0 = std::chrono::steady_clock::now();
            passes[i].run();
            t[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            passes[i].seconds.push_back(t[i]);
        }
        for (size_t i = 0; i < passes.size(); ++i) passes[i].perRead.push_back(t[i] / t[0]);
    }
    EVP_MD_CTX_free(ctx);

    printf("\n256 MiB file in %s, %zu KiB page-aligned buffer; %d rounds; the updater's SHA-256: %s\n", dir,
           UPDATE_CRC_BUFFER_SIZE / 1024, rounds, UpdateSha256::Library());
    printf("  %-18s %9s %9s %14s\n", "pass", "best GB/s", "med GB/s", "x read() med");
    auto gbs = [](double s) { return static_cast<double>(kFileSize) / s / 1e9; };
    for (const Pass& p : passes)
        printf("  %-18s %9.2f %9.2f %14.2f\n", p.name.c_str(), gbs(*std::min_element(p.seconds.begin(), p.seconds.end())),
               gbs(Median(p.seconds)), Median(p.perRead));

    auto find = [&](const std::string& name) -> const Pass* {
        for (const Pass& p : passes)
            if (p.name == name) return &p;
        return nullptr;
    };
    // The median over the rounds of a ratio taken within each round.
    auto ratio = [&](const Pass& a, const Pass& b) {
        std::vector<double> v;
        for (size_t r = 0; r < a.seconds.size(); ++r) v.push_back(a.seconds[r] / b.seconds[r]);
        return Median(v);
    };
    printf("targets (medians of the ratios within each round):\n");
    const Pass* table = find("table");
    const Pass* braid = find("braid");
    if (table != nullptr && braid != nullptr) Target("braid (portable) speed / table speed", ratio(*table, *braid), 4.0, true);
    const Pass* fastest = find(paths.back().name);
    const Pass* isal = find("isal_crc32_ieee");
    if (fastest != nullptr && isal != nullptr) {
        std::string what = fastest->name + " speed / ISA-L speed";
        Target(what.c_str(), ratio(*isal, *fastest), 0.95, true);
        what = fastest->name + " time / aligned read() time";
        Target(what.c_str(), ratio(*fastest, passes[0]), 1.25, false);
    }
    const Pass* fused = find("crc+sha256");
    const Pass* sha = find("sha256_updater");
    if (fused != nullptr && sha != nullptr)
        Target("crc+sha256 time / sha256_updater time", ratio(*fused, *sha), 1.1, false);
    return 0;
}
