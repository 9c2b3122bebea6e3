// The options the package's and the signature's transfers set on their
// libcurl handles.
#pragma once
#include <memory>
#include <type_traits>

#include <curl/curl.h>

struct CurlCleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlCleanup>;

// Sets the options of one handle and stops at the first that libcurl
// refuses: a download without, say, its protocol limit (which a libcurl
// before 7.85 does not know) must not go ahead. Each value's type is checked
// against its option's, since a long is 32 bits on the device and
// curl_off_t is not.
class CurlOptions {
public:
    explicit CurlOptions(CURL* h) : h_(h) {}
    template <CURLoption Option, typename T>
    bool Set(const char* name, T value)
    {
        if constexpr (Option < CURLOPTTYPE_OBJECTPOINT) {
            static_assert(std::is_same_v<T, long>, "a long option");
        } else if constexpr (Option >= CURLOPTTYPE_OFF_T && Option < CURLOPTTYPE_BLOB) {
            static_assert(std::is_same_v<T, curl_off_t>, "a curl_off_t option");
        } else {
            static_assert(std::is_pointer_v<T>, "a pointer option");
        }
        if (refused_ != nullptr) return false;
        CURLcode rc = curl_easy_setopt(h_, Option, value);
        if (rc != CURLE_OK) {
            refused_ = name;
            code_ = rc;
        }
        return rc == CURLE_OK;
    }
    bool ok() const { return refused_ == nullptr; }
    // The refused option's name and libcurl's answer.
    const char* refused() const { return refused_; }
    int code() const { return static_cast<int>(code_); }

private:
    CURL* h_;
    const char* refused_ = nullptr;
    CURLcode code_ = CURLE_OK;
};
#define UPDATE_CURL_SET(options, option, value) (options).Set<option>(#option, value)

// The options the package and its signature share: the transfer and its
// stall limit.
void UPDATE_SetCurlTransfer(CurlOptions& o, const char* url, curl_write_callback write, void* sink,
                            long lowSpeedTime);

// A connection made again after a stall or a cut gets the stall limit for
// itself: a link that stays silent would otherwise hold the attempt for the
// kernel's connect retries (about two minutes) and the resumes for far longer
// than the watchdog waits. Within an outage it is also bounded by what is
// left of the budget (restMs), so that the download ends at the budget's end.
bool UPDATE_BoundCurlReconnect(CurlOptions& o, long lowSpeedTime, long long restMs = -1);

// Redirects, and the limit to web servers: the download address comes from
// outside and may name only a web server, also after a redirect, never a
// local file or another protocol.
void UPDATE_SetCurlRedirectsWebOnly(CurlOptions& o);
