// update-pack verify of a signed package in a RAM file system (16 and
// 256 MiB unless sizes in MiB are given), side by side in one run with
// "openssl dgst -sha256 -verify" of the same file and with the package CRC
// alone (one pass of UPDATE_CountPackageCrc over the open file, in this
// process, and the same in a process of its own: this program again with
// --crc FILE): whole runs of each program, rounds in turn.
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

// Makes a throwaway key pair and, for each size, a package of pseudo-random data with its header
// and signature, then times several ways of checking that same file. main validates the sizes,
// creates a temporary directory and fills a list of passes whose positions the ratios at the end
// rely on. The flag ready carries a failure forward: once it is false no further pass is timed,
// and control still reaches the removal of the directory. Started with --crc, the program only
// computes one CRC and exits, which lets it serve as one of its own passes.
bool WritePackage(const std::string& path, size_t mib)
{
    // The size includes the header: 1 MiB means 1,048,576 bytes less UPDATE_HEADER_SIZE of data.
    const size_t kDataSize = (mib << 20) - UPDATE_HEADER_SIZE;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::vector<unsigned char> chunk(UPDATE_CRC_BUFFER_SIZE);
    uint64_t x = 0x9E3779B97F4A7C15ull;
    uint32_t crc = 0xFFFFFFFFu;
    // The header's place is left empty for now, because the header holds the CRC of the data,
    // known only after the last chunk.
    bool ok = lseek(fd, UPDATE_HEADER_SIZE, SEEK_SET) == static_cast<off_t>(UPDATE_HEADER_SIZE);
    for (size_t done = 0; ok && done < kDataSize; done += chunk.size()) {
        // Fills eight bytes a step, so the chunk size must be a multiple of 8 or the last memcpy
        // would run past the end. The fixed seed makes the data the same in every run.
        for (size_t i = 0; i < chunk.size(); i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&chunk[i], &x, 8);
        }
        // The last chunk is cut to what is left, and the CRC takes exactly the bytes that are
        // written.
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
    // Fits in 32 bits because main refuses more than 4095 MiB, which is 4,293,918,720 bytes with
    // the header.
    row.length = static_cast<uint32_t>(kDataSize);
    row.offset = UPDATE_HEADER_SIZE;
    UPDATE_EncodeSubImageEntry(row, header.data() + UPDATE_TABLE_OFFSET);
    ok = ok && pwrite(fd, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    // close comes first in the expression so that the descriptor is released after a failed write
    // too, and its own error also counts as failure.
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

// Takes a copy, so the caller's times stay in round order. An even count gives the upper of the
// two middle values: of 4 times, the third smallest. The list must not be empty, which holds here
// because at least one round is run.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The package CRC over the open file, as update-pack verify without a key
// computes it; false when it could not be read.
bool CountCrc(const char* path)
{
    int fd = open(path, O_RDONLY);
    uint32_t crc = 0;
    bool ok = fd >= 0 && UPDATE_CountPackageCrc(fd, &crc) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    // Has to come before the rounds are parsed. The exit status is the whole result, since the
    // parent's run() counts 0 as success.
    if (argc == 3 && strcmp(argv[1], "--crc") == 0) return CountCrc(argv[2]) ? 0 : 1;
    int rounds = argc > 1 ? atoi(argv[1]) : 15;
    if (rounds < 1) rounds = 1;
    std::vector<size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<size_t>(atoi(argv[i])));
    if (sizes.empty()) sizes = {16, 256};
    for (size_t mib : sizes) {
        // Also catches bad text: atoi turns a word into 0, and a negative number becomes a huge
        // size_t.
        if (mib < 1 || mib > 4095) {
            fprintf(stderr, "usage: %s [rounds] [MiB ...] (1 to 4095 MiB)\n", argv[0]);
            return 2;
        }
    }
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
    // The resolved path of this program, so that it can be started again whatever argv[0] held.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto run = [&](const std::vector<std::string>& args) {
        return UPDATE_RunArgv(args, nullptr, out.c_str(), (dir + "/err.txt").c_str());
    };
    bool ready = run({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key}) ==
                     0 &&
                 run({"openssl", "pkey", "-in", key, "-pubout", "-out", pub}) == 0;
    std::vector<std::string> targets;
    bool missed = false;
    for (size_t mib : sizes) {
        // The package keeps one name for all sizes, so each size overwrites the last and needs a
        // new signature from the same key.
        ready = ready && WritePackage(pkg, mib) &&
                run({"openssl", "dgst", "-sha256", "-sign", key, "-out", pkg + ".sig", pkg}) == 0;
        // The ratios below pick passes by index 0 to 4. Keep this order, and append new passes
        // after these, as the optional ones are.
        std::vector<Pass> passes = {
            {"openssl dgst -sha256 -verify", {"openssl", "dgst", "-sha256", "-verify", pub, "-signature", pkg + ".sig", pkg}, {}},
            {"update-pack verify --key", {UPDATE_PACK_PATH, "verify", "--key", pub, pkg}, {}},
            {"update-pack verify", {UPDATE_PACK_PATH, "verify", pkg}, {}},
            {"CRC alone (in process)", {}, {}},
            {"CRC alone (a process)", {self, "--crc", pkg}, {}},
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
                // With 5 passes, round 1 runs indices 1, 2, 3, 4, 0.
                Pass& pass = passes[(k + static_cast<size_t>(r)) % passes.size()];
                // For a pass with arguments the time includes starting the program and waiting for
                // it, not just its checking.
                auto t0 = std::chrono::steady_clock::now();
                ready = pass.argv.empty() ? CountCrc(pkg.c_str()) : run(pass.argv) == 0;
                pass.times.push_back(Seconds(t0));
                if (!ready) fprintf(stderr, "%s failed; see %s/err.txt\n", pass.name, dir.c_str());
            }
        }
        if (!ready) break;
        printf("%zu MiB package in %s, ECDSA P-256 signature; %d rounds\n", mib, dir.c_str(), rounds);
        printf("  %-30s %10s %10s\n", "pass", "median ms", "best ms");
        for (const Pass& p : passes)
            printf("  %-30s %10.1f %10.1f\n", p.name, Median(p.times) * 1e3,
                   *std::min_element(p.times.begin(), p.times.end()) * 1e3);
        // limit 0: for comparison only.
        auto ratio = [&](size_t a, size_t b, double limit) {
            double med = Median(passes[a].times) / Median(passes[b].times);
            double best = *std::min_element(passes[a].times.begin(), passes[a].times.end()) /
                          *std::min_element(passes[b].times.begin(), passes[b].times.end());
            char line[256];
            int n = snprintf(line, sizeof line, "  %4zu MiB: %-24s / %-30s %5.2f (best %5.2f)", mib, passes[a].name,
                             passes[b].name, med, best);
            // snprintf returns the length it wanted, so the verdict is appended only when the
            // first part fitted in the line.
            if (limit > 0 && n > 0 && static_cast<size_t>(n) < sizeof line)
                snprintf(line + n, sizeof line - n, "  (<= %.2f)  %s", limit, med <= limit ? "met" : "NOT MET");
            targets.push_back(line);
            if (limit > 0 && med > limit) missed = true;
        };
        ratio(1, 0, 1.1);
        // Both sides start a process, so the start-up cost weighs on each; the ratio after it sets
        // the same pass against the CRC without that cost.
        ratio(2, 4, 1.2);
        ratio(2, 3, 0);
    }
    if (ready) {
        printf("targets (medians):\n");
        for (const std::string& line : targets) printf("%s\n", line.c_str());
        printf("%s\n", missed ? "a target missed" : "every target met");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // A missed target is only printed; the status tells whether the runs themselves worked.
    return ready ? 0 : 1;
}
