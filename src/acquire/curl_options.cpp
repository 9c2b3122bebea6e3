/*
 * Sets groups of libcurl options through CurlOptions, which skips everything after the first
 * refusal, so callers can check ok() once before the transfer.
 */
#include "acquire/curl_options.h"

void UPDATE_SetCurlTransfer(CurlOptions& o, const char* url, curl_write_callback write, void* sink,
                            long lowSpeedTime)
{
    UPDATE_CURL_SET(o, CURLOPT_URL, url);
    UPDATE_CURL_SET(o, CURLOPT_WRITEFUNCTION, write);
    UPDATE_CURL_SET(o, CURLOPT_NOSIGNAL, 1L);
    // Less than 1 byte a second for lowSpeedTime seconds ends the transfer as timed out.
    UPDATE_CURL_SET(o, CURLOPT_LOW_SPEED_LIMIT, 1L);
    UPDATE_CURL_SET(o, CURLOPT_LOW_SPEED_TIME, lowSpeedTime);
    UPDATE_CURL_SET(o, CURLOPT_WRITEDATA, sink);
}

bool UPDATE_BoundCurlReconnect(CurlOptions& o, long lowSpeedTime, long long restMs)
{
    // With lowSpeedTime 30, restMs 5000 gives 5000 ms, 0 gives 1, and -1 keeps 30000.
    long long ms = lowSpeedTime * 1000LL;
    // 0 would mean libcurl's own default: at least a millisecond.
    if (restMs >= 0 && restMs < ms) ms = restMs > 1 ? restMs : 1;
    return UPDATE_CURL_SET(o, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
}

void UPDATE_SetCurlRedirectsWebOnly(CurlOptions& o)
{
    UPDATE_CURL_SET(o, CURLOPT_FOLLOWLOCATION, 1L);
    UPDATE_CURL_SET(o, CURLOPT_MAXREDIRS, 3L);
    UPDATE_CURL_SET(o, CURLOPT_PROTOCOLS_STR, "http,https");
    // The option above limits the first address; redirect targets need this one.
    UPDATE_CURL_SET(o, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}
