// The package CRC over a 256 MiB file in a RAM file system, read through the
// 256 KiB CRC buffer (page-aligned, as the updater's): each CRC path, ISA-L's
// crc32_ieee as the reference, plain read() as the floor (and into a buffer
// 16 bytes past a page start, to show what alignment is worth), and the fused
// CRC + SHA-256 pass beside SHA-256 alone, by mbedTLS (the updater's) and by
// OpenSSL (update-pack's).
#include "package/crc_paths.h"
#include "package/format.h"
#include "package/page_buffer.h"
#include "package/sha256.h"

#include <benchmark/benchmark.h>
#include <isa-l/crc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
constexpr int kRepetitions = 5;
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

void Finish(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

void BM_Read(benchmark::State& state, size_t skew)
{
    Buffer buf(skew);
    for (auto _ : state) {
        ReadThrough(buf, [](const unsigned char* p, size_t) { benchmark::DoNotOptimize(p); });
        benchmark::ClobberMemory();
    }
    Finish(state);
}

void BM_Path(benchmark::State& state, PackageCrcFunc step)
{
    Buffer buf;
    for (auto _ : state) {
        uint32_t crc = 0xFFFFFFFFu;
        ReadThrough(buf, [&](const unsigned char* p, size_t n) { crc = step(p, n, crc); });
        benchmark::DoNotOptimize(crc);
    }
    Finish(state);
}

void BM_Isal(benchmark::State& state)
{
    Buffer buf;
    for (auto _ : state) {
        uint32_t c = 0;
        ReadThrough(buf, [&](const unsigned char* p, size_t n) { c = crc32_ieee(c, p, n); });
        benchmark::DoNotOptimize(c);
    }
    Finish(state);
}

// The SHA-256 this program links (the updater's: mbedTLS).
void BM_Sha256(benchmark::State& state)
{
    Buffer buf;
    for (auto _ : state) {
        UpdateSha256 sha;
        unsigned char digest[UPDATE_SHA256_SIZE];
        ReadThrough(buf, [&](const unsigned char* p, size_t n) {
            if (!sha.Update(p, n)) abort();
        });
        if (!sha.Finish(digest)) abort();
        benchmark::DoNotOptimize(digest);
    }
    Finish(state);
}

// update-pack's SHA-256, called directly.
void BM_Sha256OpenSsl(benchmark::State& state)
{
    Buffer buf;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) abort();
    for (auto _ : state) {
        unsigned char digest[UPDATE_SHA256_SIZE];
        unsigned int len = 0;
        if (EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) abort();
        ReadThrough(buf, [&](const unsigned char* p, size_t n) {
            if (EVP_DigestUpdate(ctx, p, n) != 1) abort();
        });
        if (EVP_DigestFinal_ex(ctx, digest, &len) != 1) abort();
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    Finish(state);
}

void BM_HashPackage(benchmark::State& state)
{
    for (auto _ : state) {
        uint32_t crc = 0;
        unsigned char sha[32];
        if (UPDATE_HashPackage(g_file.fd, &crc, sha) != 0) abort();
        benchmark::DoNotOptimize(crc);
        benchmark::DoNotOptimize(sha);
    }
    Finish(state);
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

// Collects the best time per iteration of every benchmark while printing
// the usual console report.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    SummaryReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
            double sec = r.real_accumulated_time / static_cast<double>(r.iterations);
            const std::string& name = r.run_name.function_name;
            auto it = best.find(name);
            if (it == best.end() || sec < it->second) best[name] = sec;
            if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> best;
    std::vector<std::string> order;
};

void Target(const char* what, double value, double limit, bool atLeast)
{
    bool met = atLeast ? value >= limit : value <= limit;
    printf("  %-56s %6.2f  (%s %.2f)  %s\n", what, value, atLeast ? ">=" : "<=", limit, met ? "met" : "NOT MET");
}

} // namespace

int main(int argc, char** argv)
{
    const char* dir = getenv("BENCH_TMPFS_DIR");
    if (!MakeFile(dir != nullptr && *dir != '\0' ? dir : "/dev/shm")) return 1;

    size_t n = 0;
    const PackageCrcPath* list = UPDATE_ListPackageCrcPaths(&n);
    std::vector<PackageCrcPath> paths;
    for (size_t i = 0; i < n; ++i)
        if (list[i].available) paths.push_back(list[i]);
    if (!CheckValues(paths)) {
        fprintf(stderr, "CRC values differ\n");
        return 1;
    }

    auto setup = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5)->Repetitions(kRepetitions);
    };
    setup(benchmark::RegisterBenchmark("read", BM_Read, size_t{0}));
    setup(benchmark::RegisterBenchmark("read_16_past_page", BM_Read, size_t{16}));
    for (const auto& path : paths) setup(benchmark::RegisterBenchmark(path.name, BM_Path, path.step));
    setup(benchmark::RegisterBenchmark("isal_crc32_ieee", BM_Isal));
    setup(benchmark::RegisterBenchmark("sha256_mbedtls", BM_Sha256));
    setup(benchmark::RegisterBenchmark("crc+sha256", BM_HashPackage));
    setup(benchmark::RegisterBenchmark("sha256_openssl", BM_Sha256OpenSsl));

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& best = reporter.best;
    if (best.count("read") == 0) return 0;
    const double floor = best["read"];
    printf("\n256 MiB file in %s, %zu KiB page-aligned buffer; best of %d repetitions\n",
           dir != nullptr ? dir : "/dev/shm", UPDATE_CRC_BUFFER_SIZE / 1024, kRepetitions);
    printf("  %-18s %8s %12s\n", "pass", "GB/s", "x read()");
    for (const std::string& name : reporter.order)
        printf("  %-18s %8.2f %12.2f\n", name.c_str(), static_cast<double>(kFileSize) / best[name] / 1e9,
               best[name] / floor);

    printf("targets:\n");
    auto has = [&](const char* k) { return best.count(k) != 0; };
    for (const auto& path : paths)
        if (path.step == UPDATE_PackageCrcByBraid && has("table") && has(path.name)) {
            std::string what = std::string(path.name) + " (portable) speed / table speed";
            Target(what.c_str(), best["table"] / best[path.name], 4.0, true);
        }
    const char* fastest = paths.back().name;
    if (has(fastest) && has("isal_crc32_ieee")) {
        std::string what = std::string(fastest) + " speed / ISA-L speed";
        Target(what.c_str(), best["isal_crc32_ieee"] / best[fastest], 0.95, true);
        what = std::string(fastest) + " time / aligned read() time";
        Target(what.c_str(), best[fastest] / floor, 1.25, false);
    }
    if (has("crc+sha256") && has("sha256_mbedtls"))
        Target("crc+sha256 time / sha256_mbedtls time", best["crc+sha256"] / best["sha256_mbedtls"], 1.1, false);
    return 0;
}
