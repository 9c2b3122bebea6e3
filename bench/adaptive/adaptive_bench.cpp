// Bytes the adaptive download fetches for the benchmark's firmware changes,
// against the bytes that changed and the whole package, with the real
// pieces: each new package built, signed and indexed by update-pack, the
// chunks looked for in the old images as the device looks for them in its
// partitions (UPDATE_FindChunks, each image followed by erased flash), the
// rest fetched from nginx by range requests (UPDATE_FetchRanges), each
// chunk's SHA-256 checked as it arrives, and the assembled package checked
// against the index's SHA-256. Ends with status 1 when a figure misses its
// bound (bench/README.md).
//
//   bench_adaptive WWW URL KEY [ACCESS_LOG]
//
// WWW is nginx's root (Program.bin and its files go there), URL the
// package's address, KEY the signing key, ACCESS_LOG nginx's log of
// "URI STATUS BYTES_SENT" lines. bench/adaptive/run.sh runs it in a recorder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "acquire/range_fetch.h"
#include "base/owners.h"
#include "base/runner.h"
#include "firmware_changes.h"
#include "package/package_index.h"
#include "package/sha256.h"

namespace {

using namespace benchfw;

uint64_t FileSize(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool WriteFile(const std::string& path, const void* data, size_t len)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return fd.get() >= 0 && UPDATE_WriteAll(fd.get(), data, len);
}

// The new firmware as a signed package with its signed index in www.
bool BuildPackage(const Firmware& fw, const std::string& www, const std::string& key)
{
    std::string dir = www + "/images";
    mkdir(dir.c_str(), 0755);
    std::ostringstream manifest;
    manifest << "inner-version = bench\npublic-version = B1\ncompatible = BENCH\nrows = 7\n";
    for (size_t i = 0; i < kImages; ++i) {
        std::string name = "row" + std::to_string(kRows[i]) + ".img";
        if (!WriteFile(dir + "/" + name, fw.images[i].data(), fw.images[i].size())) return false;
        manifest << "[row " << kRows[i] << "]\nfile = " << name << "\n";
    }
    std::string text = manifest.str();
    if (!WriteFile(dir + "/pkg.manifest", text.data(), text.size())) return false;
    const std::string pkg = www + "/Program.bin";
    return UPDATE_RunArgv({UPDATE_PACK_PATH, "create", dir + "/pkg.manifest", pkg}, nullptr, "/dev/null") == 0 &&
           UPDATE_RunArgv({UPDATE_PACK_PATH, "sign", "--index", "--key", key, pkg}, nullptr, "/dev/null") == 0;
}

// nginx's bytes sent (headers included) in the log lines after *seen.
uint64_t ServedSince(const std::string& log, size_t* seen)
{
    std::ifstream in(log);
    uint64_t bytes = 0;
    size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
        if (n < *seen) continue;
        size_t sp = line.rfind(' ');
        if (sp != std::string::npos) bytes += strtoull(line.c_str() + sp + 1, nullptr, 10);
    }
    *seen = n;
    return bytes;
}

bool FileSha256(const std::string& path, unsigned char digest[UPDATE_SHA256_SIZE])
{
    UniqueFd fd(open(path.c_str(), O_RDONLY));
    if (fd.get() < 0) return false;
    UpdateSha256 sha;
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = read(fd.get(), buf.data(), buf.size());
        if (n < 0) return false;
        if (n == 0) break;
        sha.Update(buf.data(), static_cast<size_t>(n));
    }
    return sha.Finish(digest);
}

struct Result {
    uint64_t package = 0;
    uint64_t indexBytes = 0;   // the index and its signature
    uint64_t chunksFetched = 0; // row chunks not found
    uint64_t wanted = 0;       // bytes of the chunks not found (header included)
    RangeFetchStats fetch;
    uint64_t served = 0;       // nginx's bytes sent for the ranges
    uint64_t changedChunks = 0; // bytes of the chunks the old images lack, and of the header
    double searchSeconds = 0;
    double fetchSeconds = 0;
};

bool Adaptive(const Firmware& old, const std::string& www, const std::string& url, Result* r)
{
    const std::string pkg = www + "/Program.bin";
    UpdatePackageIndex index;
    std::string why;
    if (!UPDATE_ReadIndexFile((pkg + ".idx").c_str(), &index, nullptr, &why)) {
        fprintf(stderr, "index: %s\n", why.c_str());
        return false;
    }
    r->package = index.packageSize;
    r->indexBytes = FileSize(pkg + ".idx") + FileSize(pkg + ".idx.sig");
    const std::string out = www + "/../assembled.bin";
    UniqueFd fd(open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(index.packageSize)) != 0) return false;

    std::vector<bool> found(index.chunks.size(), false);
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kImages; ++i) {
        const UpdateIndexSection* row = index.Row(kRows[i]);
        if (row == nullptr) return false;
        UpdateMatchStats stats;
        bool ok = FindInPartition(
            index, *row, old.images[i],
            [&](uint32_t chunk, const unsigned char* data) {
                const UpdateIndexChunk& c = index.chunks[chunk];
                found[chunk] = true;
                return pwrite(fd.get(), data, c.length, c.offset) == static_cast<ssize_t>(c.length);
            },
            &stats);
        if (!ok) return false;
        // The chunks the change made: those the old image, cut the same
        // way, does not have. A change moves the cut after it too, so this
        // is more than the chunks holding a changed byte.
        std::set<std::string> oldChunks;
        size_t at = 0;
        for (uint32_t len : UPDATE_ChunkLengths(old.images[i].data(), old.images[i].size(), index.params)) {
            unsigned char digest[UPDATE_SHA256_SIZE];
            UPDATE_Sha256(old.images[i].data() + at, len, digest);
            oldChunks.insert(std::string(reinterpret_cast<char*>(digest), sizeof digest) + std::to_string(len));
            at += len;
        }
        for (uint32_t k : index.ChunksOf(*row)) {
            const UpdateIndexChunk& c = index.chunks[k];
            const std::string key = std::string(reinterpret_cast<const char*>(c.sha256), UPDATE_SHA256_SIZE) +
                                    std::to_string(c.length);
            if (oldChunks.count(key) == 0) r->changedChunks += c.length;
            if (!found[k]) ++r->chunksFetched;
        }
    }
    r->searchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::vector<UpdateByteRange> ranges;
    std::vector<uint32_t> chunkOf;
    for (uint32_t k = 0; k < index.chunks.size(); ++k) {
        if (found[k]) continue;
        ranges.push_back({index.chunks[k].offset, index.chunks[k].length});
        chunkOf.push_back(k);
        r->wanted += index.chunks[k].length;
    }
    for (const UpdateIndexSection& s : index.sections)
        if (s.kind != UpdateIndexKind::Row) r->changedChunks += s.length;

    size_t cur = 0;
    uint64_t done = 0;
    UpdateSha256 sha;
    bool bad = false;
    auto t1 = std::chrono::steady_clock::now();
    RangeFetchResult res = UPDATE_FetchRanges(
        url.c_str(), ranges, nullptr,
        [&](uint64_t offset, const unsigned char* data, size_t len) {
            if (cur >= ranges.size() || offset != ranges[cur].offset + done) return !(bad = true);
            if (pwrite(fd.get(), data, len, static_cast<off_t>(offset)) != static_cast<ssize_t>(len)) return false;
            sha.Update(data, len);
            done += len;
            if (done == ranges[cur].length) {
                unsigned char digest[UPDATE_SHA256_SIZE];
                sha.Finish(digest);
                sha.Restart();
                if (memcmp(digest, index.chunks[chunkOf[cur]].sha256, UPDATE_SHA256_SIZE) != 0) return !(bad = true);
                ++cur;
                done = 0;
            }
            return true;
        },
        &r->fetch);
    r->fetchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
    if (res != RangeFetchResult::Ok || bad || cur != ranges.size()) {
        fprintf(stderr, "range fetch: result %d, %s\n", static_cast<int>(res), bad ? "a chunk's SHA-256 differs" : "");
        return false;
    }
    unsigned char digest[UPDATE_SHA256_SIZE];
    if (!FileSha256(out, digest) || memcmp(digest, index.packageSha256, UPDATE_SHA256_SIZE) != 0) {
        fprintf(stderr, "assembled package differs from the index's SHA-256\n");
        return false;
    }
    unlink(out.c_str());
    return true;
}

// The bound the change must keep, and whether it does.
std::string Bound(const Change& change, const Result& r, bool* ok)
{
    const std::string name = change.name;
    const uint64_t fetched = r.fetch.bytesFetched + r.indexBytes;
    char text[128];
    if (name == "identical") {
        *ok = fetched * 50 <= r.package;
        snprintf(text, sizeof text, "<= 2 %% of the package (%.2f %%)", 100.0 * static_cast<double>(fetched) / static_cast<double>(r.package));
    } else if (name == "kernel replaced") {
        *ok = r.fetch.bytesFetched * 10 <= kKernel * 11;
        snprintf(text, sizeof text, "<= 1.1 x the kernel + the index (%.3f x)",
                 static_cast<double>(r.fetch.bytesFetched) / static_cast<double>(kKernel));
    } else if (name.find("inserted") != std::string::npos) {
        *ok = r.chunksFetched <= 4;
        snprintf(text, sizeof text, "<= 4 chunks + the header + the index (%llu chunks)",
                 static_cast<unsigned long long>(r.chunksFetched));
    } else if (name.find("scattered") != std::string::npos) {
        *ok = r.fetch.rangeBytes <= r.changedChunks;
        snprintf(text, sizeof text, "<= the changed chunks + the index (%llu of %llu B)",
                 static_cast<unsigned long long>(r.fetch.rangeBytes),
                 static_cast<unsigned long long>(r.changedChunks));
    } else {
        *ok = true;
        snprintf(text, sizeof text, "none (%.4f x the package)", static_cast<double>(fetched) / static_cast<double>(r.package));
    }
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 4) {
        fprintf(stderr, "usage: bench_adaptive WWW URL KEY [ACCESS_LOG]\n");
        return 2;
    }
    const std::string www = argv[1];
    const std::string url = argv[2];
    const std::string key = argv[3];
    const std::string log = argc > 4 ? argv[4] : "";
    size_t seen = 0;

    const Firmware old = OldFirmware();
    bool allOk = true;
    printf("fetched = index and its signature + range answers' bodies (multipart framing included);\n"
           "ranges = their bytes (wanted and coalesced gaps); served = nginx's bytes sent for them, headers "
           "included;\nsearch = chunking and hashing the old images on this machine\n\n");
    printf("%-26s %9s %6s %9s %9s %9s %9s %4s %9s %7s %9s %7s  %s\n", "change", "package", "chunks", "index B",
           "ranges B", "fetched B", "served B", "req", "changed", "x chg", "% package", "search", "bound");
    for (const Change& change : Changes(old)) {
        if (!BuildPackage(change.next, www, key)) {
            fprintf(stderr, "%s: update-pack failed\n", change.name);
            return 1;
        }
        if (!log.empty()) ServedSince(log, &seen);
        Result r;
        if (!Adaptive(old, www, url, &r)) {
            fprintf(stderr, "%s: adaptive download failed\n", change.name);
            return 1;
        }
        r.served = log.empty() ? 0 : ServedSince(log, &seen);
        const uint64_t fetched = r.fetch.bytesFetched + r.indexBytes;
        char ratio[32] = "-";
        if (change.changed != 0)
            snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(fetched) / static_cast<double>(change.changed));
        bool ok = false;
        std::string bound = Bound(change, r, &ok);
        allOk = allOk && ok;
        printf("%-26s %9llu %6llu %9llu %9llu %9llu %9llu %4u %9llu %7s %9.2f %6.2fs  %s %s\n", change.name,
               static_cast<unsigned long long>(r.package), static_cast<unsigned long long>(r.chunksFetched),
               static_cast<unsigned long long>(r.indexBytes), static_cast<unsigned long long>(r.fetch.rangeBytes),
               static_cast<unsigned long long>(fetched), static_cast<unsigned long long>(r.served),
               r.fetch.requests, static_cast<unsigned long long>(change.changed), ratio,
               100.0 * static_cast<double>(fetched) / static_cast<double>(r.package), r.searchSeconds,
               ok ? "ok" : "MISSED", bound.c_str());
        fflush(stdout);
    }
    return allOk ? 0 : 1;
}
