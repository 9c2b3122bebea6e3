/*
 * Reads a zip file's central directory without extracting anything, and refuses listings that are
 * inconsistent or beyond the caller's limits. The end record is searched for in the file's tail,
 * its fields say where the directory lies, and the directory is then walked entry by entry. NotZip
 * means that no end record was found; Refused comes with a reason in why.
 */
#include "custom/zip_listing.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/endian.h"
#include "base/owners.h"

namespace {
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEntrySize = 46;
constexpr size_t kMaxComment = 0xffff;
// Beyond what any archive of maxEntries names needs; a directory larger than
// this is not read into memory.
constexpr uint32_t kMaxDirectory = 1024 * 1024;
// Values that say "see the zip64 record".
constexpr uint16_t kZip64Count = 0xffff;
constexpr uint32_t kZip64Value = 0xffffffff;

uint16_t Le16(const unsigned char* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

ZipListingResult Refuse(std::string* why, const std::string& text)
{
    *why = text;
    return ZipListingResult::Refused;
}
} // namespace

// The entries are cleared first and filled during the walk, so after a refusal they may hold the
// part read so far; the list is complete only with Read.
ZipListingResult UPDATE_ReadZipListing(int fd, size_t maxEntries, uint64_t maxExpanded,
                                       std::vector<ZipEntry>* entries, std::string* why)
{
    entries->clear();
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Refuse(why, "not a regular file");
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (fileSize < kEndSize) return ZipListingResult::NotZip;

    // The end record is the last thing in the file but its comment.
    size_t tailSize = static_cast<size_t>(std::min<uint64_t>(fileSize, kEndSize + kMaxComment));
    // At most 22 + 65535 = 65557 bytes, the end record with the longest comment its 16-bit length
    // allows.
    std::vector<unsigned char> tail(tailSize);
    off_t tailStart = static_cast<off_t>(fileSize - tailSize);
    if (UPDATE_ReadFullAt(fd, tail.data(), tailSize, tailStart) != static_cast<ssize_t>(tailSize)) {
        return Refuse(why, "cannot be read");
    }
    // One past the last offset where a whole record fits, since the loop decrements before use: a
    // 22-byte file starts at 1 and tests offset 0.
    size_t end = tailSize - kEndSize + 1;
    const unsigned char* rec = nullptr;
    while (end-- > 0) {
        const unsigned char* p = tail.data() + end;
        // The search runs backwards, so the match nearest the end wins. A signature whose comment
        // would run past the file is passed over.
        if (UPDATE_GetLe32(p) == kEndSignature && end + kEndSize + Le16(p + 20) <= tailSize) {
            rec = p;
            break;
        }
    }
    if (rec == nullptr) return ZipListingResult::NotZip;

    const uint16_t disk = Le16(rec + 4);
    const uint16_t directoryDisk = Le16(rec + 6);
    const uint16_t countHere = Le16(rec + 8);
    const uint16_t count = Le16(rec + 10);
    const uint32_t directorySize = UPDATE_GetLe32(rec + 12);
    const uint32_t directoryOffset = UPDATE_GetLe32(rec + 16);
    if (disk != 0 || directoryDisk != 0 || countHere != count) return Refuse(why, "split over disks");
    if (count == kZip64Count || directorySize == kZip64Value || directoryOffset == kZip64Value) {
        return Refuse(why, "a zip64 archive");
    }
    if (count > maxEntries) {
        return Refuse(why, std::to_string(count) + " entries, more than " + std::to_string(maxEntries));
    }
    const uint64_t endAt = static_cast<uint64_t>(tailStart) + static_cast<uint64_t>(rec - tail.data());
    // The directory must end exactly where the end record begins: offset 1000 and size 92 need the
    // record at 1092. The sum is made in 64 bits so that it cannot wrap.
    if (directorySize > kMaxDirectory || uint64_t{directoryOffset} + directorySize != endAt) {
        return Refuse(why, "its directory is not where its end record says");
    }

    std::vector<unsigned char> dir(directorySize);
    if (UPDATE_ReadFullAt(fd, dir.data(), dir.size(), directoryOffset) != static_cast<ssize_t>(dir.size())) {
        return Refuse(why, "cannot be read");
    }
    uint64_t expanded = 0;
    size_t at = 0;
    for (uint16_t i = 0; i < count; ++i) {
        const unsigned char* p = dir.data() + at;
        // The walk stays at or before the end of the directory, so this subtraction cannot
        // underflow, and the length is tested before the signature is read.
        if (dir.size() - at < kEntrySize || UPDATE_GetLe32(p) != kEntrySignature) {
            return Refuse(why, "its directory holds fewer entries than it counts");
        }
        const size_t nameLength = Le16(p + 28);
        // The fixed part is followed by name, extra field and comment: a 12-character name with
        // neither of the others gives 46 + 12 = 58 bytes.
        const size_t length = kEntrySize + nameLength + Le16(p + 30) + Le16(p + 32);
        if (dir.size() - at < length) return Refuse(why, "its directory holds fewer entries than it counts");
        const uint32_t packed = UPDATE_GetLe32(p + 20);
        const uint32_t size = UPDATE_GetLe32(p + 24);
        if (packed == kZip64Value || size == kZip64Value || UPDATE_GetLe32(p + 42) == kZip64Value) {
            return Refuse(why, "a zip64 archive");
        }
        // The upper half of the external attributes is the file's mode on
        // the systems that store one; a link's type there makes unzip
        // create a link.
        const uint32_t mode = UPDATE_GetLe32(p + 38) >> 16;
        ZipEntry e{std::string(reinterpret_cast<const char*>(p + kEntrySize), nameLength), size,
                   (mode & S_IFMT) == S_IFLNK};
        // These are the sizes the directory claims, not measured ones. The 64-bit total cannot
        // overflow with a 16-bit count of 32-bit sizes.
        expanded += size;
        if (expanded > maxExpanded) {
            return Refuse(why, "expands to more than " + std::to_string(maxExpanded) + " bytes");
        }
        entries->push_back(std::move(e));
        at += length;
    }
    // Bytes left over mean entries or data that the count does not cover. An empty archive passes,
    // with both values 0.
    if (at != dir.size()) return Refuse(why, "its directory holds more than it counts");
    return ZipListingResult::Read;
}
