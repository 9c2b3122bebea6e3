/*
 * Builds the update package in /tmp from chunks already in the device's flash and fetches the rest
 * by byte ranges. A signed index beside the package lists its chunks with their SHA-256, and it is
 * fetched and checked before a partition is read. Chunks found in the source partitions, or in the
 * running updater, are written at their package offsets; what is still missing is merged into
 * ranges and goes through a collector that hashes each chunk before writing it. The kinds to
 * update must be set beforehand, since they choose the sources. A failure on the way removes the
 * partial package and returns -1, so that the caller can download the whole.
 */
#include "acquire/adaptive.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include <curl/curl.h>

#include "acquire/curl_options.h"
#include "acquire/download.h"
#include "acquire/partition_source.h"
#include "acquire/progress_files.h"
#include "acquire/range_fetch.h"
#include "acquire/url.h"
#include "base/layout_rows.h"
#include "base/log.h"
#include "base/names.h"
#include "base/owners.h"
#include "base/platform.h"
#include "base/private_file.h"
#include "base/request.h"
#include "package/auth.h"
#include "package/page_buffer.h"
#include "package/running.h"

namespace {

// Zero until UPDATE_SetAdaptiveKinds is called. With zero there are no sources, and the adaptive
// download declines before it sends a request.
std::atomic<uint32_t> g_kinds{0};

// Which partition holds the image of each kind: the writer's targets. A
// slave row counts only where the layout has it.
struct KindSlot {
    uint32_t bits; // any of them asks for the slot
    unsigned slot;
    unsigned slaveRow; // 0: no slave row
};
// One kind can select two slots: UPDATE_TYPE_KERNEL matches the kernel entry and the slave kernel
// entry, while UPDATE_TYPE_SLAVE_KERNEL matches the second alone. Entries are searched in this
// order, which decides who supplies a chunk that several partitions hold.
constexpr KindSlot kKindSlots[] = {
    {UPDATE_TYPE_UBOOT, PLATFORM_SLOT_UBOOT, 0},
    {UPDATE_TYPE_KERNEL, PLATFORM_SLOT_KERNEL, 0},
    {UPDATE_TYPE_PROGRAM, PLATFORM_SLOT_PROGRAM, 0},
    {UPDATE_TYPE_ACTIVEX, PLATFORM_SLOT_ACTIVEX, 0},
    {UPDATE_TYPE_TVCONFIG, PLATFORM_SLOT_TVCONFIG, 0},
    {UPDATE_TYPE_UBOOT | UPDATE_TYPE_SLAVE_UBOOT, PLATFORM_SLOT_SLAVE_UBOOT, PLATFORM_ROW_SLAVE_UBOOT},
    {UPDATE_TYPE_KERNEL | UPDATE_TYPE_SLAVE_KERNEL, PLATFORM_SLOT_SLAVE_KERNEL, PLATFORM_ROW_SLAVE_KERNEL},
    {UPDATE_TYPE_PROGRAM | UPDATE_TYPE_SLAVE_PROGRAM, PLATFORM_SLOT_SLAVE_PROGRAM, PLATFORM_ROW_SLAVE_PROGRAM},
};
// On a UBI-style system the TV configuration goes into this volume.
constexpr const char* kUbiVolume = "/dev/ubi0_0";
// Opened and searched through the same path as a partition, although it is a file.
constexpr const char* kRunningUpdater = "/proc/self/exe";

// An index that claims a smaller package is turned down, and the whole download is used.
constexpr uint64_t kMinPackageLength = 10240;
// The least that is read beyond an image's length; see UPDATE_AdaptiveReadLimit.
constexpr uint64_t kReadMargin = 1024 * 1024;

// Taken from the steady clock, so a change of the wall clock during the reads cannot distort the
// duration. Only differences between two calls have a meaning.
uint64_t NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The download record's counts: the bytes taken from the flash and fetched
// against the package's size; a line only when the percentage moves.
class Progress {
public:
    explicit Progress(uint64_t total) : m_total(total) {}
    void Add(uint64_t bytes, bool fromFlash)
    {
        // The counts are updated on each call, but the record is written when the whole percentage
        // changes. With a total of 1000, going from 251 to 259 bytes stays at 25 and writes
        // nothing; reaching 260 writes a line.
        m_done += bytes;
        if (fromFlash) m_fromFlash += bytes;
        UPDATE_SetDownloadFromFlash(m_fromFlash);
        UPDATE_CountDownload(static_cast<double>(m_total), static_cast<double>(m_done), 0);
        uint64_t percent = m_total != 0 ? m_done * 100 / m_total : 0;
        if (percent != m_shown) {
            m_shown = percent;
            UPDATE_WriteDownloadStat();
        }
    }

private:
    uint64_t m_total;
    uint64_t m_done = 0;
    uint64_t m_fromFlash = 0;
    // No percentage has this value, so the first Add writes a line even at 0 percent.
    uint64_t m_shown = ~0ull;
};

// Writes at an absolute offset and leaves the descriptor's own position alone, so chunks can be
// placed in whatever order they are found. Short writes are continued and interrupted ones
// repeated. On false, errno still holds the cause for the caller's message.
bool WriteAt(int fd, uint64_t offset, const unsigned char* data, size_t len)
{
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

// The fetched bytes, checked chunk by chunk as they arrive and written at
// their place. Bytes must come in order and only those asked for.
class ChunkCollector {
public:
    // The index and the chunk list are held by reference and must outlive the collector. The list
    // has to be in the order in which the bytes will arrive.
    ChunkCollector(const UpdatePackageIndex& index, const std::vector<uint32_t>& chunks, int fd, Progress* progress)
        : m_index(index), m_chunks(chunks), m_fd(fd), m_progress(progress)
    {
    }
    // The buffer holds one chunk until it is complete. Take copies into it, so Init must have
    // succeeded first.
    bool Init() { return UPDATE_AllocZeroed(&m_buf, m_index.params.maxSize); }

    // Accepts pieces of arbitrary size: one may end inside a chunk or run over several. The fill
    // level and the current chunk are kept between calls. False means the transfer should stop,
    // with the reason in why.
    bool Take(uint64_t offset, const unsigned char* data, size_t len, std::string* why)
    {
        while (len > 0) {
            if (m_next >= m_chunks.size()) return Fail(why, "bytes past the last chunk asked for");
            const UpdateIndexChunk& c = m_index.chunks[m_chunks[m_next]];
            // For a chunk at 8192 of which 1000 bytes are held, the next byte must be number 9192.
            // After a finished chunk the expected offset jumps to the next one asked for, over
            // chunks that came from the flash.
            uint64_t expected = uint64_t{c.offset} + m_fill;
            if (offset != expected) {
                return Fail(why, "bytes at " + std::to_string(offset) + " where " + std::to_string(expected) +
                                     " were due");
            }
            // Never goes past the current chunk; the loop gives the remainder to the next one.
            size_t take = std::min<size_t>(len, c.length - m_fill);
            memcpy(m_buf.data() + m_fill, data, take);
            m_fill += take;
            offset += take;
            data += take;
            len -= take;
            if (m_fill < c.length) continue;
            unsigned char sha[UPDATE_SHA256_SIZE];
            // The hash is compared before the write, so fetched bytes that do not match the index
            // never reach the package file.
            if (!UPDATE_Sha256(m_buf.data(), c.length, sha)) return Fail(why, "hashing failed");
            if (memcmp(sha, c.sha256, UPDATE_SHA256_SIZE) != 0) {
                return Fail(why, "chunk at " + std::to_string(c.offset) + " fetched with another SHA-256");
            }
            if (!WriteAt(m_fd, c.offset, m_buf.data(), c.length)) {
                return Fail(why, std::string("write failed: ") + strerror(errno));
            }
            m_progress->Add(c.length, false);
            m_fill = 0;
            ++m_next;
        }
        return true;
    }
    // A partly filled chunk counts as incomplete, as its bytes have been neither checked nor
    // written.
    bool Complete() const { return m_next == m_chunks.size() && m_fill == 0; }

private:
    static bool Fail(std::string* why, const std::string& text)
    {
        // The first reason is kept, so a later failure cannot hide the cause.
        if (why->empty()) *why = text;
        return false;
    }
    const UpdatePackageIndex& m_index;
    const std::vector<uint32_t>& m_chunks;
    int m_fd;
    Progress* m_progress;
    UpdatePageBuffer m_buf;
    size_t m_next = 0;
    uint32_t m_fill = 0;
};

// The room /tmp has for the package, as the whole download reckons it.
long long Room(int fd)
{
    struct statvfs st {};
    if (fstatvfs(fd, &st) != 0) return -1;
    // This can be negative when less than the margin is free. Assemble treats that like a failed
    // query: no room.
    return static_cast<long long>(st.f_bavail) * static_cast<long long>(st.f_frsize) - UPDATE_DOWNLOAD_TMP_MARGIN;
}

// Fills the file in two passes, first from the sources, then by ranges. The file has its full size
// from the start, so both passes write straight to final offsets. On false the file may be partly
// filled, and the caller removes it.
bool Assemble(const UpdatePackageIndex& index, const std::vector<AdaptiveSource>& sources, const AdaptiveFetch& fetch,
              int fd, AdaptiveStats* stats, std::string* why)
{
    long long room = Room(fd);
    // Tested before the file is sized, because growing a file with ftruncate reserves no space and
    // would not show the shortage. The sign is tested before the cast, which would turn a negative
    // room into a huge one.
    if (room < 0 || index.packageSize > static_cast<uint64_t>(room)) {
        *why = "package of " + std::to_string(index.packageSize) + " bytes larger than the room /tmp has";
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(index.packageSize)) != 0) {
        *why = std::string("cannot size the package file: ") + strerror(errno);
        return false;
    }
    Progress progress(index.packageSize);
    // Indexed by chunk number and shared by all sources, so a chunk found in one is not looked for
    // in the next or fetched.
    std::vector<bool> have(index.chunks.size(), false);
    const uint64_t readStart = NowMs();
    for (const AdaptiveSource& src : sources) {
        const UpdateIndexSection* section = index.Row(src.row);
        // The index has no such row, so there is nothing to look for on this device.
        if (section == nullptr) continue;
        // A row two kinds share is searched for what the first did not give.
        std::vector<uint32_t> wanted;
        for (uint32_t c : index.ChunksOf(*section)) {
            if (!have[c]) wanted.push_back(c);
        }
        UpdatePartitionSource part;
        // A source that cannot be opened ends the whole attempt; its chunks are not fetched
        // instead.
        if (!part.Open(src.device, UPDATE_AdaptiveReadLimit(section->length), why)) return false;
        // Counts down as chunks are found. At zero the read callback reports the end of the data,
        // which ends the search early.
        size_t missing = wanted.size();
        // Tells a failed write to the package from a failed read of the partition, since the
        // search returns false for both.
        bool writeFailed = false;
        // The rest of the partition is not read once every chunk of its row has been found.
        auto read = [&](unsigned char* buf, size_t len) -> ssize_t {
            return missing == 0 ? 0 : part.Read(buf, len);
        };
        auto found = [&](uint32_t chunk, const unsigned char* data) {
            const UpdateIndexChunk& c = index.chunks[chunk];
            // The offset is the chunk's place in the package, wherever it lay on the partition.
            if (!WriteAt(fd, c.offset, data, c.length)) {
                writeFailed = true;
                return false;
            }
            have[chunk] = true;
            --missing;
            stats->reused += c.length;
            progress.Add(c.length, true);
            return true;
        };
        UpdateMatchStats match;
        if (!UPDATE_FindChunks(index, wanted, read, found, &match)) {
            if (writeFailed) {
                *why = std::string("write failed: ") + strerror(errno);
            } else {
                *why = std::string("reading ") + src.device + " failed" + (part.why().empty() ? "" : ": " + part.why());
            }
            return false;
        }
        UPDATE_LOG_FILE("adaptive download: %s gave %llu of %zu chunks of row %u (%llu bytes read, %llu bad blocks)",
                        src.device, static_cast<unsigned long long>(match.chunksFound), wanted.size(), src.row,
                        static_cast<unsigned long long>(match.bytesRead),
                        static_cast<unsigned long long>(part.badBlocks()));
    }
    stats->readMs = NowMs() - readStart;

    std::vector<uint32_t> rest;
    std::vector<AdaptiveRange> ranges;
    for (uint32_t i = 0; i < index.chunks.size(); ++i) {
        if (have[i]) continue;
        // Chunk numbers go up here together with the ranges, so the collector expects the bytes in
        // the order the ranges are asked for.
        rest.push_back(i);
        const UpdateIndexChunk& c = index.chunks[i];
        // Neighbouring missing chunks become one range. If chunks at 0 and 4096 of 4096 bytes each
        // and one at 12288 of 2048 are missing, the ranges are 0 with 8192 bytes and 12288 with
        // 2048.
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == c.offset) {
            ranges.back().length += c.length;
        } else {
            ranges.push_back({c.offset, c.length});
        }
    }
    // The flash gave everything, so no range request is made.
    if (ranges.empty()) return true;
    ChunkCollector collector(index, rest, fd, &progress);
    if (!collector.Init()) {
        *why = "no memory for a chunk";
        return false;
    }
    // Kept apart from the fetcher's reason and looked at first: when the collector refuses bytes
    // the fetch fails too, and the collector knows the actual cause.
    std::string sinkWhy;
    auto sink = [&](uint64_t offset, const unsigned char* data, size_t len) {
        return collector.Take(offset, data, len, &sinkWhy);
    };
    uint64_t fetched = 0;
    std::string fetchWhy;
    bool ok = fetch(ranges, sink, &fetched, &fetchWhy);
    stats->fetched = fetched;
    if (!sinkWhy.empty()) {
        *why = sinkWhy;
        return false;
    }
    if (!ok) {
        *why = fetchWhy.empty() ? "range requests failed" : fetchWhy;
        return false;
    }
    // A fetcher's success alone is not enough: the last chunk may still be open or chunks may be
    // missing.
    if (!collector.Complete()) {
        *why = "range answers ended short of the chunks asked for";
        return false;
    }
    return true;
}

// Carries the parser through curl's callback, and a mark that tells a refusal here from a transfer
// error.
struct IndexSink {
    UpdateIndexParser parser;
    bool refused = false;
};

// The parser refuses what no index can be, and more bytes than an index
// may have, so the transfer stops there.
size_t CollectIndex(char* data, size_t size, size_t count, void* context)
{
    auto* sink = static_cast<IndexSink*>(context);
    size_t n = size * count;
    // The size is tested before the bytes are parsed. Returning 0 for a non-empty block makes curl
    // abort the transfer.
    if (sink->parser.received() + n > UPDATE_INDEX_MAX_FILE ||
        !sink->parser.Feed(reinterpret_cast<const unsigned char*>(data), n)) {
        sink->refused = true;
        return 0;
    }
    return n;
}

// The index at url, parsed as it arrives; its SHA-256 into digest.
bool FetchIndex(const std::string& url, long lowSpeedTime, UpdatePackageIndex* index,
                unsigned char digest[UPDATE_SHA256_SIZE], std::string* why)
{
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        *why = "no transfer handle";
        return false;
    }
    IndexSink sink;
    CurlOptions options(curl.get());
    UPDATE_SetCurlTransfer(options, url.c_str(), CollectIndex, &sink, lowSpeedTime);
    UPDATE_SetCurlRedirectsWebOnly(options);
    // Makes an HTTP error status fail the transfer, so that an error page is not parsed as an
    // index.
    UPDATE_CURL_SET(options, CURLOPT_FAILONERROR, 1L);
    if (!options.ok()) {
        *why = std::string("option ") + options.refused() + " refused";
        return false;
    }
    CURLcode res = curl_easy_perform(curl.get());
    long code = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &code);
    // Asked before the curl result, because a refusal also shows up there, as a mere write error.
    if (sink.refused) {
        *why = "index refused: " + (sink.parser.error().empty() ? std::string("too large") : sink.parser.error());
        return false;
    }
    if (res != CURLE_OK) {
        *why = "no index (err " + std::to_string(static_cast<int>(res)) + "/" + std::to_string(code) + ")";
        return false;
    }
    // A transfer that ended well may still have brought a truncated index; Finish decides whether
    // it is complete.
    if (!sink.parser.Finish(index) || !sink.parser.Digest(digest)) {
        *why = "index refused: " + sink.parser.error();
        return false;
    }
    return true;
}

// Where the index's signature is kept while it is checked: the check reads
// the signature beside the name it is given.
constexpr const char* kIndexName = "/tmp/Program.bin.idx";

// The one check of the index's signature, with the package's key.
bool IndexSigned(const std::string& indexUrl, long lowSpeedTime, long resumePauseMs,
                 const unsigned char digest[UPDATE_SHA256_SIZE], std::string* why)
{
    // Only the signature is put on disk here. The digest was computed while the index arrived, so
    // the check needs no copy of the index itself.
    const std::string sigPath = UPDATE_SignaturePath(kIndexName);
    if (UPDATE_DownloadSignature(UPDATE_SignatureUrl(indexUrl.c_str()).c_str(), sigPath.c_str(), lowSpeedTime,
                                 resumePauseMs) != 0) {
        *why = "no index signature";
        return false;
    }
    bool ok = UPDATE_CheckPackageSignatureDigest(kIndexName, digest) == 0;
    // Removed whether or not the check succeeded, so no index signature stays behind in /tmp.
    unlink(sigPath.c_str());
    if (!ok) *why = "index signature refused";
    return ok;
}

} // namespace

// Returns 0 with the package assembled at UPDATE_PACKAGE_PATH, or -1 when the caller has to
// download the whole. The fetch function is passed in, so the assembly does not depend on how
// ranges are obtained.
int UPDATE_AdaptiveDownloadWith(const char* url, long lowSpeedTime, long resumePauseMs, const AdaptiveFetch& fetch)
{
    // With no partition to take chunks from, ranges would only fetch the
    // whole package in pieces.
    const std::vector<AdaptiveSource> sources = UPDATE_AdaptiveSources(UPDATE_AdaptiveKinds());
    if (sources.empty()) return -1;
    const std::string shown = UPDATE_RedactUrl(url);
    const std::string indexUrl = UPDATE_SuffixedUrl(url, UPDATE_INDEX_SUFFIX);
    UpdatePackageIndex index;
    unsigned char digest[UPDATE_SHA256_SIZE];
    std::string why;
    // The order matters: the signature is checked before the index's sizes, offsets and hashes are
    // used to build the package.
    bool ok = !indexUrl.empty() && FetchIndex(indexUrl, lowSpeedTime, &index, digest, &why) &&
              IndexSigned(indexUrl, lowSpeedTime, resumePauseMs, digest, &why);
    // Both limits are inclusive: 10240 bytes and UINT32_MAX bytes are still accepted.
    if (ok && (index.packageSize < kMinPackageLength || index.packageSize > UINT32_MAX)) {
        why = "index for a package of " + std::to_string(index.packageSize) + " bytes";
        ok = false;
    }
    AdaptiveStats stats;
    ok = ok && UPDATE_AssembleAdaptive(index, sources, fetch, UPDATE_PACKAGE_PATH, &stats, &why);
    if (!ok) {
        UPDATE_LOG("adaptive download of %s not possible (%s), whole download", shown.c_str(),
                   why.empty() ? "no index" : why.c_str());
        return -1;
    }
    UPDATE_LOG("adaptive download: %llu bytes reused from the flash, %llu bytes fetched, partitions read in %llu ms",
               static_cast<unsigned long long>(stats.reused), static_cast<unsigned long long>(stats.fetched),
               static_cast<unsigned long long>(stats.readMs));
    UPDATE_SetDownloadState(UPDATE_DOWNLOAD_OK);
    UPDATE_WriteDownloadStat(UPDATE_FINAL_STAT_LOCK_WAIT_MS);
    UPDATE_DownloadSignature(UPDATE_SignatureUrl(url).c_str(), UPDATE_SIGNATURE_PATH, lowSpeedTime, resumePauseMs);
    return 0;
}

int UPDATE_AdaptiveDownload(const char* url, long lowSpeedTime, long resumePauseMs, long outageBudgetMs)
{
    // Translates between the assembly's types and those of the range fetcher. The captured url and
    // time limits are used by reference, which holds because the function is called before this
    // one returns.
    auto fetch = [&](const std::vector<AdaptiveRange>& wanted, const AdaptiveSink& sink, uint64_t* fetched,
                     std::string* why) {
        std::vector<UpdateByteRange> ranges;
        ranges.reserve(wanted.size());
        for (const AdaptiveRange& r : wanted) ranges.push_back({r.offset, r.length});
        RangeFetchStats stats;
        RangeFetchResult res = UPDATE_FetchRanges(url, ranges, nullptr, sink, &stats, lowSpeedTime, resumePauseMs,
                                                  outageBudgetMs);
        *fetched = stats.bytesFetched;
        switch (res) {
        case RangeFetchResult::Ok:
            return true;
        case RangeFetchResult::NoRanges:
            *why = "the server does not answer ranges";
            break;
        case RangeFetchResult::Failed:
            *why = "range requests failed";
            break;
        case RangeFetchResult::Refused:
            // Leaving why empty lets Assemble report what the collector recorded.
            break; // the sink's own reason
        }
        return false;
    };
    return UPDATE_AdaptiveDownloadWith(url, lowSpeedTime, resumePauseMs, fetch);
}

void UPDATE_SetAdaptiveKinds(uint32_t updateType)
{
    g_kinds = updateType;
}

uint32_t UPDATE_AdaptiveKinds()
{
    return g_kinds.load();
}

// Turns the update kinds into pairs of index row and device to search. The list is empty without a
// platform profile or with no kinds. Two entries may name the same row, which Assemble handles by
// looking only for chunks still missing.
std::vector<AdaptiveSource> UPDATE_AdaptiveSources(uint32_t updateType)
{
    std::vector<AdaptiveSource> out;
    const PlatformProfile* profile = PLATFORM_Profile();
    if (profile == nullptr) return out;
    // All conditions must hold; NOR flash, or a zero from one of the three root file system
    // checks, keeps the slot's own device for the TV configuration.
    const bool ubiStyle = profile->flashKind != PLATFORM_FLASH_NOR && UPDATE_IsRootfsYaffs2() != 0 &&
                          UPDATE_IsRootfsJffs2() != 0 && UPDATE_IsRootfsSquashfs() != 0;
    for (const KindSlot& k : kKindSlots) {
        if ((updateType & k.bits) == 0) continue;
        // A slave slot is dropped when there is no layout or its row there has size zero. Slots
        // with slaveRow 0 skip this test.
        if (k.slaveRow != 0 && (profile->layout == nullptr || profile->layout->rows[k.slaveRow].size == 0)) continue;
        const ImageSlot& slot = profile->slots[k.slot];
        if (slot.device == nullptr) continue;
        const char* device = slot.device;
        if (k.slot == PLATFORM_SLOT_TVCONFIG && ubiStyle) device = kUbiVolume;
        out.push_back({slot.imageIndex, device});
    }
    // The updater a package carries is often the one running: the largest
    // row no partition holds.
    if (updateType != 0) out.push_back({PLATFORM_UpdaterIndex(*profile), kRunningUpdater});
    return out;
}

// Bounds how much of a partition is read for an image: its length plus a quarter, but at least 1
// MiB more. An image of 2 MiB gives 3 MiB, one of 8 MiB gives 10 MiB; the two rules meet at 4 MiB.
uint64_t UPDATE_AdaptiveReadLimit(uint64_t imageLength)
{
    return imageLength + std::max<uint64_t>(imageLength / 4, kReadMargin);
}

bool UPDATE_AssembleAdaptive(const UpdatePackageIndex& index, const std::vector<AdaptiveSource>& sources,
                             const AdaptiveFetch& fetch, const char* path, AdaptiveStats* stats, std::string* why)
{
    // Lets callers pass NULL for stats while the code below writes to it without testing.
    AdaptiveStats ignored;
    if (stats == nullptr) stats = &ignored;
    UniqueFd fd(UPDATE_CreatePrivateFile(path, 0600));
    if (!fd) {
        *why = std::string("cannot create ") + path + ": " + strerror(errno);
        return false;
    }
    // Closing is part of success, since a write error may first be reported there. If Assemble
    // fails, the close is skipped here and done below.
    bool ok = Assemble(index, sources, fetch, fd.get(), stats, why) && fd.reset() == 0;
    if (!ok) {
        fd.reset();
        // A partial package must not stay: it has its full size from the start, so its length
        // would not give it away.
        unlink(path);
        // The whole download starts from nothing, and the files say so.
        UPDATE_SetDownloadFromFlash(0);
        UPDATE_CountDownload(0, 0, 0);
        UPDATE_SetDownloadState(UPDATE_DOWNLOAD_SETUP);
        UPDATE_WriteDownloadStat();
    }
    return ok;
}
