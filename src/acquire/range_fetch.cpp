#include "acquire/range_fetch.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <curl/curl.h>

#include "acquire/curl_options.h"
#include "acquire/resume.h"
#include "base/log.h"

namespace {

// A requested range, inclusive at both ends as the Range and Content-Range
// fields write it.
struct Span {
    uint64_t first;
    uint64_t last;
};

// Bounds of what a multipart answer may hold besides the bytes: a longer
// line, more header lines or more trailing bytes are no server's answer to
// these requests.
constexpr size_t kMaxLine = 1024;
constexpr int kMaxPartHeaders = 16;
constexpr int kMaxPreambleLines = 2;
constexpr uint64_t kMaxEpilogue = 1024;

// Where the wanted ranges stand across requests and attempts: every byte of
// wanted before (next, done) has gone to the sink.
struct Progress {
    const std::vector<UpdateByteRange>& wanted;
    size_t next = 0;   // the first range not handed over whole
    uint64_t done = 0; // its bytes handed over
};

// The next request: what is still missing, ranges closer than the gap
// coalesced, at most UPDATE_RANGES_PER_REQUEST of them.
std::vector<Span> PlanRequest(const Progress& p)
{
    std::vector<Span> req;
    for (size_t i = p.next; i < p.wanted.size(); ++i) {
        const UpdateByteRange& w = p.wanted[i];
        uint64_t first = w.offset + (i == p.next ? p.done : 0);
        uint64_t last = w.offset + w.length - 1;
        if (!req.empty() && first - (req.back().last + 1) < UPDATE_RANGE_COALESCE_GAP) {
            req.back().last = last;
            continue;
        }
        if (req.size() == UPDATE_RANGES_PER_REQUEST) break;
        req.push_back({first, last});
    }
    return req;
}

std::string RangeText(const std::vector<Span>& req)
{
    std::string text;
    for (const Span& s : req) {
        if (!text.empty()) text += ',';
        text += std::to_string(s.first) + '-' + std::to_string(s.last);
    }
    return text;
}

bool EqualNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Splits "Name: value" into its trimmed parts.
bool SplitHeader(std::string_view line, std::string_view* name, std::string_view* value)
{
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    *name = line.substr(0, colon);
    *value = Trim(line.substr(colon + 1));
    return true;
}

bool ParseNumber(std::string_view s, uint64_t* out)
{
    if (s.empty() || s.size() > 19) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool ParseContentRange(std::string_view value, Span* out)
{
    constexpr std::string_view unit = "bytes ";
    if (value.size() <= unit.size() || !EqualNoCase(value.substr(0, unit.size()), unit)) return false;
    value.remove_prefix(unit.size());
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    Span s{};
    if (!ParseNumber(value.substr(0, dash), &s.first) || !ParseNumber(value.substr(dash + 1, slash - dash - 1), &s.last))
        return false;
    if (s.first > s.last) return false;
    std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        uint64_t t = 0;
        if (!ParseNumber(total, &t) || s.last >= t) return false;
    }
    *out = s;
    return true;
}

// The boundary of a "multipart/byteranges; boundary=..." type; false for
// another type. *boundary stays empty when the type has none.
bool MultipartBoundary(std::string_view type, std::string* boundary)
{
    size_t semi = type.find(';');
    if (!EqualNoCase(Trim(type.substr(0, semi)), "multipart/byteranges")) return false;
    boundary->clear();
    while (semi != std::string_view::npos) {
        type.remove_prefix(semi + 1);
        semi = type.find(';');
        std::string_view param = Trim(type.substr(0, semi));
        size_t eq = param.find('=');
        if (eq == std::string_view::npos || !EqualNoCase(Trim(param.substr(0, eq)), "boundary")) continue;
        std::string_view value = Trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Printable characters only, so no CR inside a delimiter.
        if (value.empty() || value.size() > 70 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
            return true;
        boundary->assign(value);
        return true;
    }
    return true;
}

// One attempt's answer: its header fields, then its body, either one range
// or a multipart/byteranges, each range checked against the request before
// any of its bytes goes to the sink.
class Receiver {
public:
    enum class End { Ok, NoRanges, Failed, Refused, Lost };

    Receiver(Progress* progress, const std::vector<Span>& req, const UpdateRangeSink& sink, RangeFetchStats* stats)
        : m_p(*progress), m_req(req), m_sink(sink), m_stats(stats)
    {
    }

    void Header(std::string_view line)
    {
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new answer (after a redirect or an interim 1xx): its fields alone count.
            m_status = 0;
            m_type.clear();
            m_range.clear();
            m_ranges = 0;
            m_encoded = false;
            size_t sp = line.find(' ');
            uint64_t code = 0;
            if (sp != std::string_view::npos && ParseNumber(line.substr(sp + 1, 3), &code)) m_status = static_cast<long>(code);
            return;
        }
        std::string_view name;
        std::string_view value;
        if (!SplitHeader(Trim(line), &name, &value)) return;
        if (EqualNoCase(name, "Content-Type")) {
            m_type.assign(value);
        } else if (EqualNoCase(name, "Content-Range")) {
            m_range.assign(value);
            ++m_ranges;
        } else if (EqualNoCase(name, "Content-Encoding")) {
            m_encoded = !EqualNoCase(value, "identity");
        }
    }

    // false stops the transfer; End() then says why.
    bool Body(const unsigned char* data, size_t n)
    {
        if (m_stats != nullptr) m_stats->bytesFetched += n;
        if (!m_started && !Begin()) return false;
        while (n > 0) {
            size_t used = 0;
            if (m_state == State::PartBody) {
                used = static_cast<size_t>(std::min<uint64_t>(n, m_partLeft));
                if (m_stats != nullptr) m_stats->rangeBytes += used;
                if (!(m_multipart ? PartData(data, used) : Deliver(data, used))) return false;
                m_partLeft -= used;
                if (m_partLeft == 0) {
                    m_nextReq = m_runEnd;
                    m_state = m_multipart ? State::AfterBody : State::Done;
                }
            } else if (m_state == State::Epilogue) {
                used = n;
                m_epilogue += n;
                if (m_epilogue > kMaxEpilogue) return Fail("multipart answer goes on after its end");
            } else if (m_state == State::Done) {
                return Fail("answer longer than its range");
            } else {
                const unsigned char* nl = static_cast<const unsigned char*>(memchr(data, '\n', n));
                used = nl == nullptr ? n : static_cast<size_t>(nl - data) + 1;
                if (m_line.size() + used > kMaxLine) return Fail("multipart line too long");
                m_line.append(reinterpret_cast<const char*>(data), used);
                if (nl != nullptr) {
                    if (m_line.size() < 2 || m_line[m_line.size() - 2] != '\r')
                        return Fail("multipart line without CRLF");
                    m_line.resize(m_line.size() - 2);
                    bool ok = Line(m_line);
                    m_line.clear();
                    if (!ok) return false;
                }
            }
            data += used;
            n -= used;
        }
        return true;
    }

    End Finish(CURLcode res)
    {
        if (m_end != End::Ok) return m_end;
        if (res != CURLE_OK) {
            // A stall without a new byte is not asked again: the link is gone
            // for longer than the adaptive path is worth.
            if (UPDATE_ConnectionLost(res) || (res == CURLE_OPERATION_TIMEDOUT && m_progressed)) {
                UPDATE_LOG_FILE("range request cut, err is %d", static_cast<int>(res));
                return End::Lost;
            }
            UPDATE_LOG_FILE("range request failed, err is %d/%ld", static_cast<int>(res), m_status);
            return End::Failed;
        }
        if (!m_started) {
            // An empty body: neither any range nor a file.
            if (m_status == 200) return NoRanges();
            Fail("range request answered without a body");
            return m_end;
        }
        // The close delimiter may end the body without a line end.
        if (m_state == State::Delimiter && !m_line.empty()) {
            std::string last;
            last.swap(m_line);
            if (!Delimiter(last)) return m_end;
        }
        if (m_state != State::Done && m_state != State::Epilogue) {
            Fail("range answer ended short");
            return m_end;
        }
        if (m_nextReq != m_req.size()) {
            Fail("range answer without every range asked");
            return m_end;
        }
        return End::Ok;
    }

    bool progressed() const { return m_progressed; }

private:
    enum class State { Preamble, PartHeaders, PartBody, AfterBody, Delimiter, Epilogue, Done };

    bool Fail(const char* why)
    {
        UPDATE_LOG_FILE("%s, ranges refused", why);
        m_end = End::Failed;
        return false;
    }

    End NoRanges()
    {
        UPDATE_LOG_FILE("range request answered with the whole file (%ld)", m_status);
        m_end = End::NoRanges;
        return m_end;
    }

    bool Begin()
    {
        m_started = true;
        if (m_status == 200) {
            NoRanges();
            return false;
        }
        if (m_status != 206) return Fail("range request answered with another status");
        if (m_encoded) return Fail("range answer encoded");
        if (m_ranges > 1) return Fail("range answer with several Content-Range fields");
        if (MultipartBoundary(m_type, &m_boundary)) {
            if (m_boundary.empty()) return Fail("multipart answer without a valid boundary");
            if (m_ranges != 0) return Fail("multipart answer with a Content-Range field");
            m_multipart = true;
            m_state = State::Preamble;
            m_delim = "\r\n--" + m_boundary;
            return true;
        }
        if (m_ranges == 0) return Fail("range answer without a Content-Range field");
        return BeginRange(m_range);
    }

    // A range's bytes must span a run of the requested ranges exactly,
    // starting at the next one.
    bool BeginRange(std::string_view contentRange)
    {
        Span got{};
        if (!ParseContentRange(contentRange, &got)) return Fail("range answer with a malformed Content-Range");
        if (m_nextReq >= m_req.size() || got.first != m_req[m_nextReq].first)
            return Fail("range answer for bytes not asked");
        size_t j = m_nextReq;
        while (j < m_req.size() && m_req[j].last < got.last) ++j;
        if (j == m_req.size() || m_req[j].last != got.last) return Fail("range answer for bytes not asked");
        m_runEnd = j + 1;
        m_pos = got.first;
        m_partLeft = got.last - got.first + 1;
        m_state = State::PartBody;
        return true;
    }

    bool Line(std::string_view line)
    {
        switch (m_state) {
        case State::Preamble:
            if (line.empty() && ++m_preamble <= kMaxPreambleLines) return true;
            return Delimiter(line);
        case State::AfterBody:
            if (!line.empty()) return Fail("multipart part longer than its range");
            m_state = State::Delimiter;
            return true;
        case State::Delimiter:
            return Delimiter(line);
        case State::PartHeaders: {
            if (line.empty()) {
                if (m_partRanges != 1) return Fail("multipart part without one Content-Range");
                return BeginRange(m_partRange);
            }
            if (++m_partHeaders > kMaxPartHeaders) return Fail("multipart part with too many header lines");
            std::string_view name;
            std::string_view value;
            if (!SplitHeader(line, &name, &value)) return Fail("multipart part with a malformed header line");
            if (EqualNoCase(name, "Content-Range")) {
                m_partRange.assign(value);
                ++m_partRanges;
            }
            return true;
        }
        default:
            return Fail("multipart answer out of order");
        }
    }

    bool Delimiter(std::string_view line)
    {
        // Transport padding may follow a delimiter.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        if (line.size() < 2 + m_boundary.size() || line.substr(0, 2) != "--" ||
            line.substr(2, m_boundary.size()) != m_boundary)
            return Fail("multipart answer with another boundary");
        std::string_view rest = line.substr(2 + m_boundary.size());
        if (rest != "--" && !rest.empty()) return Fail("multipart answer with another boundary");
        // The part before ended where it should: what it held back was data.
        if (!ReleaseHeld(m_match)) return false;
        m_match = 0;
        if (rest == "--") {
            m_state = State::Epilogue;
            return true;
        }
        m_state = State::PartHeaders;
        m_partHeaders = 0;
        m_partRanges = 0;
        m_partRange.clear();
        return true;
    }

    // A part's bytes. A delimiter may not occur inside a part, so one found
    // there means a part shorter than its range: bytes that may begin a
    // delimiter are held back (they are the delimiter's first m_match bytes)
    // until they turn out to be data, or at the part's end until the
    // delimiter after it is read, so nothing of the next part's framing is
    // ever handed over as this part's bytes.
    bool PartData(const unsigned char* data, size_t n)
    {
        size_t run = 0; // the bytes from run to i are data, not handed over yet
        size_t i = 0;
        while (i < n) {
            if (m_match == 0) {
                const void* cr = memchr(data + i, m_delim[0], n - i);
                if (cr == nullptr) break;
                i = static_cast<size_t>(static_cast<const unsigned char*>(cr) - data);
                if (!Deliver(data + run, i - run)) return false;
                m_match = 1;
                run = ++i;
            } else if (data[i] == static_cast<unsigned char>(m_delim[m_match])) {
                run = ++i;
                if (++m_match == m_delim.size()) return Fail("multipart part shorter than its range");
            } else {
                // The boundary holds no CR, so no later byte of the held ones
                // can begin a delimiter: all of them were data.
                if (!ReleaseHeld(m_match)) return false;
                m_match = 0;
            }
        }
        return Deliver(data + run, n - run);
    }

    // The held bytes are the delimiter's first n.
    bool ReleaseHeld(size_t n)
    {
        return Deliver(reinterpret_cast<const unsigned char*>(m_delim.data()), n);
    }

    // Bytes at m_pos on: the wanted ones go to the sink, gap bytes are dropped.
    bool Deliver(const unsigned char* data, size_t n)
    {
        while (n > 0) {
            if (m_p.next >= m_p.wanted.size()) return Fail("range answer past the wanted bytes");
            const UpdateByteRange& w = m_p.wanted[m_p.next];
            uint64_t at = w.offset + m_p.done;
            if (m_pos < at) {
                size_t gap = static_cast<size_t>(std::min<uint64_t>(n, at - m_pos));
                m_pos += gap;
                data += gap;
                n -= gap;
                continue;
            }
            if (m_pos > at) return Fail("range answer past the wanted bytes");
            size_t take = static_cast<size_t>(std::min<uint64_t>(n, w.length - m_p.done));
            if (!m_sink(at, data, take)) {
                UPDATE_LOG_FILE("range bytes at %llu refused", static_cast<unsigned long long>(at));
                m_end = End::Refused;
                return false;
            }
            m_progressed = true;
            m_p.done += take;
            m_pos += take;
            data += take;
            n -= take;
            if (m_p.done == w.length) {
                ++m_p.next;
                m_p.done = 0;
            }
        }
        return true;
    }

    Progress& m_p;
    const std::vector<Span>& m_req;
    const UpdateRangeSink& m_sink;
    RangeFetchStats* m_stats;
    End m_end = End::Ok;

    // The answer's fields.
    long m_status = 0;
    std::string m_type;
    std::string m_range;
    int m_ranges = 0;
    bool m_encoded = false;

    bool m_started = false;
    bool m_progressed = false;
    bool m_multipart = false;
    State m_state = State::Done;
    size_t m_nextReq = 0; // requested ranges received whole
    size_t m_runEnd = 0;  // m_nextReq once the current range has come
    uint64_t m_pos = 0;   // the offset of the next byte of the current range
    uint64_t m_partLeft = 0;

    std::string m_boundary;
    std::string m_delim; // CRLF "--" boundary
    size_t m_match = 0;  // the delimiter's bytes matched (and held back) at the data's end
    std::string m_line;
    int m_preamble = 0;
    int m_partHeaders = 0;
    int m_partRanges = 0;
    std::string m_partRange;
    uint64_t m_epilogue = 0;
};

struct Current {
    Receiver* rx = nullptr;
};

size_t TakeBody(char* data, size_t size, size_t count, void* current)
{
    size_t n = size * count;
    return static_cast<Current*>(current)->rx->Body(reinterpret_cast<unsigned char*>(data), n) ? n : 0;
}

size_t TakeHeader(char* data, size_t size, size_t count, void* current)
{
    size_t n = size * count;
    static_cast<Current*>(current)->rx->Header(std::string_view(data, n));
    return n;
}

bool RangesValid(const std::vector<UpdateByteRange>& ranges)
{
    uint64_t end = 0;
    for (const UpdateByteRange& r : ranges) {
        if (r.length == 0 || r.offset > UINT64_MAX - r.length || r.offset < end) return false;
        end = r.offset + r.length;
    }
    return true;
}

// A value for the If-Range field: printable, so that it cannot end the field.
bool ValidatorValid(const char* v)
{
    size_t n = strlen(v);
    if (n == 0 || n > 256) return false;
    return std::all_of(v, v + n, [](char c) { return c >= 0x20 && c < 0x7f; });
}

struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

RangeFetchResult ToResult(Receiver::End end)
{
    switch (end) {
    case Receiver::End::Ok:
        return RangeFetchResult::Ok;
    case Receiver::End::NoRanges:
        return RangeFetchResult::NoRanges;
    case Receiver::End::Refused:
        return RangeFetchResult::Refused;
    default:
        return RangeFetchResult::Failed;
    }
}

} // namespace

RangeFetchResult UPDATE_FetchRanges(const char* url, const std::vector<UpdateByteRange>& ranges,
                                    const char* validator, const UpdateRangeSink& sink, RangeFetchStats* stats,
                                    long lowSpeedTime, long resumePauseMs, long outageBudgetMs)
{
    if (!RangesValid(ranges)) {
        UPDATE_LOG_FILE("ranges to fetch not sorted, overlapping or empty");
        return RangeFetchResult::Failed;
    }
    if (validator != nullptr && !ValidatorValid(validator)) {
        UPDATE_LOG_FILE("validator of the ranges refused");
        return RangeFetchResult::Failed;
    }
    if (ranges.empty()) return RangeFetchResult::Ok;
    CurlPtr curl(curl_easy_init());
    if (!curl) {
        UPDATE_LOG_FILE("NULL pointer");
        return RangeFetchResult::Failed;
    }
    std::unique_ptr<curl_slist, SlistFree> fields;
    if (validator != nullptr) {
        fields.reset(curl_slist_append(nullptr, (std::string("If-Range: ") + validator).c_str()));
        if (!fields) return RangeFetchResult::Failed;
    }
    Current current;
    CurlOptions options(curl.get());
    UPDATE_SetCurlTransfer(options, url, TakeBody, &current, lowSpeedTime);
    UPDATE_SetCurlRedirectsWebOnly(options);
    UPDATE_CURL_SET(options, CURLOPT_HEADERFUNCTION, TakeHeader);
    UPDATE_CURL_SET(options, CURLOPT_HEADERDATA, static_cast<void*>(&current));
    if (fields) UPDATE_CURL_SET(options, CURLOPT_HTTPHEADER, fields.get());

    Progress progress{ranges};
    const ResumeTimes times{resumePauseMs, outageBudgetMs};
    auto lastByte = std::chrono::steady_clock::now();
    int idle = 0;
    int reconnects = 0;
    while (progress.next < ranges.size()) {
        const std::vector<Span> req = PlanRequest(progress);
        const std::string text = RangeText(req);
        UPDATE_CURL_SET(options, CURLOPT_RANGE, text.c_str());
        if (!options.ok()) {
            UPDATE_LOG_FILE("Fail to set curl option %s, err:%d", options.refused(), options.code());
            return RangeFetchResult::Failed;
        }
        Receiver rx(&progress, req, sink, stats);
        current.rx = &rx;
        CURLcode res = curl_easy_perform(curl.get());
        if (stats != nullptr) ++stats->requests;
        Receiver::End end = rx.Finish(res);
        current.rx = nullptr;
        if (rx.progressed()) {
            lastByte = std::chrono::steady_clock::now();
            idle = 0;
        }
        if (end == Receiver::End::Ok) continue;
        if (end != Receiver::End::Lost) return ToResult(end);
        if (idle == 0 && rx.progressed()) {
            if (++reconnects > UPDATE_RANGE_RECONNECTS) return RangeFetchResult::Failed;
        } else {
            const auto quiet = std::chrono::steady_clock::now() - lastByte;
            long pause = UPDATE_OutagePause(
                ++idle, std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count(), times);
            if (pause < 0) {
                UPDATE_LOG_FILE("range requests: no new byte within the outage budget of %ld ms", outageBudgetMs);
                return RangeFetchResult::Failed;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        }
        if (!UPDATE_BoundCurlReconnect(options, lowSpeedTime)) return RangeFetchResult::Failed;
    }
    return RangeFetchResult::Ok;
}

RangeFetchResult UPDATE_ParseRangeAnswer(const std::vector<UpdateByteRange>& ranges,
                                         const std::vector<std::string>& headers, const std::string& body,
                                         size_t pieceSize, const UpdateRangeSink& sink)
{
    if (!RangesValid(ranges) || ranges.empty() || pieceSize == 0) return RangeFetchResult::Failed;
    Progress progress{ranges};
    const std::vector<Span> req = PlanRequest(progress);
    Receiver rx(&progress, req, sink, nullptr);
    for (const std::string& line : headers) rx.Header(line);
    CURLcode res = CURLE_OK;
    const auto* data = reinterpret_cast<const unsigned char*>(body.data());
    for (size_t at = 0; at < body.size(); at += pieceSize) {
        if (!rx.Body(data + at, std::min(pieceSize, body.size() - at))) {
            res = CURLE_WRITE_ERROR;
            break;
        }
    }
    return ToResult(rx.Finish(res));
}
