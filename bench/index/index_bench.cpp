// What an adaptive download would fetch, for the benchmark's firmware
// changes and several chunkings: the old firmware's images stand for the
// partitions (each followed by erased flash), the new package is indexed as
// update-pack does it, and every chunk of a row not found in the old image
// of that row, the header and any gap count as fetched, plus the index.
//
//   bench_index [DIR]     # scratch files in DIR (default $TMPDIR or /tmp)
//
// Works on plain files only. Images are pseudo-random bytes, as compressed
// kernels and file-system images look to a chunker.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "firmware_changes.h"
#include "base/endian.h"
#include "base/owners.h"
#include "package/format.h"
#include "package/package_index.h"

namespace {

using namespace benchfw;

// Builds the package in memory: a header of zeros with its fields filled in, then the images back
// to back in the order of kRows. The result must match what UPDATE_BuildPackageIndex reads from
// the scratch file, because chunk offsets from the index are later used directly on these bytes.
Bytes MakePackage(const Firmware& fw)
{
    Bytes pkg(UPDATE_HEADER_SIZE, 0);
    memcpy(pkg.data(), "V2$$B2$0", 8);
    UPDATE_PutLe32(pkg.data() + UPDATE_COUNT_OFFSET, 14);
    for (size_t i = 0; i < 3; ++i) {
        SubImageEntry e{};
        snprintf(e.name, sizeof e.name, "row%u", kRows[i]);
        e.length = static_cast<uint32_t>(fw.images[i].size());
        // The offset is the package's size before this image is appended, so the entry has to be
        // written before the insert. Row 0 starts at UPDATE_HEADER_SIZE, row 1 at 3145728 bytes
        // past that when the kernel has its usual 3 MiB.
        e.offset = static_cast<uint32_t>(pkg.size());
        // The slot follows the row number, not i: the third image goes into slot 6, and the slots
        // between stay zero.
        UPDATE_EncodeSubImageEntry(e, pkg.data() + UPDATE_TABLE_OFFSET + kRows[i] * UPDATE_ENTRY_SIZE);
        pkg.insert(pkg.end(), fw.images[i].begin(), fw.images[i].end());
    }
    return pkg;
}

// One way of cutting to compare; the same params drive both the index and the chunker timing at
// the end.
struct Chunking {
    const char* name;
    UpdateChunkParams params;
};

} // namespace

// Each change is packed once and then indexed and searched under every chunking. The figures have
// no bounds here: status 1 means that a file, index or search step failed.
int main(int argc, char* argv[])
{
    std::string dir = argc > 1 ? argv[1] : (getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp");
    std::string path = dir + "/bench_index.XXXXXX";
    // mkstemp replaces the X's in place, so path then names the real file for the unlink below.
    int tmp = mkstemp(path.data());
    if (tmp < 0) {
        perror(path.c_str());
        return 1;
    }
    UniqueFd pkgFd(tmp);
    // The name goes at once while the descriptor keeps the file alive, so no return path leaves a
    // scratch file behind.
    unlink(path.c_str());

    const Firmware old = OldFirmware();
    const std::vector<Change> changes = Changes(old);

    const Chunking chunkings[] = {
        {"CDC 16 KiB", UPDATE_ChunkParams(16384)},
        {"CDC 32 KiB", UPDATE_ChunkParams(32768)},
        {"CDC 64 KiB", UPDATE_ChunkParams(65536)},
        {"fixed 4 KiB", {4096, 4096, 4096}},
        {"fixed 32 KiB", {32768, 32768, 32768}},
    };

    printf("images: kernel %zu, program %zu, web %zu bytes; package %zu bytes\n", kKernel, kProgram, kWeb,
           kKernel + kProgram + kWeb + UPDATE_HEADER_SIZE);
    printf("fetched = header + chunks not found in the old image of their row + the index;\n"
           "256MiB idx = the index of a 256 MiB package of such chunks; MB/s = the search (chunking and hashing the\n"
           "old images), this machine\n\n");
    printf("%-26s %-13s %7s %8s %9s %10s %9s %9s %10s %7s\n", "change", "chunking", "chunks", "fetched", "index B",
           "fetched B", "x changed", "% package", "256MiB idx", "MB/s");
    for (const Change& change : changes) {
        Bytes pkg = MakePackage(change.next);
        // The file is reused for every change, and a package can be shorter than the one before:
        // the 1000 B insertion gives 15384 bytes less than the 16 KiB one. Truncating drops the
        // old tail, and since it does not move the file position, the seek is needed to write from
        // 0.
        if (ftruncate(pkgFd.get(), 0) != 0 || lseek(pkgFd.get(), 0, SEEK_SET) != 0 || !UPDATE_WriteAll(pkgFd.get(), pkg.data(), pkg.size())) {
            perror("write");
            return 1;
        }
        for (const Chunking& ch : chunkings) {
            UpdatePackageIndex index;
            std::string why;
            if (!UPDATE_BuildPackageIndex(pkgFd.get(), ch.params, &index, &why)) {
                fprintf(stderr, "index: %s\n", why.c_str());
                return 1;
            }
            uint64_t indexBytes = UPDATE_EncodeIndex(index).size();
            uint64_t found = 0;
            uint64_t rowChunks = 0;
            uint64_t foundChunks = 0;
            double seconds = 0;
            uint64_t searched = 0;
            for (size_t i = 0; i < 3; ++i) {
                const UpdateIndexSection* row = index.Row(kRows[i]);
                if (row == nullptr) {
                    fprintf(stderr, "row %u missing from the index\n", kRows[i]);
                    return 1;
                }
                UpdateMatchStats stats;
                auto t0 = std::chrono::steady_clock::now();
                // The timed span includes the callback's memcmp, so the search rate carries that
                // cost too.
                bool ok = FindInPartition(
                    index, *row, old.images[i],
                    [&](uint32_t chunk, const unsigned char* data) {
                        const UpdateIndexChunk& c = index.chunks[chunk];
                        // A chunk reported as found must equal the new package's bytes at its
                        // offset, so a false match ends the run rather than lowering the fetched
                        // figure.
                        return memcmp(data, pkg.data() + c.offset, c.length) == 0;
                    },
                    &stats);
                seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                searched += stats.bytesRead;
                if (!ok) {
                    fprintf(stderr, "search failed or found wrong bytes\n");
                    return 1;
                }
                found += stats.bytesFound;
                foundChunks += stats.chunksFound;
                rowChunks += row->chunkCount;
            }
            // The header is never searched for, so it stays in the difference. If every row chunk
            // is found, what remains is the header, any gap and the index.
            uint64_t fetched = pkg.size() - found + indexBytes;
            // The index of a 256 MiB package of such chunks.
            uint64_t big = static_cast<uint64_t>(static_cast<double>(indexBytes) * (256.0 * 1048576) /
                                                 static_cast<double>(pkg.size()));
            // The identical firmware has changed = 0 and keeps the dash, which avoids a division
            // by zero.
            char ratio[32] = "-";
            if (change.changed != 0) {
                snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(fetched) / static_cast<double>(change.changed));
            }
            printf("%-26s %-13s %7zu %8llu %9llu %10llu %9s %9.2f %10llu %7.0f\n", change.name, ch.name,
                   index.chunks.size(), static_cast<unsigned long long>(rowChunks - foundChunks),
                   static_cast<unsigned long long>(indexBytes),
                   static_cast<unsigned long long>(fetched), ratio,
                   100.0 * static_cast<double>(fetched) / static_cast<double>(pkg.size()),
                   static_cast<unsigned long long>(big), static_cast<double>(searched) / 1e6 / seconds);
        }
    }
    // The chunker alone over the program image, best of five.
    printf("\nchunker alone over the %zu-byte program image (best of 5):\n", kProgram);
    for (const Chunking& ch : chunkings) {
        double best = 1e9;
        size_t chunks = 0;
        for (int round = 0; round < 5; ++round) {
            auto t0 = std::chrono::steady_clock::now();
            chunks = UPDATE_ChunkLengths(old.images[1].data(), old.images[1].size(), ch.params).size();
            // The fastest round is the one least disturbed by other load; the chunk count is the
            // same in each, as the input does not change.
            best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        }
        printf("  %-13s %6zu chunks %7.0f MB/s\n", ch.name, chunks, static_cast<double>(kProgram) / 1e6 / best);
    }
    return 0;
}
