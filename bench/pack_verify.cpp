// update-pack verify of a 256 MiB signed package in a RAM file system, side
// by side in one run with "openssl dgst -sha256 -verify" of the same file and
// with the package CRC alone (one pass of UPDATE_CountPackageCrc over the
// open file, in this process): whole runs of each program, rounds in turn.
// BENCH_OTHER_UPDATE_PACK names another build's update-pack to run beside.
#include "base/runner.h"
#include "package/format.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kDataSize = (size_t{256} << 20) - UPDATE_HEADER_SIZE;

bool WritePackage(const std::string& path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<unsigned char> chunk(UPDATE_CRC_BUFFER_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint32_t crc = 0xFFFFFFFFu;
    bool ok = lseek(fd, UPDATE_HEADER_SIZE, SEEK_SET) == static_cast<off_t>(UPDATE_HEADER_SIZE);
    for (size_t done = 0; ok && done < kDataSize; done += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&chunk[i], &x, 8);
        }
        size_t n = std::min(chunk.size(), kDataSize - done);
        crc = UPDATE_PackageCrcStep(chunk.data(), n, crc);
        ok = write(fd, chunk.data(), n) == static_cast<ssize_t>(n);
    }
    std::vector<unsigned char> header(UPDATE_HEADER_SIZE, 0);
    snprintf(reinterpret_cast<char*>(header.data()), UPDATE_VERSION_FIELD_SIZE, "V1.0$$P1.0$%u", crc);
    strcpy(reinterpret_cast<char*>(header.data()) + UPDATE_VERSION_FIELD_SIZE, "NVR-A1");
    header[UPDATE_COUNT_OFFSET] = 1;
    SubImageEntry row{};
    strcpy(row.name, "Program.bin");
    row.length = static_cast<uint32_t>(kDataSize);
    row.offset = UPDATE_HEADER_SIZE;
    UPDATE_EncodeSubImageEntry(row, header.data() + UPDATE_TABLE_OFFSET);
    ok = ok && pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    return close(fd) == 0 && ok;
}

double Seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Pass {
    const char* name;
    std::vector<std::string> argv; // empty: the CRC in this process
    std::vector<double> times;
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1) rounds = 1;
    const char* base = getenv("BENCH_TMPFS_DIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/dev/shm") + "/pack_verify_benchXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string dir = tmpl;
    const std::string pkg = dir + "/Program.bin";
    const std::string key = dir + "/key.pem";
    const std::string pub = dir + "/pub.pem";
    const std::string out = dir + "/out.txt";
    auto run = [&](const std::vector<std::string>& args) {
        return UPDATE_RunArgv(args, nullptr, out.c_str(), (dir + "/err.txt").c_str());
    };
    bool ready = WritePackage(pkg) &&
                 run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}) ==
                     0 &&
                 run({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}) == 0 &&
                 run({"openssl", "dgst", "-sha256", "-sign", key, "-out", pkg + ".sig", pkg}) == 0;
    std::vector<Pass> passes = {
        {"openssl dgst -sha256 -verify", {"openssl", "dgst", "-sha256", "-verify", pub, "-signature", pkg + ".sig", pkg}, {}},
        {"update-pack verify --key", {UPDATE_PACK_PATH, "verify", "--key", pub, pkg}, {}},
        {"update-pack verify", {UPDATE_PACK_PATH, "verify", pkg}, {}},
        {"CRC alone (in process)", {}, {}},
    };
    // Another build's update-pack beside this one, to compare builds.
    const char* other = getenv("BENCH_OTHER_UPDATE_PACK");
    if (other != nullptr && *other != '\0') {
        passes.push_back({"other update-pack verify --key", {other, "verify", "--key", pub, pkg}, {}});
        passes.push_back({"other update-pack verify", {other, "verify", pkg}, {}});
    }
    for (int r = 0; ready && r < rounds; ++r) {
        // Each round starts with another pass, so none always follows the same one.
        for (size_t k = 0; ready && k < passes.size(); ++k) {
            Pass& pass = passes[(k + static_cast<size_t>(r)) % passes.size()];
            auto t0 = std::chrono::steady_clock::now();
            if (pass.argv.empty()) {
                int fd = open(pkg.c_str(), O_RDONLY);
                uint32_t crc = 0;
                ready = fd >= 0 && UPDATE_CountPackageCrc(fd, &crc) == 0;
                if (fd >= 0) close(fd);
            } else {
                ready = run(pass.argv) == 0;
            }
            pass.times.push_back(Seconds(t0));
            if (!ready) fprintf(stderr, "%s failed; see %s/err.txt\n", pass.name, dir.c_str());
        }
    }
    if (ready) {
        printf("256 MiB package in %s, ECDSA P-256 signature; %d rounds\n", dir.c_str(), rounds);
        printf("  %-30s %10s %10s\n", "pass", "median ms", "best ms");
        for (const Pass& p : passes)
            printf("  %-30s %10.1f %10.1f\n", p.name, Median(p.times) * 1e3,
                   *std::min_element(p.times.begin(), p.times.end()) * 1e3);
        auto ratio = [&](size_t a, size_t b, double limit) {
            double med = Median(passes[a].times) / Median(passes[b].times);
            double best = *std::min_element(passes[a].times.begin(), passes[a].times.end()) /
                          *std::min_element(passes[b].times.begin(), passes[b].times.end());
            printf("  %-24s / %-30s %5.2f (best %5.2f)  (<= %.2f)  %s\n", passes[a].name, passes[b].name, med, best,
                   limit, med <= limit ? "met" : "NOT MET");
        };
        printf("targets (medians):\n");
        ratio(1, 0, 1.3);
        ratio(2, 3, 1.2);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return ready ? 0 : 1;
}
