// The index beside a package (PACKAGE.idx): the package's size and SHA-256
// and the content-defined chunks of its header, of each present sub-image
// and of any bytes between them, each with its SHA-256, so that a device can
// take the chunks its partitions already hold and fetch only the others.
// The format is in docs/update-pack.md. The index is signed like the package
// (PACKAGE.idx.sig) and names the package's SHA-256, so it can only ever
// describe one package; the assembled package still passes the whole-package
// checks.
//
// The parser holds nothing but the parsed object: at most
// UPDATE_INDEX_MAX_CHUNKS chunks of sizeof(UpdateIndexChunk) bytes (under
// 1 MiB; a 256 MiB package at the default average needs about 14500).
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "package/chunker.h"
#include "package/sha256.h"

constexpr uint32_t UPDATE_INDEX_VERSION = 1;
constexpr const char UPDATE_INDEX_MAGIC[8] = {'U', 'P', 'K', 'G', 'I', 'D', 'X', '\n'};
constexpr const char* UPDATE_INDEX_SUFFIX = ".idx";
constexpr size_t UPDATE_INDEX_HEADER_SIZE = 72;
constexpr size_t UPDATE_INDEX_SECTION_SIZE = 32;
constexpr size_t UPDATE_INDEX_CHUNK_SIZE = 44;
constexpr size_t UPDATE_INDEX_MAX_SECTIONS = 32; // the header, 14 rows, the gaps between them
constexpr size_t UPDATE_INDEX_MAX_CHUNKS = 24576;
constexpr uint64_t UPDATE_INDEX_MAX_FILE =
    UPDATE_INDEX_HEADER_SIZE + UPDATE_INDEX_MAX_SECTIONS * UPDATE_INDEX_SECTION_SIZE +
    UPDATE_INDEX_MAX_CHUNKS * UPDATE_INDEX_CHUNK_SIZE;

// What a section of the package is: the header (bytes 0..4096), a row's
// sub-image, or bytes no row names.
enum class UpdateIndexKind : uint32_t { Header = 0, Row = 1, Gap = 2 };

struct UpdateIndexChunk {
    uint32_t offset; // in the package (packages end before 4 GiB)
    uint32_t length;
    unsigned char sha256[UPDATE_SHA256_SIZE];
};

static_assert(sizeof(UpdateIndexChunk) * UPDATE_INDEX_MAX_CHUNKS <= 1000 * 1024, "the index a device holds");

struct UpdateIndexSection {
    UpdateIndexKind kind;
    uint32_t row; // the row index for a Row section, 0 otherwise
    uint32_t offset;
    uint32_t length;
    uint32_t firstChunk; // index into UpdatePackageIndex::chunks
    uint32_t chunkCount;
};

// A parsed index: its sections tile the package from 0 to its size in
// order, and each section's chunks tile the section.
struct UpdatePackageIndex {
    uint32_t version = UPDATE_INDEX_VERSION;
    UpdateChunkParams params;
    uint64_t packageSize = 0;
    unsigned char packageSha256[UPDATE_SHA256_SIZE] = {};
    std::vector<UpdateIndexSection> sections;
    std::vector<UpdateIndexChunk> chunks;

    // The section of a row, nullptr when the row is absent.
    const UpdateIndexSection* Row(uint32_t row) const;
    // The chunk indices of a section, in order.
    std::vector<uint32_t> ChunksOf(const UpdateIndexSection& section) const;
};

// The streaming parser: the index fed as it arrives, in pieces of any size,
// checked record by record, never held whole.
class UpdateIndexParser {
public:
    UpdateIndexParser();
    // false once the bytes so far are not a valid index (error() says why);
    // every later call then fails too.
    bool Feed(const unsigned char* data, size_t len);
    // The index, when every byte it announced came and nothing more.
    bool Finish(UpdatePackageIndex* out);
    // The SHA-256 of every byte fed, for the signature check.
    bool Digest(unsigned char digest[UPDATE_SHA256_SIZE]);
    const std::string& error() const { return m_error; }
    uint64_t received() const { return m_received; }

private:
    bool Fail(const std::string& why);
    bool TakeHeader(const unsigned char* rec);
    bool TakeSection(const unsigned char* rec);
    bool TakeChunk(const unsigned char* rec);
    size_t RecordSize() const;

    UpdatePackageIndex m_index;
    UpdateSha256 m_sha;
    std::string m_error;
    unsigned char m_rec[UPDATE_INDEX_HEADER_SIZE];
    size_t m_recFill = 0;
    uint64_t m_received = 0;
    uint64_t m_expected = UPDATE_INDEX_HEADER_SIZE;
    uint32_t m_sectionCount = 0;
    uint32_t m_chunkCount = 0;
    bool m_headerDone = false;
    size_t m_section = 0; // the section the next chunk belongs to
    uint64_t m_end = 0;   // where the next section or chunk must start
    uint32_t m_rowsSeen = 0;
};

// One buffer, or a file read through a small buffer; sha256, when given,
// receives the digest of the index file (for its signature).
bool UPDATE_ParseIndex(const unsigned char* data, size_t len, UpdatePackageIndex* out, std::string* error);
bool UPDATE_ReadIndexFile(const char* path, UpdatePackageIndex* out, unsigned char sha256[UPDATE_SHA256_SIZE],
                          std::string* error);

// The chunk sizes update-pack indexes a package of this size with: the
// default average up to 256 MiB (about 60 % of UPDATE_INDEX_MAX_CHUNKS),
// doubled for each doubling of the size beyond.
UpdateChunkParams UPDATE_IndexParamsFor(uint64_t packageSize);

// The index file's bytes.
std::vector<unsigned char> UPDATE_EncodeIndex(const UpdatePackageIndex& index);

// The index of the package open at fd, from one read of it (update-pack).
// false with the reason for a package that cannot have one (shorter than
// its header, rows inside the header, past its end or overlapping, too many
// chunks) or a read error.
bool UPDATE_BuildPackageIndex(int fd, const UpdateChunkParams& params, UpdatePackageIndex* out, std::string* error);

// Whether the index names this package (its size and SHA-256).
bool UPDATE_IndexNamesPackage(const UpdatePackageIndex& index, uint64_t size,
                              const unsigned char sha256[UPDATE_SHA256_SIZE], std::string* error);
// Whether every chunk's SHA-256 holds for the bytes of the package open at
// fd (one read of it).
bool UPDATE_CheckIndexChunks(const UpdatePackageIndex& index, int fd, std::string* error);

// Finding chunks in what the device already holds. The source gives its bytes
// in order (a partition read skipping bad blocks, from where its image
// starts): read(buf, len) returns how many it put into buf, 0 at the end,
// -1 on an error.
using UpdateSourceRead = std::function<ssize_t(unsigned char* buf, size_t len)>;
// Chunk `chunk` (an index into index.chunks) equals these bytes (its length
// of them). false stops the search (a write error, say).
using UpdateChunkFound = std::function<bool(uint32_t chunk, const unsigned char* data)>;
struct UpdateMatchStats {
    uint64_t bytesRead = 0;
    uint64_t chunksFound = 0;
    uint64_t bytesFound = 0;
};
// Reads the source once to its end and cuts it with the index's chunk
// parameters; each chunk of `wanted` whose SHA-256 equals one of the
// source's chunks is reported once through found. A chunk that ends its
// section (cut by the image's end rather than by its content) is also
// looked for at the start of each source chunk, where the rest of the
// partition follows it: one more hash of that length per source chunk, for
// each such length among the wanted. Holds one chunk of at most maxSize
// bytes and a read buffer. false on a read error, a failed hash or a false
// from found.
bool UPDATE_FindChunks(const UpdatePackageIndex& index, const std::vector<uint32_t>& wanted,
                       const UpdateSourceRead& read, const UpdateChunkFound& found, UpdateMatchStats* stats);
