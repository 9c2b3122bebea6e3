/*
 * Builds a package in two passes over the images the manifest names. The first opens and sizes
 * each present image and plans its table row; the second copies the data through the descriptors
 * still open and carries one CRC across all of it. The version text in the header holds that CRC,
 * so zeros keep the header's place until the copying is done. The output is committed only after
 * the real header is in, and the index, which reads the package back by its path, comes last.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/endian.h"
#include "base/owners.h"
#include "base/text.h"
#include "pack/manifest.h"
#include "pack/pack.h"
#include "pack/pack_index.h"

namespace {

const char* const CREATE_USAGE =
    "Usage: update-pack create [--index] MANIFEST PACKAGE\n"
    "Builds PACKAGE from the images MANIFEST names: header, sub-image table,\n"
    "the images one after the other, and the package CRC in the version text.\n"
    "An existing PACKAGE is replaced only when the whole package is written.\n"
    "The manifest format is described in docs/update-pack.md.\n"
    "  --index  write PACKAGE.idx too (update-pack index)\n";

// An image kept open from the sizing pass to the copying pass, so both see the same file even when
// its path is replaced in between. A row that is not present keeps an empty fd and size 0.
struct OpenImage {
    UniqueFd fd;
    uint64_t size = 0;
};

// Words for the error message once S_ISREG has failed. Links need no case, since the mode comes
// from fstat on a descriptor opened through them.
const char* FileKind(mode_t mode)
{
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// The header with the table as planned and the CRC of the data written.
std::vector<unsigned char> BuildHeader(const PackManifest& manifest, const std::vector<SubImageEntry>& entries,
                                       uint32_t crc)
{
    // The zero fill stands behind both texts and in whatever the copies below leave untouched.
    // Those copies check no lengths, so each text must already fit its field, with up to ten
    // digits of the CRC counted in.
    std::vector<unsigned char> header(UPDATE_HEADER_SIZE, 0);
    // The CRC is the fourth field, in decimal: texts A, B and C with CRC 305419896 give
    // A$B$C$305419896.
    std::string version =
        manifest.innerVersion + "$" + manifest.reserved + "$" + manifest.publicVersion + "$" + std::to_string(crc);
    memcpy(header.data(), version.data(), version.size());
    std::string compat;
    // The separator goes in front of each entry after the first: a and b become a$b, with no
    // trailing $.
    for (const std::string& entry : manifest.compatible) compat += (compat.empty() ? "" : "$") + entry;
    memcpy(header.data() + UPDATE_VERSION_FIELD_SIZE, compat.data(), compat.size());
    // Counts every row, absent ones too, because a row's place in the table is its index.
    UPDATE_PutLe32(header.data() + UPDATE_COUNT_OFFSET, static_cast<uint32_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        UPDATE_EncodeSubImageEntry(entries[i], header.data() + UPDATE_TABLE_OFFSET + i * UPDATE_ENTRY_SIZE);
    }
    return header;
}

} // namespace

// The package gets its name only through Commit, so each failure before that returns without it; a
// failed index comes after it and leaves the finished package in place with a failure status.
int PACK_Create(int argc, char* argv[])
{
    if (PACK_WantsHelp(argc, argv)) {
        fputs(CREATE_USAGE, stdout);
        return PACK_EXIT_OK;
    }
    // Must come before the search for options, which would report --index as unknown. Afterwards
    // argv[1] and argv[2] are the two files wherever the flag stood.
    bool withIndex = PACK_TakeFlag(&argc, argv, "--index");
    // Index 0 can mean "no option" because argv[0] is the command's own name.
    if (int i = PACK_FirstOption(argc, argv)) {
        return PACK_UsageError(argv[0], CREATE_USAGE, "unknown option '%s'", argv[i]);
    }
    if (argc > 1 && PACK_IsStdio(argv[1])) {
        return PACK_UsageError(argv[0], CREATE_USAGE,
                               "'-' (standard input) cannot be the manifest: its image paths are taken from its "
                               "directory; give its file");
    }
    if (argc > 2 && PACK_IsStdio(argv[2])) {
        return PACK_UsageError(argv[0], CREATE_USAGE,
                               "'-' (standard output) cannot be the package: its header is written last, once "
                               "the CRC is known; give a file");
    }
    if (argc != 3) {
        return PACK_UsageError(argv[0], CREATE_USAGE, "2 arguments wanted (MANIFEST PACKAGE), %d given", argc - 1);
    }
    const char* pszManifest = argv[1];
    const char* pszPackage = argv[2];
    PackManifest manifest;
    if (!PACK_ReadManifest(pszManifest, &manifest)) return PACK_EXIT_FAILED;

    // Open and size every image first, so that a missing one or a package
    // too large for 32-bit offsets fails before anything is written.
    std::vector<OpenImage> images(manifest.rowCount);
    std::vector<SubImageEntry> entries(manifest.rowCount);
    // Where the next image starts. With header size H, images of 100 and 50 bytes get offsets H
    // and H+100, and the final value H+150 is the size of the package.
    uint64_t offset = UPDATE_HEADER_SIZE;
    for (size_t i = 0; i < manifest.rowCount; ++i) {
        const PackRowSpec& row = manifest.rows[i];
        SubImageEntry& entry = entries[i];
        // An all-zero row is an absent one: its length is 0. Skipped rows keep their place, so
        // later rows do not move up.
        memset(&entry, 0, sizeof entry);
        if (!row.present) continue;
        // O_NONBLOCK: opening a FIFO would otherwise wait for a writer that
        // may never come; the type is checked before anything is read.
        images[i].fd.reset(open(row.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!images[i].fd || fstat(images[i].fd.get(), &st) != 0) {
            PACK_Error("%s:%d: image %s: %s", pszManifest, row.line, row.file.c_str(), strerror(errno));
            return PACK_EXIT_FAILED;
        }
        if (!S_ISREG(st.st_mode)) {
            PACK_Error("%s:%d: image %s is %s, not a regular file", pszManifest, row.line, row.file.c_str(),
                       FileKind(st.st_mode));
            return PACK_EXIT_FAILED;
        }
        // The flag was only needed for the open; the copying pass reads with ordinary blocking
        // calls.
        int flags = fcntl(images[i].fd.get(), F_GETFL);
        if (flags < 0 || fcntl(images[i].fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
            PACK_Error("%s:%d: image %s: %s", pszManifest, row.line, row.file.c_str(), strerror(errno));
            return PACK_EXIT_FAILED;
        }
        if (st.st_size == 0) {
            PACK_Error("%s:%d: image %s is empty (a row of length 0 is an absent image; leave the row out)",
                       pszManifest, row.line, row.file.c_str());
            return PACK_EXIT_FAILED;
        }
        images[i].size = static_cast<uint64_t>(st.st_size);
        // Added in 64 bits, so the sum cannot wrap, and the limit makes both casts below lossless.
        // At offset 0xFFFFFF00 an image of 0xFF bytes still fits; one of 0x100 is refused.
        if (offset + images[i].size > 0xFFFFFFFFull) {
            PACK_Error("%s:%d: image %s does not fit: a package ends before 4 GiB (32-bit offsets)", pszManifest,
                       row.line, row.file.c_str());
            return PACK_EXIT_FAILED;
        }
        UPDATE_CopyText(entry.name, row.name.c_str());
        entry.length = static_cast<uint32_t>(images[i].size);
        entry.offset = static_cast<uint32_t>(offset);
        entry.flashOffset = row.flashOffset;
        offset += images[i].size;
    }

    PackOutputFile out;
    if (!out.Open(pszPackage)) {
        PACK_Error("%s: cannot create: %s", pszPackage, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // Room for the header, written last, once the CRC is known.
    std::vector<unsigned char> zeros(UPDATE_HEADER_SIZE, 0);
    if (!UPDATE_WriteAll(out.fd(), zeros.data(), zeros.size())) {
        PACK_Error("%s: write failed: %s", pszPackage, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    // One running value goes through every copy, so the result covers the images as one stream.
    // The header's bytes are not in it, which is what lets the header carry it.
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < manifest.rowCount; ++i) {
        if (!manifest.rows[i].present) continue;
        const std::string& file = manifest.rows[i].file;
        uint64_t copied = 0;
        bool readFailed = false;
        // One byte past the size notices an image that grew since it was sized.
        if (!PACK_CopyStream(images[i].fd.get(), out.fd(), images[i].size + 1, &copied, &crc, &readFailed)) {
            PACK_Error("%s: %s failed: %s", readFailed ? file.c_str() : pszPackage, readFailed ? "read" : "write",
                       strerror(errno));
            return PACK_EXIT_FAILED;
        }
        // For a planned size of 1000, a grown image gives 1001 and one cut to 990 gives 990.
        // Either would make the planned lengths and offsets wrong.
        if (copied != images[i].size) {
            PACK_Error("%s: image changed while it was read (%llu bytes, %llu expected)", file.c_str(),
                       static_cast<unsigned long long>(copied), static_cast<unsigned long long>(images[i].size));
            return PACK_EXIT_FAILED;
        }
    }
    std::vector<unsigned char> header = BuildHeader(manifest, entries, crc);
    // Offset 0 puts the header over the zeros. A short write counts as a failure, and Commit runs
    // only when the whole header is in.
    if (pwrite(out.fd(), header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || !out.Commit()) {
        PACK_Error("%s: write failed: %s", pszPackage, strerror(errno));
        return PACK_EXIT_FAILED;
    }
    printf("%s: %zu rows, %llu bytes, CRC %u (0x%08X)\n", pszPackage, manifest.rowCount,
           static_cast<unsigned long long>(offset), crc, crc);
    if (withIndex && !PACK_WriteIndex(pszPackage)) return PACK_EXIT_FAILED;
    return PACK_EXIT_OK;
}
