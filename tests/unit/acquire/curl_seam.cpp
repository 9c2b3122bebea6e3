/*
 * Sits between a caller's three libcurl easy functions and libcurl itself, through the linker's
 * wrapping. Each option set is recorded first and then either refused or passed on. A perform is
 * counted, then either answered from the script or handed to libcurl, and a later getinfo reads
 * the result that the played perform left behind. All of this lives in one mutex-guarded state
 * shared by every handle, so a test calls Reset before it arranges a refusal or a script.
 */
#include "curl_seam.h"

// The seam answers the download's double-based size infos.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cstdarg>
#include <mutex>

// The linker's names for the wrapped functions (-Wl,--wrap=NAME).
extern "C" {
CURLcode __real_curl_easy_setopt(CURL* h, CURLoption option, ...);
CURLcode __real_curl_easy_perform(CURL* h);
CURLcode __real_curl_easy_getinfo(CURL* h, CURLINFO info, ...);
CURLcode __wrap_curl_easy_setopt(CURL* h, CURLoption option, ...);
CURLcode __wrap_curl_easy_perform(CURL* h);
CURLcode __wrap_curl_easy_getinfo(CURL* h, CURLINFO info, ...);
}

namespace {
struct Seam {
    std::mutex mutex;
    std::vector<curlseam::OptionCall> calls;
    bool refusing = false;
    size_t refuseIndex = 0;
    CURLcode refuseCode = CURLE_OK;
    bool playing = false;
    std::vector<curlseam::Attempt> script;
    size_t performs = 0;
    // The attempt played most recently, kept because getinfo is asked about it after perform has
    // returned; all zeros until one is played.
    curlseam::Attempt last{};
};

Seam& State()
{
    static Seam seam;
    return seam;
}

bool IsStringOption(CURLoption option)
{
    // Only these options have their pointer read as text; others, such as CURLOPT_WRITEDATA, may
    // point at anything.
    return option == CURLOPT_URL || option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR;
}

// Records the call; true when it is the one to refuse.
bool Record(curlseam::OptionCall call, CURLcode* code)
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The size before the push is this call's index: with refuseIndex 2, the third call matches.
    // The list then grows, so just one call is refused until Reset empties it.
    bool refuse = s.refusing && s.calls.size() == s.refuseIndex;
    s.calls.push_back(std::move(call));
    *code = s.refuseCode;
    return refuse;
}
} // namespace

namespace curlseam {

void Reset()
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.calls.clear();
    // refuseIndex and refuseCode may keep old values, since they count only while refusing is set.
    s.refusing = false;
    s.playing = false;
    s.script.clear();
    s.performs = 0;
    s.last = Attempt{};
}

std::vector<OptionCall> Calls()
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls;
}

void RefuseCall(size_t index, CURLcode code)
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refusing = true;
    s.refuseIndex = index;
    s.refuseCode = code;
}

void PlayAttempts(const std::vector<Attempt>& attempts)
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.playing = true;
    s.script = attempts;
}

size_t Performs()
{
    Seam& s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.performs;
}

} // namespace curlseam

// libcurl's option and info numbers carry the type of their argument, which
// is how a variadic call is passed on unchanged.
CURLcode __wrap_curl_easy_setopt(CURL* h, CURLoption option, ...)
{
    va_list ap;
    va_start(ap, option);
    curlseam::OptionCall call{option, 0, {}};
    CURLcode code = CURLE_OK;
    // libcurl numbers options by type in steps of 10000: CURLOPT_LOW_SPEED_TIME (20) is read here
    // as a long, CURLOPT_RESUME_FROM_LARGE (30116) below as a curl_off_t, CURLOPT_URL (10002) as a
    // pointer.
    if (option < CURLOPTTYPE_OBJECTPOINT) {
        long value = va_arg(ap, long);
        va_end(ap);
        call.number = value;
        if (Record(call, &code)) return code;
        return __real_curl_easy_setopt(h, option, value);
    }
    if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
        curl_off_t value = va_arg(ap, curl_off_t);
        va_end(ap);
        call.number = value;
        if (Record(call, &code)) return code;
        return __real_curl_easy_setopt(h, option, value);
    }
    // Objects, strings and functions: all passed as a pointer.
    void* value = va_arg(ap, void*);
    va_end(ap);
    if (IsStringOption(option) && value != nullptr) call.text = static_cast<const char*>(value);
    if (Record(call, &code)) return code;
    return __real_curl_easy_setopt(h, option, value);
}

CURLcode __wrap_curl_easy_perform(CURL* h)
{
    Seam& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.performs;
        if (s.playing) {
            if (s.script.empty()) {
                // A used-up script keeps failing to connect, so no extra attempt reaches the
                // network; -1 is libcurl's value for an unknown length.
                s.last = curlseam::Attempt{CURLE_COULDNT_CONNECT, 0, -1, 0};
            } else {
                s.last = s.script.front();
                s.script.erase(s.script.begin());
            }
            return s.last.result;
        }
    }
    // Called with the mutex released: a transfer callback that came back into the seam would
    // otherwise deadlock.
    return __real_curl_easy_perform(h);
}

CURLcode __wrap_curl_easy_getinfo(CURL* h, CURLINFO info, ...)
{
    va_list ap;
    va_start(ap, info);
    void* out = va_arg(ap, void*);
    va_end(ap);
    Seam& s = State();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.playing) {
            switch (info) {
            case CURLINFO_RESPONSE_CODE:
                *static_cast<long*>(out) = s.last.responseCode;
                return CURLE_OK;
            case CURLINFO_CONTENT_LENGTH_DOWNLOAD:
                *static_cast<double*>(out) = s.last.announced;
                return CURLE_OK;
            case CURLINFO_SIZE_DOWNLOAD:
                *static_cast<double*>(out) = s.last.received;
                return CURLE_OK;
            default:
                break;
            }
        }
    }
    return __real_curl_easy_getinfo(h, info, out);
}
