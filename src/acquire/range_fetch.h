// Byte ranges of a package by HTTP range requests to a stock web server, for
// the adaptive download: the chunks the device does not hold already.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "acquire/download.h"

struct UpdateByteRange {
    uint64_t offset;
    uint64_t length;
};

// Bytes of the wanted ranges, in increasing offset, each range's bytes in
// order; false stops the fetch (Refused). On a result other than Ok the bytes
// handed so far may end short of what was wanted: the caller checks each
// range's content (its SHA-256) and keeps nothing of a fetch that failed.
using UpdateRangeSink = std::function<bool(uint64_t offset, const unsigned char* data, size_t len)>;

enum class RangeFetchResult {
    Ok,
    NoRanges, // the server does not answer ranges: a 200 to a range request
    Failed,   // transfer error, stall, an answer for other bytes than asked
              // (a 206 of a wrong range included), short, bad multipart,
              // ranges not sorted or overlapping
    Refused,  // the sink said false
};

struct RangeFetchStats {
    uint64_t bytesFetched = 0; // body bytes received, gap bytes of coalesced ranges and multipart framing included
    uint32_t requests = 0;
    uint64_t rangeBytes = 0; // bytes of the requested ranges received: the wanted and the gap bytes, no framing
};

// Wanted ranges less than this apart go into one requested range: a range of
// its own costs about as much on the wire (its part's header, some 120 bytes
// in a multipart answer, its text in the Range line, its share of a request
// and its round trip on a slow link), and the gap stays far below the
// chunker's smallest chunk, so no chunk the device holds is fetched again.
constexpr uint64_t UPDATE_RANGE_COALESCE_GAP = 512;
// Requested ranges in one request: the Range line stays under 2 KiB, well
// inside the header limits of common servers (8 KiB).
constexpr size_t UPDATE_RANGES_PER_REQUEST = 64;
// A request whose connection is lost or stalls is asked again for what is
// still missing: at once after new bytes, at most UPDATE_RANGE_RECONNECTS
// times in all (a link that keeps cutting is left to the whole download and
// its own resume rule); attempts in a row without a new byte wait and go on
// as the whole download's do, within the outage budget since the last byte.
// The server has answered the index already, so an outage met here is one
// the whole download would ride out too: falling back in the middle of it
// would start that download with nothing received, which ends at once.
constexpr int UPDATE_RANGE_RECONNECTS = 10;

// Fetches the ranges (sorted, non-overlapping, none empty) of url with the
// package download's transfer options (redirects to web servers only, the
// stall limit lowSpeedTime). validator, when given, goes as the If-Range
// value, so that a changed file answers 200 (NoRanges) instead of other
// bytes. A server may answer several ranges with one part or body that
// spans a run of them exactly; the gap bytes are dropped. stats, when given,
// counts every request and body byte, also of a failed fetch.
RangeFetchResult UPDATE_FetchRanges(const char* url, const std::vector<UpdateByteRange>& ranges,
                                    const char* validator, const UpdateRangeSink& sink, RangeFetchStats* stats,
                                    long lowSpeedTime = UPDATE_LOW_SPEED_TIME,
                                    long resumePauseMs = UPDATE_RESUME_PAUSE_MS,
                                    long outageBudgetMs = UPDATE_RESUME_OUTAGE_BUDGET_MS);

// The answer to the first request UPDATE_FetchRanges would make for ranges,
// parsed as it parses one, without a transfer: the header lines (a status
// line first; another status line starts another answer, as after a
// redirect), then the body handed over in pieces of pieceSize bytes, as a
// transfer cuts it. Ok when that request's ranges came whole. For the
// parser's tests and its fuzz target.
RangeFetchResult UPDATE_ParseRangeAnswer(const std::vector<UpdateByteRange>& ranges,
                                         const std::vector<std::string>& headers, const std::string& body,
                                         size_t pieceSize, const UpdateRangeSink& sink);
