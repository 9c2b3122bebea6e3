// The adaptive download: a signed index beside the package (URL.idx,
// URL.idx.sig) names the package's chunks; those the partitions already hold
// are taken from the flash, the rest (the header always) are fetched with
// range requests, each checked against its SHA-256, into /tmp/Program.bin.
// The package then goes through the same proof as a whole download. Any
// doubt on the way leaves nothing behind, and the caller downloads the
// package whole.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquire/resume.h"
#include "package/package_index.h"

// The request's image kinds (UpdateType bits), whose partitions may hold
// chunks of the package; set by the front before the transfer. 0 (the
// default): no partition to read, so no adaptive download.
void UPDATE_SetAdaptiveKinds(uint32_t updateType);
uint32_t UPDATE_AdaptiveKinds();

// A partition to read: the package row whose image it holds and its device.
struct AdaptiveSource {
    uint32_t row;
    const char* device;
};
// The partitions of the bound platform for these kinds, in the profile's
// slot order (a kind the platform has no device for left out), and the
// running updater for the row of the updater the package carries.
std::vector<AdaptiveSource> UPDATE_AdaptiveSources(uint32_t updateType);

// How much of a partition is read for an image of this length: the image
// may have moved within it, so a margin beyond, never past the partition.
uint64_t UPDATE_AdaptiveReadLimit(uint64_t imageLength);

struct AdaptiveRange {
    uint64_t offset;
    uint64_t length;
};
// Fetches the ranges (increasing, apart) of the package and hands every byte
// of them to sink in increasing offset; false on any failure, the reason in
// *why. *fetched counts the bytes that came.
using AdaptiveSink = std::function<bool(uint64_t offset, const unsigned char* data, size_t len)>;
using AdaptiveFetch = std::function<bool(const std::vector<AdaptiveRange>& ranges, const AdaptiveSink& sink,
                                         uint64_t* fetched, std::string* why)>;

struct AdaptiveStats {
    uint64_t reused = 0;  // bytes taken from the partitions
    uint64_t fetched = 0; // bytes of the package fetched
    uint64_t readMs = 0;  // time of the partition reads
};

// Assembles the package the index describes into the private file path:
// the sources' chunks found there, the others through fetch. true when every
// chunk is in place and checked; false with the reason (nothing left at
// path).
bool UPDATE_AssembleAdaptive(const UpdatePackageIndex& index, const std::vector<AdaptiveSource>& sources,
                             const AdaptiveFetch& fetch, const char* path, AdaptiveStats* stats, std::string* why);

// The whole adaptive path for a download address: 0 when the package and its
// signature are in place; -1 when the caller is to download whole (the
// reason logged in one line, nothing left behind), at once and without a
// line when the request's kinds name no partition.
int UPDATE_AdaptiveDownload(const char* url, long lowSpeedTime, long resumePauseMs,
                            long outageBudgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS);
// The same with the range requests made by fetch.
int UPDATE_AdaptiveDownloadWith(const char* url, long lowSpeedTime, long resumePauseMs, const AdaptiveFetch& fetch);
