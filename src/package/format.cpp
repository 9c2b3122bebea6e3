/*
 * Reads, checks and writes the sub-image table of a package and computes the hashes of its data. A
 * table read checks the row count against the file size before it allocates, then decodes the
 * rows; checking where each row's image lies is a separate step over the finished table. Both hash
 * functions first look for hashes already kept for the descriptor and otherwise stream the file
 * through one shared read loop. That loop moves the file position, while the table is read at
 * explicit offsets.
 */
#include "package/format.h"

#include "base/endian.h"
#include "base/log.h"
#include "base/text.h"
#include "base/owners.h"
#include "package/package_hashes.h"
#include "package/page_buffer.h"
#include "package/sha256.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

const char* const UPDATE_KindNames[12] = {
    "uImage.bin",  "Program.bin", "Uboot.bin",      "Config.bin",      "Bootlog.bin",      "Activex.bin",
    "Update.bin",  "Oem.bin",     "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};

namespace {

constexpr size_t kNameSize = sizeof(SubImageEntry::name);

// Flushed at once, so that the line shows even when stdout is a pipe or file and therefore fully
// buffered.
void ConsoleLine(const char* text)
{
    printf("%s\n", text);
    fflush(stdout);
}

// Reads fd from offset start to its end through one CRC buffer and hands
// every piece, with its file offset, to consume.
template <typename Consume>
int ReadPackageFrom(int fd, off_t start, Consume consume)
{
    // Counted before anything can fail, so a pass that breaks off counts too.
    UPDATE_CountPackagePass();
    UpdatePageBuffer buf;
    if (!UPDATE_AllocZeroed(&buf, UPDATE_CRC_BUFFER_SIZE)) {
        ConsoleLine("malloc head memery failed!");
        return -1;
    }
    if (lseek(fd, start, SEEK_SET) < 0) {
        ConsoleLine("lseek packet file failed!");
        return -1;
    }
    // Tracked here because a read may return fewer bytes than asked: consume gets the true file
    // offset of each piece whatever its size.
    uint64_t offset = static_cast<uint64_t>(start);
    for (;;) {
        ssize_t n = UPDATE_ReadSome(fd, buf.data(), buf.size());
        if (n < 0) {
            ConsoleLine("read head file failed!");
            return -1;
        }
        if (n == 0) return 0;
        // A nonzero result from consume ends the pass early, without a console line of its own.
        if (consume(buf.data(), static_cast<size_t>(n), offset) != 0) return -1;
        offset += static_cast<uint64_t>(n);
    }
}

} // namespace

SubImageEntry UPDATE_DecodeSubImageEntry(const unsigned char* row)
{
    SubImageEntry e{};
    memcpy(e.name, row, kNameSize);
    e.name[kNameSize - 1] = '\0'; // a name that fills its field is cut to 127 characters
    // The four numbers follow the 128-byte name, least significant byte first: bytes 00 10 00 00
    // at row + 132 give offset 4096.
    e.length = UPDATE_GetLe32(row + 128);
    e.offset = UPDATE_GetLe32(row + 132);
    e.flashOffset = UPDATE_GetLe32(row + 136);
    e.reserved = UPDATE_GetLe32(row + 140);
    return e;
}

void UPDATE_EncodeSubImageEntry(const SubImageEntry& entry, unsigned char* row)
{
    // Clears the whole field first, so that no old bytes of the row remain behind a short name.
    memset(row, 0, kNameSize);
    UPDATE_CopyText(reinterpret_cast<char*>(row), kNameSize, entry.name);
    UPDATE_PutLe32(row + 128, entry.length);
    UPDATE_PutLe32(row + 132, entry.offset);
    UPDATE_PutLe32(row + 136, entry.flashOffset);
    UPDATE_PutLe32(row + 140, entry.reserved);
}

bool UPDATE_ReadSubImageTable(const char* pszBinFile, SubImageTable* table)
{
    // Emptied before the open, so that a caller who reuses a table sees no rows of an earlier
    // package after a failure.
    table->rows.clear();
    table->fileSize = 0;
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG("Get patifition failed. BinFile:%s", pszBinFile);
        return false;
    }
    return UPDATE_ReadSubImageTableAt(fd.get(), pszBinFile, table);
}

bool UPDATE_ReadSubImageTableAt(int fd, const char* pszBinFile, SubImageTable* table)
{
    table->rows.clear();
    unsigned char raw[4];
    ssize_t got = UPDATE_ReadFullAt(fd, raw, sizeof raw, UPDATE_COUNT_OFFSET);
    // A short read counts as 0 rows and is refused below like an empty table.
    uint32_t count = got == static_cast<ssize_t>(sizeof raw) ? UPDATE_GetLe32(raw) : 0;
    // The count comes from outside: its table must lie inside the file, which
    // also bounds the memory it asks for.
    uint64_t tableBytes = uint64_t{count} * UPDATE_ENTRY_SIZE;
    struct stat st {};
    // Three rows take 432 bytes, so the file must have at least 2052 + 432 = 2484. The SIZE_MAX
    // test matters where size_t has 32 bits: the cast for the allocation below would otherwise cut
    // the product.
    bool fits = fstat(fd, &st) == 0 && tableBytes <= SIZE_MAX &&
                UPDATE_TABLE_OFFSET + tableBytes <= static_cast<uint64_t>(st.st_size);
    if (count == 0 || !fits) {
        UPDATE_LOG("Read image file failed. BinFile:%s", pszBinFile);
        return false;
    }
    UPDATE_LOG("sub image count %lu", static_cast<unsigned long>(count));

    std::vector<unsigned char> block;
    std::vector<SubImageEntry> rows;
    if (!UPDATE_AllocZeroed(&block, static_cast<size_t>(tableBytes)) ||
        !UPDATE_TryAlloc([&] { rows.resize(count); })) {
        UPDATE_LOG("malloc pstFileStruct failed.");
        return false;
    }
    // Should the file shrink meanwhile, the rows not read stay zero and so
    // are absent.
    if (UPDATE_ReadFullAt(fd, block.data(), block.size(), UPDATE_TABLE_OFFSET) < 0) {
        UPDATE_LOG("Read image file failed.");
        return false;
    }
    for (size_t i = 0; i < count; ++i) rows[i] = UPDATE_DecodeSubImageEntry(block.data() + i * UPDATE_ENTRY_SIZE);
    // Handed over only once every row is decoded; each failure above leaves the rows empty.
    table->rows = std::move(rows);
    table->fileSize = static_cast<uint64_t>(st.st_size);
    return true;
}

int UPDATE_CheckSubImageRows(const SubImageTable& table)
{
    for (size_t i = 0; i < table.count(); ++i) {
        const SubImageEntry* e = table.Row(i);
        if (e == nullptr) continue;
        // In 64 bits: offset + length of two 32-bit fields cannot wrap there.
        const uint64_t end = uint64_t{e->offset} + e->length;
        // The end is exclusive: offset 4096 with length 100 passes in a file of 4196 bytes and is
        // refused in one of 4195.
        if (e->offset >= UPDATE_HEADER_SIZE && end <= table.fileSize) continue;
        UPDATE_LOG("sub image %lu (%s) at bytes %lu to %llu lies outside the package data, bytes %lu to %llu, "
                   "package refused.",
                   static_cast<unsigned long>(i), e->name, static_cast<unsigned long>(e->offset),
                   static_cast<unsigned long long>(end), static_cast<unsigned long>(UPDATE_HEADER_SIZE),
                   static_cast<unsigned long long>(table.fileSize));
        return -1;
    }
    return 0;
}

int UPDATE_CountPackageCrc(int fd, uint32_t* puCrcNum)
{
    PackageHashes kept;
    if (UPDATE_FindPackageHashes(fd, &kept)) {
        *puCrcNum = kept.crc;
        return 0;
    }
    // The register is carried from piece to piece, so the result does not depend on how the reads
    // divide the data. This pass starts behind the header and yields no SHA-256, so its result is
    // not kept.
    uint32_t crc = 0xFFFFFFFFu;
    int rc = ReadPackageFrom(fd, UPDATE_HEADER_SIZE, [&](const unsigned char* p, size_t n, uint64_t) {
        crc = UPDATE_PackageCrcStep(p, n, crc);
        return 0;
    });
    if (rc == 0) *puCrcNum = crc;
    return rc;
}

int UPDATE_HashPackage(int fd, uint32_t* puCrcNum, unsigned char sha256[UPDATE_SHA256_SIZE])
{
    PackageHashes hashes;
    if (!UPDATE_FindPackageHashes(fd, &hashes)) {
        PackagePass pass;
        // Begun before the first read and handed back with the finished hashes. When keep is false
        // the hashes are still returned, just not stored.
        bool keep = UPDATE_BeginPackagePass(fd, &pass);
        UpdatePackageHasher hasher;
        // Each piece is still in cache for the second hash over it.
        int rc = ReadPackageFrom(fd, 0, [&](const unsigned char* p, size_t n, uint64_t offset) {
            // The hasher needs the offset because the pass starts at byte 0, while the CRC leaves
            // out the first 4096 bytes.
            return hasher.Take(offset, p, n) ? 0 : -1;
        });
        if (rc != 0 || !hasher.Finish(&hashes)) return -1;
        if (keep) UPDATE_KeepPackageHashes(pass, hashes);
    }
    *puCrcNum = hashes.crc;
    memcpy(sha256, hashes.sha256, UPDATE_SHA256_SIZE);
    return 0;
}

int UPDATE_CheckPackageCrc(uint32_t expectedCrc, const char* pszBinFile)
{
    UniqueFd fd(open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        UPDATE_LOG_FILE("open file %s failed!", pszBinFile);
        return -1;
    }
    uint32_t crc = 0;
    if (UPDATE_CountPackageCrc(fd.get(), &crc) != 0) {
        fd.reset();
        UPDATE_LOG_FILE("Count crc failed!");
        return -1;
    }
    fd.reset();
    UPDATE_LOG_FILE("Read head crc: %u, count file crc: %u.", expectedCrc, crc);
    // A mismatch and a failed read both return -1; only the log tells them apart.
    return crc == expectedCrc ? 0 : -1;
}
