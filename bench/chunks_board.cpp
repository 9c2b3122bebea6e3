// The adaptive download's partition search on the emulated board: an image
// of pseudo-random bytes written into an MTD partition as nandwrite -p lays
// it (bad blocks passed over), then read back through the updater's
// partition reader to the updater's limit (the image and a quarter more),
// once alone and once with the search (UPDATE_FindChunks: content-defined
// chunking and the SHA-256 of every chunk), and the chunker alone over the
// image in memory. Nanoseconds per byte; under qemu's -icount shift=0 they
// read as instructions per byte. bench/board_chunks.sh runs it.
//
//   chunks_board LABEL IMAGE_BYTES DEVICE
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <mtd/mtd-user.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "acquire/partition_source.h"
#include "package/chunker.h"
#include "package/package_index.h"
#include "package/sha256.h"

namespace {

double Now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

std::vector<unsigned char> Image(size_t n)
{
    std::vector<unsigned char> b(n);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = static_cast<unsigned char>(x >> 24);
    }
    return b;
}

// Erases the partition and writes the image into its good blocks from the
// start, the last page padded as erased flash.
bool Fill(const char* device, const std::vector<unsigned char>& image)
{
    int fd = open(device, O_RDWR);
    mtd_info_t info{};
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0) return false;
    std::vector<unsigned char> block(info.erasesize);
    size_t at = 0;
    for (uint32_t off = 0; off < info.size; off += info.erasesize) {
        loff_t pos = off;
        if (ioctl(fd, MEMGETBADBLOCK, &pos) > 0) continue;
        erase_info_t erase{off, info.erasesize};
        if (ioctl(fd, MEMERASE, &erase) != 0) return false;
        if (at >= image.size()) continue;
        size_t n = std::min<size_t>(info.erasesize, image.size() - at);
        memset(block.data(), 0xff, block.size());
        memcpy(block.data(), image.data() + at, n);
        size_t pages = (n + info.writesize - 1) / info.writesize * info.writesize;
        if (pwrite(fd, block.data(), pages, off) != static_cast<ssize_t>(pages)) return false;
        at += n;
    }
    close(fd);
    return at == image.size();
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        fprintf(stderr, "usage: chunks_board LABEL IMAGE_BYTES DEVICE\n");
        return 2;
    }
    const char* label = argv[1];
    const size_t size = strtoull(argv[2], nullptr, 0);
    const char* device = argv[3];
    const std::vector<unsigned char> image = Image(size);
    if (!Fill(device, image)) {
        fprintf(stderr, "chunks-board %s: cannot write %s\n", label, device);
        return 1;
    }
    const uint64_t limit = size + size / 4;
    std::string why;

    UpdatePartitionSource alone;
    if (!alone.Open(device, limit, &why)) {
        fprintf(stderr, "chunks-board %s: %s\n", label, why.c_str());
        return 1;
    }
    std::vector<unsigned char> buf(65536);
    double t0 = Now();
    uint64_t read = 0;
    for (ssize_t n; (n = alone.Read(buf.data(), buf.size())) > 0;) read += static_cast<uint64_t>(n);
    double readNs = Now() - t0;

    UpdatePackageIndex index;
    index.params = UPDATE_ChunkParams();
    UpdatePartitionSource searched;
    if (!searched.Open(device, limit, &why)) return 1;
    UpdateMatchStats stats;
    t0 = Now();
    bool ok = UPDATE_FindChunks(
        index, {}, [&](unsigned char* b, size_t len) { return searched.Read(b, len); },
        [](uint32_t, const unsigned char*) { return true; }, &stats);
    double findNs = Now() - t0;

    t0 = Now();
    size_t chunks = UPDATE_ChunkLengths(image.data(), image.size(), index.params).size();
    double chunkNs = Now() - t0;

    unsigned char digest[UPDATE_SHA256_SIZE];
    t0 = Now();
    UPDATE_Sha256(image.data(), image.size(), digest);
    double shaNs = Now() - t0;

    if (!ok || stats.bytesRead != read) {
        fprintf(stderr, "chunks-board %s: search failed\n", label);
        return 1;
    }
    const double r = static_cast<double>(read);
    const double s = static_cast<double>(size);
    printf("chunks-board %s: %llu bytes read (%llu bad blocks), %zu chunks; ns/byte: read %.2f, read+search %.2f, "
           "chunker alone %.2f, SHA-256 alone (%s) %.2f\n",
           label, static_cast<unsigned long long>(read), static_cast<unsigned long long>(alone.badBlocks()), chunks,
           readNs / r, findNs / r, chunkNs / s, UpdateSha256::Library(), shaNs / s);
    return 0;
}
