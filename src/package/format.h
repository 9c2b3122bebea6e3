// The update package: a 4096-byte header (version text, compatibility list,
// sub-image table) followed by the image data, which the package CRC covers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "package/sha256.h"

constexpr size_t UPDATE_HEADER_SIZE = 4096;
constexpr size_t UPDATE_VERSION_FIELD_SIZE = 256;
constexpr size_t UPDATE_COMPAT_FIELD_SIZE = 1792;
constexpr size_t UPDATE_COUNT_OFFSET = 2048;
constexpr size_t UPDATE_TABLE_OFFSET = 2052;
constexpr size_t UPDATE_ENTRY_SIZE = 144;
constexpr size_t UPDATE_CRC_BUFFER_SIZE = 262144;

// One row of the sub-image table, decoded from its little-endian bytes.
struct SubImageEntry {
    char name[128];
    uint32_t length;
    uint32_t offset;
    uint32_t flashOffset;
    uint32_t reserved;
};

// The table with its row count; a row index at or beyond the count, like a
// row of length 0, is an absent image.
struct SubImageTable {
    std::vector<SubImageEntry> rows;
    // The size of the file the table was read from, which its rows must lie in.
    uint64_t fileSize = 0;
    size_t count() const { return rows.size(); }
    // nullptr for an absent image.
    const SubImageEntry* Row(size_t index) const
    {
        return index < rows.size() && rows[index].length != 0 ? &rows[index] : nullptr;
    }
};

// Decodes one 144-byte row; the bytes need no alignment.
SubImageEntry UPDATE_DecodeSubImageEntry(const unsigned char* row);
// Encodes one row (update-pack writes packages with it).
void UPDATE_EncodeSubImageEntry(const SubImageEntry& entry, unsigned char* row);

// Reads the table of the package at path. false (with the logged message)
// when there is none.
bool UPDATE_ReadSubImageTable(const char* pszBinFile, SubImageTable* table);
// The same from the package open at fd (pread; pszBinFile names it in messages).
bool UPDATE_ReadSubImageTableAt(int fd, const char* pszBinFile, SubImageTable* table);

// Every present row must lie in the data behind the header, so that nothing
// is erased for an image the file does not hold. 0, or -1 with one logged
// line naming the first row that does not.
int UPDATE_CheckSubImageRows(const SubImageTable& table);

// CRC-32/MPEG-2 of the data behind the header.
uint32_t UPDATE_PackageCrcStep(const unsigned char* data, size_t len, uint32_t crc);
int UPDATE_CountPackageCrc(int fd, uint32_t* puCrcNum);
int UPDATE_CheckPackageCrc(uint32_t expectedCrc, const char* pszBinFile);

// One pass over the whole file from byte 0 through the CRC buffer: the
// package CRC (bytes from UPDATE_HEADER_SIZE on) and the SHA-256 of every
// byte. 0, or -1 with the console messages of UPDATE_CountPackageCrc. Moves
// the file position; does not close fd.
//
// Both take the hashes kept for the file instead of reading it when this
// process has already made a full pass over it (or downloaded it) and it has
// not changed since (package_hashes.h); UPDATE_HashPackage keeps its result.
int UPDATE_HashPackage(int fd, uint32_t* puCrcNum, unsigned char sha256[UPDATE_SHA256_SIZE]);

// Image kind names by UpdateType bit number 0..11, and the whole-package name.
extern const char* const UPDATE_KindNames[12];
constexpr const char* UPDATE_ALL_KIND_NAME = "All.bin";
