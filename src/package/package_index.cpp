/*
 * An index describes a package as sections (the header, table rows and gaps), each cut into chunks
 * with their own SHA-256. UPDATE_BuildPackageIndex plans the sections from the package's table and
 * fills in the chunks in one read of the file, and UPDATE_EncodeIndex writes the result as
 * little-endian records: a header, then the sections, then the chunks. UpdateIndexParser takes
 * those records back from input split in any way, checking each against the ones before it; Feed
 * comes first, then Finish. The last two functions compare an index with a package, by its
 * identity and chunk by chunk.
 */
#include "package/package_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/endian.h"
#include "base/owners.h"
#include "package/format.h"
#include "package/page_buffer.h"

namespace {

uint64_t GetLe64(const unsigned char* p)
{
    // The low half comes first. The upper half is widened before the shift, since shifting a
    // 32-bit value by 32 is undefined.
    return UPDATE_GetLe32(p) | static_cast<uint64_t>(UPDATE_GetLe32(p + 4)) << 32;
}

void PutLe64(unsigned char* p, uint64_t v)
{
    UPDATE_PutLe32(p, static_cast<uint32_t>(v));
    UPDATE_PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

std::string Num(uint64_t v)
{
    return std::to_string(v);
}

// The count of whole table entries that fit between the table's start and the end of the header;
// the division drops a partial one.
constexpr size_t kMaxRows = (UPDATE_HEADER_SIZE - UPDATE_TABLE_OFFSET) / UPDATE_ENTRY_SIZE;

} // namespace

// The pointer leads into sections and holds only until that vector changes. A row without a
// section, such as one of length zero in a built index, gives nullptr.
const UpdateIndexSection* UpdatePackageIndex::Row(uint32_t row) const
{
    for (const UpdateIndexSection& s : sections) {
        if (s.kind == UpdateIndexKind::Row && s.row == row) return &s;
    }
    return nullptr;
}

// A section's chunks lie side by side in the chunk list, so its first number and its count name
// them: firstChunk 5 and chunkCount 3 give 5, 6 and 7.
std::vector<uint32_t> UpdatePackageIndex::ChunksOf(const UpdateIndexSection& section) const
{
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < section.chunkCount; ++i) out.push_back(section.firstChunk + i);
    return out;
}

// --- parsing -------------------------------------------------------------

UpdateIndexParser::UpdateIndexParser() = default;

// The first reason sticks, and from then on Feed and Finish return false. The constant false lets
// a check fail and return in one statement.
bool UpdateIndexParser::Fail(const std::string& why)
{
    if (m_error.empty()) m_error = why;
    return false;
}

// The answer follows the parser's progress, so it changes as soon as a Take method has accepted
// the last record of its sort. Feed therefore asks before it hands the record on.
size_t UpdateIndexParser::RecordSize() const
{
    if (!m_headerDone) return UPDATE_INDEX_HEADER_SIZE;
    if (m_index.sections.size() < m_sectionCount) return UPDATE_INDEX_SECTION_SIZE;
    return UPDATE_INDEX_CHUNK_SIZE;
}

bool UpdateIndexParser::TakeHeader(const unsigned char* rec)
{
    if (memcmp(rec, UPDATE_INDEX_MAGIC, sizeof UPDATE_INDEX_MAGIC) != 0) return Fail("not an index (no index magic)");
    m_index.version = UPDATE_GetLe32(rec + 8);
    if (m_index.version != UPDATE_INDEX_VERSION) return Fail("unknown index version " + Num(m_index.version));
    m_index.params.minSize = UPDATE_GetLe32(rec + 12);
    m_index.params.avgSize = UPDATE_GetLe32(rec + 16);
    m_index.params.maxSize = UPDATE_GetLe32(rec + 20);
    if (!UPDATE_ChunkParamsValid(m_index.params)) {
        return Fail("chunk sizes " + Num(m_index.params.minSize) + "/" + Num(m_index.params.avgSize) + "/" +
                    Num(m_index.params.maxSize) + " out of bounds");
    }
    m_index.packageSize = GetLe64(rec + 24);
    // The upper bound is the largest 32-bit value, as sections and chunks hold their offsets and
    // lengths in 32 bits.
    if (m_index.packageSize < UPDATE_HEADER_SIZE || m_index.packageSize > 0xFFFFFFFFull) {
        return Fail("package size " + Num(m_index.packageSize) + " out of bounds");
    }
    memcpy(m_index.packageSha256, rec + 32, UPDATE_SHA256_SIZE);
    m_sectionCount = UPDATE_GetLe32(rec + 64);
    m_chunkCount = UPDATE_GetLe32(rec + 68);
    if (m_sectionCount == 0 || m_sectionCount > UPDATE_INDEX_MAX_SECTIONS) {
        return Fail("section count " + Num(m_sectionCount) + " out of bounds");
    }
    // Each section has at least one chunk, so fewer chunks than sections cannot be right.
    if (m_chunkCount < m_sectionCount || m_chunkCount > UPDATE_INDEX_MAX_CHUNKS) {
        return Fail("chunk count " + Num(m_chunkCount) + " out of bounds (at most " + Num(UPDATE_INDEX_MAX_CHUNKS) +
                    ")");
    }
    // The exact size of the whole index, computed in 64 bits. Feed refuses bytes beyond it and
    // Finish refuses an index that stops short of it.
    m_expected = UPDATE_INDEX_HEADER_SIZE + uint64_t{m_sectionCount} * UPDATE_INDEX_SECTION_SIZE +
                 uint64_t{m_chunkCount} * UPDATE_INDEX_CHUNK_SIZE;
    // Reserving waits until both counts are within bounds, so a damaged header cannot ask for a
    // huge allocation.
    m_index.sections.reserve(m_sectionCount);
    m_index.chunks.reserve(m_chunkCount);
    m_headerDone = true;
    return true;
}

bool UpdateIndexParser::TakeSection(const unsigned char* rec)
{
    size_t n = m_index.sections.size();
    std::string where = "section " + Num(n) + ": ";
    UpdateIndexSection s{};
    uint32_t kind = UPDATE_GetLe32(rec);
    s.row = UPDATE_GetLe32(rec + 4);
    uint64_t offset = GetLe64(rec + 8);
    uint64_t length = GetLe64(rec + 16);
    s.chunkCount = UPDATE_GetLe32(rec + 24);
    if (UPDATE_GetLe32(rec + 28) != 0) return Fail(where + "reserved field not zero");
    if (kind > static_cast<uint32_t>(UpdateIndexKind::Gap)) return Fail(where + "unknown kind " + Num(kind));
    s.kind = static_cast<UpdateIndexKind>(kind);
    // Both sides must agree: section 0 has to be the header, and a later section must not be.
    if ((n == 0) != (s.kind == UpdateIndexKind::Header)) return Fail(where + "the header section comes first, once");
    if (s.kind == UpdateIndexKind::Header && (length != UPDATE_HEADER_SIZE || s.chunkCount != 1)) {
        return Fail(where + "the header is one chunk of " + Num(UPDATE_HEADER_SIZE) + " bytes");
    }
    if (s.kind == UpdateIndexKind::Row) {
        // The mask holds one bit per row and refuses a second section for the same row, so Row()
        // has a single answer. Shifting 1u needs kMaxRows to be at most 32.
        if (s.row >= kMaxRows || (m_rowsSeen & (1u << s.row)) != 0) return Fail(where + "row " + Num(s.row) + " out of bounds or repeated");
        m_rowsSeen |= 1u << s.row;
    } else if (s.row != 0) {
        return Fail(where + "row field not zero");
    }
    // Sections follow one another without holes: each must start where the one before it ended,
    // the first at 0.
    if (offset != m_end) return Fail(where + "starts at " + Num(offset) + ", not at " + Num(m_end));
    if (length == 0 || offset + length > m_index.packageSize) {
        return Fail(where + "length " + Num(length) + " out of bounds");
    }
    // A chunk has at least one byte, so a section cannot hold more chunks than bytes.
    if (s.chunkCount == 0 || s.chunkCount > length) return Fail(where + "chunk count " + Num(s.chunkCount) + " out of bounds");
    // The chunks of the earlier sections give this one its firstChunk: sections of 1, 4 and 2
    // chunks start at chunks 0, 1 and 5.
    uint64_t chunksSoFar = 0;
    for (const UpdateIndexSection& prev : m_index.sections) chunksSoFar += prev.chunkCount;
    if (chunksSoFar + s.chunkCount > m_chunkCount) return Fail(where + "more chunks than the index holds");
    s.offset = static_cast<uint32_t>(offset);
    s.length = static_cast<uint32_t>(length);
    s.firstChunk = static_cast<uint32_t>(chunksSoFar);
    m_end = offset + length;
    m_index.sections.push_back(s);
    // Only the last section can show whether the sections reach the package's end and account for
    // all chunks announced in the header.
    if (m_index.sections.size() == m_sectionCount) {
        if (m_end != m_index.packageSize) {
            return Fail("the sections end at " + Num(m_end) + ", the package at " + Num(m_index.packageSize));
        }
        if (chunksSoFar + s.chunkCount != m_chunkCount) return Fail("the sections hold fewer chunks than the index");
        // TakeChunk uses the same field for its own walk, which starts again at the beginning of
        // the package.
        m_end = 0;
    }
    return true;
}

bool UpdateIndexParser::TakeChunk(const unsigned char* rec)
{
    size_t n = m_index.chunks.size();
    std::string where = "chunk " + Num(n) + ": ";
    // Moves on once the current section has all its chunks. With sections of 1, 4 and 2 chunks,
    // chunk 5 leaves the second section, which covers 1 to 4, for the third. TakeSection has
    // matched the totals, so a section remains for each chunk Feed lets through.
    while (m_section < m_index.sections.size() &&
           n >= m_index.sections[m_section].firstChunk + m_index.sections[m_section].chunkCount) {
        ++m_section;
    }
    const UpdateIndexSection& s = m_index.sections[m_section];
    uint64_t offset = GetLe64(rec);
    uint32_t length = UPDATE_GetLe32(rec + 8);
    if (offset != m_end) return Fail(where + "starts at " + Num(offset) + ", not at " + Num(m_end));
    bool last = n + 1 == uint64_t{s.firstChunk} + s.chunkCount;
    uint64_t end = offset + length;
    // The smallest chunk size is not asked for, since the chunk that ends a section is whatever
    // was left there.
    bool lengthOk = s.kind == UpdateIndexKind::Header ? length == UPDATE_HEADER_SIZE
                                                      : length > 0 && length <= m_index.params.maxSize;
    if (!lengthOk) return Fail(where + "length " + Num(length) + " out of bounds");
    uint64_t sectionEnd = uint64_t{s.offset} + s.length;
    // The last chunk must end exactly with its section and an earlier one must stop before it. In
    // a section from 8000 to 10000, a first chunk of 1500 bytes ends at 9500, so if the second is
    // the last it must have 500.
    if (last ? end != sectionEnd : end >= sectionEnd) {
        return Fail(where + "ends at " + Num(end) + ", its section at " + Num(sectionEnd));
    }
    UpdateIndexChunk c{};
    c.offset = static_cast<uint32_t>(offset);
    c.length = length;
    memcpy(c.sha256, rec + 12, UPDATE_SHA256_SIZE);
    m_index.chunks.push_back(c);
    m_end = end;
    return true;
}

// Input may come in pieces of any size; m_rec and m_recFill carry an unfinished record from one
// call to the next. If a record lacks 10 bytes and 25 arrive, 10 complete it and 15 begin the next
// one.
bool UpdateIndexParser::Feed(const unsigned char* data, size_t len)
{
    if (!m_error.empty()) return false;
    // The bytes are hashed as they come, before parsing, so Digest covers the index file itself
    // and not its decoded form.
    if (!m_sha.Update(data, len)) return Fail("hashing the index failed");
    while (len > 0) {
        if (m_received >= m_expected) return Fail("trailing bytes after the index's " + Num(m_expected));
        size_t want = RecordSize() - m_recFill;
        size_t take = std::min(want, len);
        memcpy(m_rec + m_recFill, data, take);
        m_recFill += take;
        m_received += take;
        data += take;
        len -= take;
        // The input ran out within a record; what is there waits in m_rec for the next call.
        if (m_recFill < RecordSize()) break;
        bool ok = !m_headerDone ? TakeHeader(m_rec)
                  : m_index.sections.size() < m_sectionCount ? TakeSection(m_rec)
                                                             : TakeChunk(m_rec);
        m_recFill = 0;
        if (!ok) return false;
    }
    return true;
}

// Hands the index over by moving it, and leaves out untouched on failure. The byte count is not
// reset, so bytes fed after a successful Finish are refused as trailing and another index needs a
// new parser.
bool UpdateIndexParser::Finish(UpdatePackageIndex* out)
{
    if (!m_error.empty()) return false;
    if (m_received < m_expected) {
        return Fail("truncated index (" + Num(m_received) + " bytes, " + Num(m_expected) + " expected)");
    }
    *out = std::move(m_index);
    m_index = UpdatePackageIndex();
    return true;
}

bool UpdateIndexParser::Digest(unsigned char digest[UPDATE_SHA256_SIZE])
{
    return m_sha.Finish(digest);
}

bool UPDATE_ParseIndex(const unsigned char* data, size_t len, UpdatePackageIndex* out, std::string* error)
{
    UpdateIndexParser parser;
    bool ok = parser.Feed(data, len) && parser.Finish(out);
    if (!ok && error != nullptr) *error = parser.error();
    return ok;
}

bool UPDATE_ReadIndexFile(const char* path, UpdatePackageIndex* out, unsigned char sha256[UPDATE_SHA256_SIZE],
                          std::string* error)
{
    std::string why;
    UpdateIndexParser parser;
    // O_NONBLOCK: a FIFO under the index's name must not stall the reader.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string("cannot read: ") + (fd ? "not a regular file" : strerror(errno));
    } else {
        unsigned char buf[16384];
        for (;;) {
            ssize_t n = UPDATE_ReadSome(fd.get(), buf, sizeof buf);
            if (n < 0) {
                why = std::string("read failed: ") + strerror(errno);
                break;
            }
            // End of file is the only way to success, since Finish can tell a complete index from
            // a truncated one only when no more bytes will come.
            if (n == 0) {
                if (parser.Finish(out) && (sha256 == nullptr || parser.Digest(sha256))) return true;
                break;
            }
            if (!parser.Feed(buf, static_cast<size_t>(n))) break;
        }
    }
    // Here why holds a failure to open or read the file; when it is empty, the parser's own reason
    // is given.
    if (error != nullptr) *error = why.empty() ? parser.error() : why;
    return false;
}

// --- writing -------------------------------------------------------------

UpdateChunkParams UPDATE_IndexParamsFor(uint64_t packageSize)
{
    // The average doubles until the package, cut at that size, needs no more than two thirds of
    // the allowed chunks, which leaves room for chunks that turn out smaller. Were the average 100
    // and the limit 30 chunks, a package over 2000 bytes would get 200 and one over 4000 would get
    // 400. Doubling also stops when four times the next average would pass UPDATE_CHUNK_MAX_LIMIT.
    uint64_t avg = UPDATE_CHUNK_AVG_DEFAULT;
    while (packageSize > avg * UPDATE_INDEX_MAX_CHUNKS * 2 / 3 && avg * 4 * 2 <= UPDATE_CHUNK_MAX_LIMIT) avg *= 2;
    return UPDATE_ChunkParams(static_cast<uint32_t>(avg));
}

// Writes the layout that the parser's Take methods read, so an offset changed here must change
// there too. Nothing is checked: the index has to be consistent already. The buffer gets its full
// size at the start because all writes go through a bare pointer.
std::vector<unsigned char> UPDATE_EncodeIndex(const UpdatePackageIndex& index)
{
    std::vector<unsigned char> out(UPDATE_INDEX_HEADER_SIZE + index.sections.size() * UPDATE_INDEX_SECTION_SIZE +
                                   index.chunks.size() * UPDATE_INDEX_CHUNK_SIZE);
    unsigned char* p = out.data();
    memcpy(p, UPDATE_INDEX_MAGIC, sizeof UPDATE_INDEX_MAGIC);
    UPDATE_PutLe32(p + 8, index.version);
    UPDATE_PutLe32(p + 12, index.params.minSize);
    UPDATE_PutLe32(p + 16, index.params.avgSize);
    UPDATE_PutLe32(p + 20, index.params.maxSize);
    PutLe64(p + 24, index.packageSize);
    memcpy(p + 32, index.packageSha256, UPDATE_SHA256_SIZE);
    UPDATE_PutLe32(p + 64, static_cast<uint32_t>(index.sections.size()));
    UPDATE_PutLe32(p + 68, static_cast<uint32_t>(index.chunks.size()));
    p += UPDATE_INDEX_HEADER_SIZE;
    for (const UpdateIndexSection& s : index.sections) {
        UPDATE_PutLe32(p, static_cast<uint32_t>(s.kind));
        UPDATE_PutLe32(p + 4, s.row);
        PutLe64(p + 8, s.offset);
        PutLe64(p + 16, s.length);
        UPDATE_PutLe32(p + 24, s.chunkCount);
        // The reserved field, which TakeSection accepts only as zero.
        UPDATE_PutLe32(p + 28, 0);
        p += UPDATE_INDEX_SECTION_SIZE;
    }
    for (const UpdateIndexChunk& c : index.chunks) {
        PutLe64(p, c.offset);
        UPDATE_PutLe32(p + 8, c.length);
        memcpy(p + 12, c.sha256, UPDATE_SHA256_SIZE);
        p += UPDATE_INDEX_CHUNK_SIZE;
    }
    return out;
}

namespace {

// The sections of a package from its table: the header, the present rows in
// the order of their offsets, and the bytes between or after them.
bool PlanSections(int fd, uint64_t size, std::vector<UpdateIndexSection>* sections, std::string* error)
{
    if (size < UPDATE_HEADER_SIZE) {
        *error = "shorter than a package header (" + Num(size) + " bytes)";
        return false;
    }
    if (size > 0xFFFFFFFFull) {
        *error = "4 GiB or more: packages end before 4 GiB";
        return false;
    }
    unsigned char header[UPDATE_HEADER_SIZE];
    if (UPDATE_ReadFullAt(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
        *error = std::string("read failed: ") + strerror(errno);
        return false;
    }
    uint32_t count = UPDATE_GetLe32(header + UPDATE_COUNT_OFFSET);
    std::vector<UpdateIndexSection> rows;
    // The count comes from the file, so it is capped at the rows the header can hold; a larger one
    // would read past the buffer.
    for (uint32_t i = 0; i < std::min<uint64_t>(count, kMaxRows); ++i) {
        SubImageEntry e = UPDATE_DecodeSubImageEntry(header + UPDATE_TABLE_OFFSET + i * UPDATE_ENTRY_SIZE);
        if (e.length == 0) continue;
        // The sum is taken in 64 bits because it could wrap in 32: offset 0xFFFFF000 with length
        // 0x2000 would come out as 0x1000 and seem to fit.
        if (e.offset < UPDATE_HEADER_SIZE || uint64_t{e.offset} + e.length > size) {
            *error = "row " + Num(i) + " lies outside the package's data";
            return false;
        }
        // The two chunk fields stay zero until UPDATE_BuildPackageIndex has cut the section.
        rows.push_back({UpdateIndexKind::Row, i, e.offset, e.length, 0, 0});
    }
    // The overlap and gap checks below compare each row only with the end of the one before it,
    // which needs the rows in order of offset.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const UpdateIndexSection& a, const UpdateIndexSection& b) { return a.offset < b.offset; });
    sections->clear();
    sections->push_back({UpdateIndexKind::Header, 0, 0, static_cast<uint32_t>(UPDATE_HEADER_SIZE), 0, 0});
    uint64_t end = UPDATE_HEADER_SIZE;
    for (const UpdateIndexSection& row : rows) {
        if (row.offset < end) {
            *error = "row " + Num(row.row) + " overlaps another row";
            return false;
        }
        // Bytes no row claims become sections too, so that the index covers the whole file. Rows
        // over 8000 to 9000 and 9500 to 9900 of a 10000-byte package leave gaps at 9000 to 9500
        // and, after the loop, at 9900 to 10000.
        if (row.offset > end) {
            sections->push_back({UpdateIndexKind::Gap, 0, static_cast<uint32_t>(end),
                                 static_cast<uint32_t>(row.offset - end), 0, 0});
        }
        sections->push_back(row);
        end = uint64_t{row.offset} + row.length;
    }
    if (end < size) {
        sections->push_back(
            {UpdateIndexKind::Gap, 0, static_cast<uint32_t>(end), static_cast<uint32_t>(size - end), 0, 0});
    }
    return true;
}

} // namespace

// Reads the file once and feeds two hashes from it: one over the whole package, one started anew
// for each chunk. error must not be null, and out is written only on success.
bool UPDATE_BuildPackageIndex(int fd, const UpdateChunkParams& params, UpdatePackageIndex* out, std::string* error)
{
    std::string why;
    if (!UPDATE_ChunkParamsValid(params)) {
        *error = "chunk sizes out of bounds";
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        return false;
    }
    UpdatePackageIndex index;
    index.params = params;
    index.packageSize = static_cast<uint64_t>(st.st_size);
    if (!PlanSections(fd, index.packageSize, &index.sections, error)) return false;

    UpdatePageBuffer buffer(UPDATE_CRC_BUFFER_SIZE);
    UpdateSha256 whole;
    UpdateSha256 piece;
    // The position runs on from section to section without a reset. As PlanSections leaves no
    // holes, the whole-package hash gets each byte once and in file order.
    uint64_t pos = 0;
    for (UpdateIndexSection& s : index.sections) {
        s.firstChunk = static_cast<uint32_t>(index.chunks.size());
        // A fresh chunker for each section makes the cuts depend on that section's bytes alone. A
        // row with the same content in another package is cut alike under the same sizes, even at
        // a different offset.
        UpdateChunker chunker(params);
        uint64_t chunkStart = s.offset;
        uint64_t sectionEnd = uint64_t{s.offset} + s.length;
        // Closes the chunk that runs from chunkStart up to at, and readies the piece hash for the
        // next one. The chunk is added even if hashing failed, but the callers then give up the
        // whole index.
        auto endChunk = [&](uint64_t at) {
            UpdateIndexChunk c{};
            c.offset = static_cast<uint32_t>(chunkStart);
            c.length = static_cast<uint32_t>(at - chunkStart);
            bool ok = piece.Finish(c.sha256) && piece.Restart();
            index.chunks.push_back(c);
            chunkStart = at;
            return ok;
        };
        while (pos < sectionEnd) {
            size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), sectionEnd - pos));
            ssize_t got = UPDATE_ReadFullAt(fd, buffer.data(), want, static_cast<off_t>(pos));
            // A short read means the file no longer reaches the size fstat gave at the start.
            if (got != static_cast<ssize_t>(want)) {
                *error = got < 0 ? std::string("read failed: ") + strerror(errno) : "the package changed while read";
                return false;
            }
            if (!whole.Update(buffer.data(), want)) {
                *error = "hashing failed";
                return false;
            }
            size_t at = 0;
            // One buffer can hold several cuts, and a chunk can span several reads, since the
            // chunker, the piece hash and chunkStart outlive the buffer. If Scan cuts after 300 of
            // 1000 bytes, the chunk ends at pos + 300 and the other 700 are scanned next.
            while (at < want) {
                size_t n = want - at;
                bool cut = false;
                // The header is one chunk whatever it holds.
                if (s.kind != UpdateIndexKind::Header) n = chunker.Scan(buffer.data() + at, n, &cut);
                if (!piece.Update(buffer.data() + at, n)) {
                    *error = "hashing failed";
                    return false;
                }
                at += n;
                // A cut that falls right on the section's end is left to the call after the loop;
                // closing the chunk here as well would add an empty one, which the parser refuses.
                if (cut && pos + at < sectionEnd && !endChunk(pos + at)) {
                    *error = "hashing failed";
                    return false;
                }
            }
            pos += want;
        }
        if (!endChunk(sectionEnd)) {
            *error = "hashing failed";
            return false;
        }
        s.chunkCount = static_cast<uint32_t>(index.chunks.size()) - s.firstChunk;
        // Checked once a section is done, against the same limit that TakeHeader puts on the chunk
        // count.
        if (index.chunks.size() > UPDATE_INDEX_MAX_CHUNKS) {
            *error = "more than " + Num(UPDATE_INDEX_MAX_CHUNKS) + " chunks, more than a device holds";
            return false;
        }
    }
    if (!whole.Finish(index.packageSha256)) {
        *error = "hashing failed";
        return false;
    }
    *out = std::move(index);
    return true;
}

// Compares only the size and hash recorded in the index with those the caller has for the package;
// the chunks are left to UPDATE_CheckIndexChunks.
bool UPDATE_IndexNamesPackage(const UpdatePackageIndex& index, uint64_t size,
                              const unsigned char sha256[UPDATE_SHA256_SIZE], std::string* error)
{
    if (index.packageSize != size) {
        *error = "the index describes a package of " + Num(index.packageSize) + " bytes, not " + Num(size);
        return false;
    }
    if (memcmp(index.packageSha256, sha256, UPDATE_SHA256_SIZE) != 0) {
        *error = "the index describes another package (SHA-256 " + UPDATE_Sha256Hex(index.packageSha256) + ")";
        return false;
    }
    return true;
}

// Reads each chunk at its recorded offset, hashes it again and stops at the first that differs. It
// does not look for holes between chunks; that is settled when the index is parsed.
bool UPDATE_CheckIndexChunks(const UpdatePackageIndex& index, int fd, std::string* error)
{
    UpdatePageBuffer buffer;
    // One buffer serves all chunks, so none may be longer than it. TakeChunk holds chunks to
    // maxSize except the header's, which has UPDATE_HEADER_SIZE bytes whatever maxSize is, hence
    // the larger of the two.
    if (!UPDATE_AllocZeroed(&buffer, std::max<size_t>(index.params.maxSize, UPDATE_HEADER_SIZE))) {
        *error = "out of memory";
        return false;
    }
    for (size_t i = 0; i < index.chunks.size(); ++i) {
        const UpdateIndexChunk& c = index.chunks[i];
        ssize_t got = UPDATE_ReadFullAt(fd, buffer.data(), c.length, static_cast<off_t>(c.offset));
        if (got != static_cast<ssize_t>(c.length)) {
            *error = "chunk " + Num(i) + " lies past the end of the package";
            return false;
        }
        unsigned char sha[UPDATE_SHA256_SIZE];
        if (!UPDATE_Sha256(buffer.data(), c.length, sha)) {
            *error = "hashing failed";
            return false;
        }
        if (memcmp(sha, c.sha256, sizeof sha) != 0) {
            *error = "chunk " + Num(i) + " (offset " + Num(c.offset) + ", " + Num(c.length) +
                     " bytes) does not match the package";
            return false;
        }
    }
    return true;
}
